// Waveform peaks: mono samples reduced to one (minimum, maximum) pair per chunk of
// rate_hz / per_second samples, for drawing. The application uses 8000 Hz and 50 pairs per second.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace media {

// One (min, max) pair per chunk of max(rate_hz / max(per_second, 1), 1) samples, the last chunk
// possibly shorter; values that are not numbers are ignored (an all-NaN chunk gives
// (3.4028235e38, -3.4028235e38)). Empty input gives an empty list.
std::vector<std::pair<float, float>> peaks(std::span<const float> samples, uint32_t rate_hz, uint32_t per_second);

}  // namespace media
