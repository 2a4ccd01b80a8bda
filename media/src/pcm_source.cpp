/*
 * Finds where the raw samples of a WAV or AIFF file lie and how they are encoded, trying WAV
 * first, then AIFF, else none.
 */
#include "media/pcm_source.hpp"

#include "media/aiff.hpp"
#include "media/wav.hpp"

namespace media {

std::optional<PcmSource> pcm_layout(const std::filesystem::path& path) {
    if (auto w = wav::header(path); w && *w) {
        const auto& h = **w;
        // WAV samples are little-endian, and 8-bit integer WAV is unsigned, so only that case sets
        // the last flag.
        return PcmSource{{h.channels, h.bits, h.is_float, false, !h.is_float && h.bits == 8},
                         static_cast<double>(h.sample_rate),
                         h.data_offset,
                         h.data_len};
    }
    if (auto a = aiff::header(path); a && *a) {
        const auto& h = **a;
        return PcmSource{
            {h.channels, h.bits, h.is_float, h.big_endian, false}, h.sample_rate, h.data_offset, h.data_len};
    }
    return std::nullopt;
}

}  // namespace media
