// Recording times as the database stores them, "YYYY-MM-DDTHH:MM:SS[.fff]...", and as seconds
// since 1970-01-01 00:00:00 UTC on the proleptic Gregorian calendar. Neither conversion fails:
// text that does not parse gives none.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillet::jobs {

// Seconds since the UNIX epoch of "YYYY-MM-DDTHH:MM:SS[.fff]..." read as UTC (leading "~"
// skipped, a zone suffix ignored, days past the month's end roll over); none when it does not
// parse.
std::optional<double> parse_iso(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS" (UTC, no zone suffix) of the whole second at or below `unix_s`
// seconds since 1970-01-01 00:00:00 UTC, on the proleptic Gregorian calendar.
std::string unix_to_iso(double unix_s);

}  // namespace quillet::jobs
