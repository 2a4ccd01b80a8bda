// Fuzz support: the readers take paths, so each input is written to one scratch file per process
// (in memory-backed /dev/shm when there is one) and read back from there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace media_fuzz {

// Writes the input to this process's scratch file with the given extension and returns its path.
inline std::filesystem::path scratch_file(const uint8_t* data, size_t size, const std::string& extension) {
    static const std::filesystem::path dir = std::filesystem::exists("/dev/shm")
                                                 ? std::filesystem::path("/dev/shm")
                                                 : std::filesystem::temp_directory_path();
    const std::filesystem::path path = dir / ("quillet-fuzz-" + std::to_string(::getpid()) + extension);
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return path;
}

}  // namespace media_fuzz
