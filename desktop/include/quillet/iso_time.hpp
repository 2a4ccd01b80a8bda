// Recording times as the database stores them, "YYYY-MM-DDTHH:MM:SS[.fff]...", and as seconds
// since 1970-01-01 00:00:00 UTC on the proleptic Gregorian calendar. Neither conversion fails:
// text that does not parse gives none.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillet::jobs {

// Seconds since the UNIX epoch of "YYYY-MM-DDTHH:MM:SS[.fff][zone]" (leading "~" skipped, days
// past the month's end roll over): a zone suffix ("Z", "+02:00", "-0500", "+01") makes it the
// instant it names; without one, or after one that does not read, the time is taken as UTC, as
// the clock stated it. None when it does not parse.
std::optional<double> parse_iso(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS" (UTC, no zone suffix) of the whole second at or below `unix_s`
// seconds since 1970-01-01 00:00:00 UTC, on the proleptic Gregorian calendar.
std::string unix_to_iso(double unix_s);

}  // namespace quillet::jobs
