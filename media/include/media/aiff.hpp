// Reads AIFF and AIFC headers (integer big/little-endian, 32/64-bit float). Offsets and lengths
// are bytes, the rate Hz. Answers: a header, none (not an AIFF file this reader supports,
// including implausible header values) or the operating system's I/O error.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>

namespace media::aiff {

struct AiffHeader {
    uint64_t data_offset = 0;  // file offset of the first sample byte
    uint64_t data_len = 0;     // usable sample bytes: min(COMM frames x frame bytes, sound bytes present)
    double sample_rate = 0;    // Hz, 1000..1600000
    uint64_t frames = 0;       // sample frames stated in the COMM chunk
    uint16_t channels = 0;     // 1..1024
    uint16_t bits = 0;         // integer 8/16/24/32 (8-bit is signed), float 32/64
    bool is_float = false;
    bool big_endian = false;
};

// The header of an AIFF/AIFC file; only headers are read.
std::expected<std::optional<AiffHeader>, std::error_code> header(const std::filesystem::path& path);

// The 80-bit IEEE extended number in bytes[0..9] (big-endian) as a double.
double extended_to_double(const unsigned char* bytes);

}  // namespace media::aiff
