// What the export job's files share: names cut to their byte limit, a clip's clock against the
// common clock, and an earlier export's copy of a file found again by its bytes.
#pragma once

#include "quillet/database/rows.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace quillet::jobs::export_parts {

// At most max_name_bytes, never cutting a UTF-8 sequence apart.
std::string_view cap_bytes(std::string_view s);

// 1 + ppm x 1e-6: how much faster than the common clock the clip's own clock runs; 1 when no
// drift was measured for it.
double clock_factor(const ClipRow& row);

// The file of folder named "{head}{tail}" or "{head} ({n}){tail}" (the lowest numbering first)
// that holds exactly the bytes of source: a regular file, not a link, of the same size whose every
// byte matches. None when there is none, or when a file cannot be listed or read.
std::optional<std::filesystem::path> same_file_in(const std::filesystem::path& folder, std::string_view head,
                                                  std::string_view tail, const std::filesystem::path& source);

// Where the clip's first sample lies on the common clock when the clip is placed at placed_s: a
// drifting clip that shows its own sound (not corrected) is placed by its middle, its first
// sample half its drift away.
double first_sample_s(const ClipRow& row, double placed_s);

}  // namespace quillet::jobs::export_parts
