// Diagnostic lines of a synchronisation run: written to standard error, one whole line per
// write, only while the VDEBUG environment variable is set (to any valid UTF-8 text, the empty
// text included). Also the number and text notations those lines use. Nothing here fails.
#pragma once

#include <string>
#include <string_view>

namespace synccore::diag {

// Looks VDEBUG up now: true when it exists and its value is valid UTF-8.
bool vdebug_set();

// Writes the line (with its own trailing newline) to standard error in one call.
void write_line(std::string_view line);

// Shortest text that reads back to the same double, plain decimal from 1e-4 to 1e16; a whole
// number keeps ".0" ("2.0", "0.25", "100000.0").
std::string debug_number(double x);

// A float with one decimal ("7.3"); NaN as "NaN".
std::string one_decimal(float x);

}  // namespace synccore::diag
