#include "quillet/iso_time.hpp"

#include "quillet/digit_text.hpp"

#include <fmt/format.h>
#include <media/civil_date.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>

namespace quillet::jobs {

namespace {

// A signed decimal integer filling the whole text (a leading "+" or "-" allowed).
std::optional<int64_t> whole_int(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || !is_digit(s[0])) return std::nullopt;
    int64_t v = 0;
    const auto res = std::from_chars(s.data(), s.data() + s.size(), v);
    if (res.ec != std::errc{} || res.ptr != s.data() + s.size()) return std::nullopt;
    return negative ? -v : v;
}

}  // namespace

std::optional<double> parse_iso(std::string_view text) {
    while (!text.empty() && text.front() == '~') text.remove_prefix(1);
    if (text.size() < 19) return std::nullopt;
    const auto year = whole_int(text.substr(0, 4)), month = whole_int(text.substr(5, 2)),
               day = whole_int(text.substr(8, 2)), hour = whole_int(text.substr(11, 2)),
               minute = whole_int(text.substr(14, 2)), second = whole_int(text.substr(17, 2));
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
    double fraction = 0.0;
    if (text.size() >= 21 && text[19] == '.') {
        std::string_view digits = text.substr(20);
        while (!digits.empty() && !is_digit(digits.back())) digits.remove_suffix(1);
        const std::string number = "0." + std::string(digits);
        double v = 0.0;
        const auto res = std::from_chars(number.data(), number.data() + number.size(), v);
        if (res.ec == std::errc{} && res.ptr == number.data() + number.size()) fraction = v;
    }
    const int64_t days = media::days_from_civil(*year, *month, *day);
    return static_cast<double>(days) * 86400.0 + static_cast<double>(*hour * 3600 + *minute * 60 + *second) + fraction;
}

std::string unix_to_iso(double unix_s) {
    // Clamp to a range whose dates stay printable; real times are far inside it.
    constexpr double limit_s = 1e15;
    const double floored = std::floor(std::isnan(unix_s) ? 0.0 : std::fmax(-limit_s, std::fmin(unix_s, limit_s)));
    const auto secs = static_cast<int64_t>(floored);
    int64_t days = secs / 86400;
    int64_t sod = secs % 86400;
    if (sod < 0) {
        sod += 86400;
        days -= 1;
    }
    const media::CivilDate d = media::civil_from_days(days);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", d.year, d.month, d.day, sod / 3600, sod % 3600 / 60,
                       sod % 60);
}

}  // namespace quillet::jobs
