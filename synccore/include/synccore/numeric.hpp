// Numeric helpers that keep results identical on every machine: one total-order float
// comparator, saturating float-to-integer conversion with half-away-from-zero rounding,
// NaN-ignoring min/max and shortest round-trip number texts. Header only; nothing here fails.
#pragma once

#include <bit>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

namespace synccore::num {

// A median absolute deviation times this is three standard deviations of normal noise.
inline constexpr double three_sigma_per_mad = 3.0 * 1.4826;

namespace detail {
// Maps a float's bits onto a signed integer whose order is IEEE 754 totalOrder:
// -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
template <std::floating_point F>
constexpr auto total_key(F x) {
    using Bits = std::conditional_t<sizeof(F) == 4, std::int32_t, std::int64_t>;
    using UBits = std::make_unsigned_t<Bits>;
    const Bits b = std::bit_cast<Bits>(x);
    // For negatives flip every bit but the sign, so larger magnitudes sort lower.
    return b ^ static_cast<Bits>(static_cast<UBits>(b >> (sizeof(Bits) * 8 - 1)) >> 1);
}
}  // namespace detail

// IEEE total order: a strict weak order on every float value, NaN included.
template <std::floating_point F>
constexpr bool total_less(F a, F b) {
    return detail::total_key(a) < detail::total_key(b);
}

// Comparator object for std::stable_sort and ordered containers.
struct TotalLess {
    template <std::floating_point F>
    constexpr bool operator()(F a, F b) const {
        return total_less(a, b);
    }
};

// Converts a float to an integer type: NaN gives 0, values beyond the range clamp to it,
// everything else truncates toward zero (as a plain cast would, but never undefined).
template <std::integral I, std::floating_point F>
constexpr I saturate(F x) {
    if (std::isnan(x)) return 0;
    constexpr long double lo = static_cast<long double>(std::numeric_limits<I>::min());
    constexpr long double hi = static_cast<long double>(std::numeric_limits<I>::max());
    const long double v = static_cast<long double>(x);
    if (v <= lo) return std::numeric_limits<I>::min();
    if (v >= hi) return std::numeric_limits<I>::max();
    return static_cast<I>(v);
}

// Rounds half away from zero, then saturates (NaN gives 0).
template <std::integral I, std::floating_point F>
I round_to(F x) {
    if (std::isnan(x)) return 0;
    return saturate<I>(std::round(static_cast<long double>(x)));
}

// max/min that ignore a NaN operand (NaN only when both are NaN).
template <std::floating_point F>
constexpr F fmax(F a, F b) {
    return std::fmax(a, b);
}
template <std::floating_point F>
constexpr F fmin(F a, F b) {
    return std::fmin(a, b);
}

// Shortest text that reads back to the same value ("0.1", "1e+20", "inf", "nan").
template <std::floating_point F>
std::string shortest(F x) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, x);
    return std::string(buf, res.ptr);
}

}  // namespace synccore::num
