// Which stretches of a recording carry sound, from RMS levels (any unit, the same for all): those
// heard well above the recording's room tone, where it has one. A lavalier on someone who speaks
// little, a room microphone through a quiet ceremony: their room tone matches nothing, and windows
// over it only lock onto chance lags.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "synccore/numeric.hpp"

namespace synccore {

class SoundGate {
  public:
    // Levels under this are digital silence, never a floor (the screening's audible level).
    static constexpr double silence = 1e-4;
    // A stretch this many times its recording's floor is heard (12 dB).
    static constexpr double above_floor = 4.0;
    // A floor is room tone only when the loud level stands this far above it (24 dB); a
    // recording that never falls that quiet (music, a busy room, bursts of loud noise over
    // steady sound) is heard throughout.
    static constexpr double quiet_range = 16.0;

    SoundGate() = default;  // hears everything
    // From the levels of the recording's frames or windows: its floor is their 10th percentile,
    // its loud level the 99th.
    explicit SoundGate(std::span<const float> levels) {
        if (levels.empty()) return;
        // Two ranks of the sorted levels, each found by selection: the value at a rank is the
        // one a full sort puts there (equal in the total order is equal bit for bit), at a
        // fraction of the cost on a clip of hours.
        std::vector<float> v(levels.begin(), levels.end());
        auto rank = [&](double share) { return static_cast<std::size_t>(share * static_cast<double>(v.size() - 1)); };
        const std::size_t low = rank(0.1), loud = rank(0.99);
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(low), v.end(), num::TotalLess{});
        floor_ = std::fmax(static_cast<double>(v[low]), silence);
        // Everything after the low rank is at least as high, so the loud rank lies among them.
        std::nth_element(v.begin() + static_cast<std::ptrdiff_t>(low), v.begin() + static_cast<std::ptrdiff_t>(loud),
                         v.end(), num::TotalLess{});
        all_ = !(static_cast<double>(v[loud]) >= quiet_range * floor_);
    }

    // A stretch whose RMS level is `level` carries sound.
    bool heard(double level) const { return all_ || level >= above_floor * floor_; }
    // Whether the recording is heard throughout: it has no room tone to tell apart.
    bool throughout() const { return all_; }

  private:
    bool all_ = true;
    double floor_ = 0;
};

// The share of a recording's frames that carry sound (1 for one heard throughout).
inline double heard_share(std::span<const float> rms) {
    const SoundGate gate(rms);
    if (gate.throughout()) return 1.0;
    const auto heard = std::count_if(rms.begin(), rms.end(), [&](float v) { return gate.heard(v); });
    return static_cast<double>(heard) / static_cast<double>(rms.size());
}

// The RMS level of stretches of a series of frame levels, from running sums of their squares.
class LevelSums {
  public:
    LevelSums() = default;
    explicit LevelSums(std::span<const float> rms) : sq_(rms.size() + 1, 0.0) {
        for (std::size_t i = 0; i < rms.size(); ++i) sq_[i + 1] = sq_[i] + static_cast<double>(rms[i]) * rms[i];
    }
    bool empty() const { return sq_.empty(); }
    std::int64_t size() const { return sq_.empty() ? 0 : static_cast<std::int64_t>(sq_.size() - 1); }
    // The level of frames [from, from + count), clipped to the series; 0 when nothing is left.
    double level(std::int64_t from, std::int64_t count) const {
        const std::int64_t lo = std::clamp<std::int64_t>(from, 0, size());
        const std::int64_t hi = std::clamp<std::int64_t>(from + count, lo, size());
        if (hi == lo) return 0.0;
        return std::sqrt((sq_[static_cast<std::size_t>(hi)] - sq_[static_cast<std::size_t>(lo)]) /
                         static_cast<double>(hi - lo));
    }

  private:
    std::vector<double> sq_;
};

}  // namespace synccore
