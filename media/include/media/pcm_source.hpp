// One summary of an uncompressed WAV or AIFF file for trimming and drift correction: how the
// samples are stored and where. Offsets and lengths are bytes, the rate Hz.
#pragma once

#include "media/pcm.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace media {

struct PcmSource {
    pcm::PcmLayout layout;
    double sample_rate = 0;  // Hz
    uint64_t data_offset = 0;
    uint64_t data_len = 0;  // not rounded to whole frames
};

// The WAV reading when the file is a supported WAV file, else the AIFF reading, else none.
// I/O errors count as none.
std::optional<PcmSource> pcm_layout(const std::filesystem::path& path);

}  // namespace media
