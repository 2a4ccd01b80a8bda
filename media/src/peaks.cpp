/*
 * Reduces samples to a waveform overview: each run of about rate_hz / per_second samples gives one
 * (min, max) pair, the last run possibly shorter.
 */
#include "media/peaks.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace media {

std::vector<std::pair<float, float>> peaks(std::span<const float> samples, uint32_t rate_hz, uint32_t per_second) {
    // Example: 48000 Hz at 100 per second gives 480-sample chunks; per_second 0 counts as 1, and a
    // chunk holds at least one sample.
    const size_t chunk = std::max<size_t>(rate_hz / std::max<uint32_t>(per_second, 1), 1);
    std::vector<std::pair<float, float>> out;
    out.reserve((samples.size() + chunk - 1) / chunk);
    constexpr float big = std::numeric_limits<float>::max();
    for (size_t start = 0; start < samples.size(); start += chunk) {
        const auto part = samples.subspan(start, std::min(chunk, samples.size() - start));
        // A chunk of only NaNs keeps these starting values, so its pair is (max float, -max
        // float).
        float lo = big;
        float hi = -big;
        for (float v : part) {
            lo = std::fmin(lo, v);  // fmin/fmax skip NaN
            hi = std::fmax(hi, v);
        }
        out.emplace_back(lo, hi);
    }
    return out;
}

}  // namespace media
