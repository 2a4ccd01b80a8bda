// The tests' and benchmarks' WAV writer: 16-bit mono samples at a rate, in one go.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>

namespace quillet::testing {

// Writes a 44-byte PCM WAV header (format 1, one channel, 16 bits) and then the samples' bytes as
// they lie in memory, replacing any file already at path.
inline void write_wav(const std::filesystem::path& path, std::span<const int16_t> samples, uint32_t rate_hz = 8000) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream f(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    // Two bytes per sample: 8000 samples give 16000 data bytes.
    const auto bytes = static_cast<uint32_t>(samples.size() * 2);
    f.write("RIFF", 4);
    // The RIFF size counts what follows this field: the 36 header bytes after it plus the data.
    u32(36 + bytes);
    f.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(rate_hz);
    // Byte rate is the rate times two bytes per mono 16-bit frame, e.g. 8000 Hz gives 16000.
    u32(rate_hz * 2);
    u16(2);
    u16(16);
    f.write("data", 4);
    u32(bytes);
    f.write(reinterpret_cast<const char*>(samples.data()), bytes);
}

}  // namespace quillet::testing
