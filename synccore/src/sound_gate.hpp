// Which stretches of a recording carry sound, from RMS levels (any unit, the same for all): those
// heard well above the recording's room tone, where it has one. A lavalier on someone who speaks
// little, a room microphone through a quiet ceremony: their room tone matches nothing, and windows
// over it only lock onto chance lags.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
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
        auto rank = [&](double share) {
            return static_cast<std::size_t>(share * static_cast<double>(levels.size() - 1));
        };
        const auto [low, loud] = ranked(levels, rank(0.1), rank(0.99));
        floor_ = std::fmax(static_cast<double>(low), silence);
        all_ = !(static_cast<double>(loud) >= quiet_range * floor_);
    }

    // A stretch whose RMS level is `level` carries sound.
    bool heard(double level) const { return all_ || level >= above_floor * floor_; }
    // Whether the recording is heard throughout: it has no room tone to tell apart.
    bool throughout() const { return all_; }

  private:
    // The levels at ranks lo <= hi of the total order, as a full sort would put them there (values
    // equal in that order are equal bit for bit), in a time linear in the count: the levels'
    // order keys are counted by their upper 16 bits, and each rank is selected among the few
    // keys of its bucket. A clip of hours has a million levels, and its gate is made for each fit.
    static std::pair<float, float> ranked(std::span<const float> levels, std::size_t lo, std::size_t hi) {
        // Unsigned keys in the total order: negatives (sign set) flipped whole, the rest with the
        // sign set, so that -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
        auto key = [](float v) {
            const auto u = std::bit_cast<std::uint32_t>(v);
            return (u >> 31) != 0 ? ~u : (u | 0x80000000u);
        };
        auto value = [](std::uint32_t k) { return std::bit_cast<float>((k >> 31) != 0 ? (k & 0x7fffffffu) : ~k); };
        constexpr unsigned shift = 16;
        std::vector<std::uint32_t> count(std::size_t{1} << shift, 0);
        for (const float v : levels) ++count[key(v) >> shift];
        // Each rank's bucket, and its rank among the keys of that bucket.
        auto bucket_of = [&](std::size_t rank) {
            std::size_t before = 0, b = 0;
            while (before + count[b] <= rank) before += count[b++];
            return std::pair{static_cast<std::uint32_t>(b), rank - before};
        };
        auto select = [&](std::pair<std::uint32_t, std::size_t> at) {
            std::vector<std::uint32_t> keys;
            keys.reserve(count[at.first]);
            for (const float v : levels)
                if (key(v) >> shift == at.first) keys.push_back(key(v));
            std::nth_element(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(at.second), keys.end());
            return value(keys[at.second]);
        };
        return {select(bucket_of(lo)), select(bucket_of(hi))};
    }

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
