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

// Two ASCII digits.
std::optional<int64_t> two_digits(std::string_view s) {
    if (s.size() != 2 || !is_digit(s[0]) || !is_digit(s[1])) return std::nullopt;
    return (s[0] - '0') * 10 + (s[1] - '0');
}

// The offset east of UTC, in seconds, that a zone suffix states: "Z", or a sign and "HH",
// "HH:MM" or "HHMM"; none for any other text.
std::optional<int64_t> zone_offset_s(std::string_view z) {
    if (z == "Z" || z == "z") return 0;
    if (z.size() < 3 || (z[0] != '+' && z[0] != '-')) return std::nullopt;
    const int64_t sign = z[0] == '-' ? -1 : 1;
    std::string_view minutes = z.substr(3);
    if (minutes.starts_with(':')) minutes.remove_prefix(1);
    const auto hh = two_digits(z.substr(1, 2));
    const auto mm = minutes.empty() && z.size() == 3 ? std::optional<int64_t>(0) : two_digits(minutes);
    if (!hh || !mm || *hh > 23 || *mm > 59) return std::nullopt;
    return sign * (*hh * 3600 + *mm * 60);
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
    std::string_view rest = text.substr(19);
    if (rest.starts_with('.')) {
        size_t n = 1;
        while (n < rest.size() && is_digit(rest[n])) ++n;
        const std::string number = "0." + std::string(rest.substr(1, n - 1)) + "0";
        double v = 0.0;
        const auto res = std::from_chars(number.data(), number.data() + number.size(), v);
        if (res.ec == std::errc{} && res.ptr == number.data() + number.size()) fraction = v;
        rest.remove_prefix(n);
    }
    // A time stated with its zone is an instant: the same moment written in two zones gives one
    // value. Without a zone (or with one that does not read) the clock's own time stands as it is.
    const int64_t offset_s = zone_offset_s(rest).value_or(0);
    const int64_t days = media::days_from_civil(*year, *month, *day);
    return static_cast<double>(days) * 86400.0 + static_cast<double>(*hour * 3600 + *minute * 60 + *second - offset_s) +
           fraction;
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
