// What the export job's files share: names cut to their byte limit, and a clip's clock against
// the common clock.
#pragma once

#include "quillet/database/rows.hpp"

#include <string_view>

namespace quillet::jobs::export_parts {

// At most max_name_bytes, never cutting a UTF-8 sequence apart.
std::string_view cap_bytes(std::string_view s);

// 1 + ppm x 1e-6: how much faster than the common clock the clip's own clock runs; 1 when no
// drift was measured for it.
double clock_factor(const ClipRow& row);

// Where the clip's first sample lies on the common clock when the clip is placed at placed_s: a
// drifting clip that shows its own sound (not corrected) is placed by its middle, its first
// sample half its drift away.
double first_sample_s(const ClipRow& row, double placed_s);

}  // namespace quillet::jobs::export_parts
