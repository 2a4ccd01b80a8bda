// What the clock model and the layout by recording time share: a clip's length, seconds.
#pragma once

#include <cstdint>
#include <span>

namespace synccore::clock {

// The length of `clip` from the per-clip lengths, seconds; 0 for a clip they do not cover.
inline double duration_of(std::span<const float> durations_s, uint32_t clip) {
    return clip < durations_s.size() ? static_cast<double>(durations_s[clip]) : 0.0;
}

}  // namespace synccore::clock
