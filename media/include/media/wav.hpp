// Reads WAV headers (RIFF, RF64, BW64; integer and float, extensible, "bext" broadcast data) and
// WAV files as mono samples at a chosen rate. Offsets and lengths are bytes, rates Hz, the time
// reference is samples since midnight. Answers: a value, none (not a WAV file this reader
// supports, including implausible header values) or the operating system's I/O error.
#pragma once

#include "media/pcm.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace media::wav {

struct WavHeader {
    std::optional<uint64_t> time_reference;  // "bext" time reference, absent when missing or 0
    uint16_t channels = 0;                   // 1..1024
    uint64_t data_offset = 0;                // file offset of the first sample byte
    uint64_t data_len = 0;                   // usable sample bytes (cut to what the file holds)
    bool is_float = false;
    uint16_t bits = 0;                         // integer 8/16/24/32, float 32/64
    std::optional<std::string> creation_time;  // "YYYY-MM-DDTHH:MM:SS" from "bext"
    uint32_t sample_rate = 0;                  // Hz, 1000..1600000
    // The lengths the file declares, before anything is cut to what it holds: the data chunk's
    // and the RIFF size (the form after its 8-byte header), each taken from "ds64" when its field
    // says 0xFFFFFFFF (RF64, BW64); none when that field says so without a "ds64" before it.
    // A whole file ends where they say.
    std::optional<uint64_t> declared_data_len;
    std::optional<uint64_t> declared_riff_len;
};

// The header of a WAV file; only headers are read. Open, length, seek and chunk-header read
// failures are errors; anything structurally unexpected is none.
std::expected<std::optional<WavHeader>, std::error_code> header(const std::filesystem::path& path);

// True when the file is a WAVE whose format chunk declares what no WAV can hold (no channels,
// more than pcm::max_channels, PCM or float samples of 0 bits): unusable media, which no other
// reader should be asked to make sense of.
bool has_impossible_format(const std::filesystem::path& path);

// How the header's samples are stored, and the byte range of its whole frames.
pcm::PcmLayout layout_of(const WavHeader& header);
pcm::Region frames_region(const WavHeader& header);

// The whole file as mono f32 at target_rate_hz (channels averaged); none as for header().
std::expected<std::optional<std::vector<float>>, std::error_code> read_mono(const std::filesystem::path& path,
                                                                            uint32_t target_rate_hz);

}  // namespace media::wav
