// The text ffprobe prints, as the probe parses it.
#include "media/ffprobe.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)media::parse_ffprobe(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
