#include "diag.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <unistd.h>

#include <fmt/format.h>
#include <utf8/utf8.hpp>

#include "synccore/numeric.hpp"

namespace synccore::diag {

bool vdebug_set() {
    const char* v = std::getenv("VDEBUG");
    return v != nullptr && utf8::valid(v);
}

void write_line(std::string_view line) {
    // One write() per line so that each line reaches standard error whole; only an
    // interrupted or partial write is continued.
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

std::string debug_number(double x) {
    if (std::isnan(x)) return "NaN";
    // Plain decimals between 1e-4 and 1e16 (the general shortest form would write 100000 as
    // "1e+05"); only numbers outside that range keep an exponent.
    const double mag = std::fabs(x);
    std::string s;
    if (mag == 0.0 || (mag >= 1e-4 && mag < 1e16)) {
        char buf[64];
        const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
        s.assign(buf, res.ptr);
    } else {
        s = num::shortest(x);
    }
    if (s.find_first_not_of("-0123456789") == std::string::npos) s += ".0";
    return s;
}

std::string one_decimal(float x) {
    if (std::isnan(x)) return "NaN";
    return fmt::format("{:.1f}", x);
}

}  // namespace synccore::diag
