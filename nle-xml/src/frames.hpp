// Frame arithmetic shared by the writers: seconds to frames with half-away-from-zero rounding
// (NaN gives 0, out-of-range values clamp), and the real rate a source timecode counts at.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "nle_xml/timeline.hpp"

namespace nle_xml::detail {

// Rounds half away from zero into a signed 64-bit number; never undefined.
inline std::int64_t round_i64(double x) {
    if (std::isnan(x)) return 0;
    const double r = std::round(x);
    // 2^63 is exactly representable; anything at or beyond it clamps.
    if (r >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(r);
}

// a + b, clamped to the signed 64-bit range.
inline std::int64_t add_sat(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (!__builtin_add_overflow(a, b, &r)) return r;
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// a - b, clamped to the signed 64-bit range.
inline std::int64_t sub_sat(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (!__builtin_sub_overflow(a, b, &r)) return r;
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// Frame number of a time in seconds at `fps` frames per second.
inline std::int64_t frame_of(double seconds, double fps) {
    return round_i64(seconds * fps);
}

// Whole frames that fit in `frames` (a real frame count): rounded down, allowing for products
// that land a hair below a whole number (4 s x 25 giving 99.99999...).
inline std::int64_t whole_frames(double frames) {
    return round_i64(std::floor(frames + 1e-6));
}

// Length in frames of a clip from `start` to `end` (real frame positions) whose media holds
// `media` real frames. Taken from the end time, so back-to-back clips meet on one frame instead
// of overlapping by one; cut to the whole frames the media holds, so the out point never passes
// the end of the media. A clip shorter than one frame keeps the one frame rounding gives it.
inline std::int64_t clip_frames(double start, double end, double media) {
    std::int64_t length = sub_sat(round_i64(end), round_i64(start));
    const std::int64_t inside = whole_frames(media);
    if (length > inside) length = std::max<std::int64_t>(inside, std::min<std::int64_t>(length, 1));
    return std::max<std::int64_t>(length, 0);
}

// True when a rate is a 1000/1001 rate (29.97, 23.976, 59.94): it misses its rounded value by
// more than 0.001.
inline bool is_ntsc(double fps) {
    return std::fabs(fps - std::round(fps)) > 0.001;
}

// The rate (numerator, denominator) at which a timecode counts its frames: its nominal fps, slowed
// by 1000/1001 when it is drop-frame (at a multiple of 30) or when the clip's own picture rate is a 1000/1001 rate
// (a 59.94p clip with 30 fps timecode counts at 30000/1001, a 50p clip with 25 fps at 25).
inline std::pair<std::uint64_t, std::uint64_t> timecode_rate(
    const SourceTc& tc, const std::optional<std::pair<std::uint32_t, std::uint32_t>>& clip_fps) {
    const std::uint64_t nominal = tc.fps == 0 ? 1 : tc.fps;
    bool ntsc = tc.drop_frame && nominal % 30 == 0;
    if (clip_fps && clip_fps->second != 0)
        ntsc = ntsc || is_ntsc(static_cast<double>(clip_fps->first) / clip_fps->second);
    if (ntsc) return {nominal * 1000, 1001};
    return {nominal, 1};
}

}  // namespace nle_xml::detail
