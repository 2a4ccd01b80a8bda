// Two tests on a media file's path: its recording start time as text (stated by the file,
// found in the file name, or guessed from the modification time and marked with a leading
// "~"), and whether it is a proxy (a reduced copy beside the full-quality media). Times are
// UTC seconds; neither test fails.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quillet {

// The recording start as text: the creation time taken over unchanged when it is at least
// 19 bytes and does not begin with "0000" or "1904"; else "YYYY-MM-DDTHH:MM:SS" from a
// 20YYMMDD_HHMMSS in the file name; else "~" and the modification time minus the duration
// (a negative or NaN duration subtracts nothing). Absent when none of these can be had.
std::optional<std::string> recorded_at_of(const std::filesystem::path& path,
                                          const std::optional<std::string>& creation_time, double duration_s);

// A recording as the file states it (its creation time, broadcast-wave time or the date in its
// name): [start_s, end_s) in seconds since 1970-01-01 UTC, read as the sync reads it (a zone
// suffix honoured, a time without one taken as it stands).
struct StatedSpan {
    double start_s = 0.0;
    double end_s = 0.0;
};
// None when the time is only guessed from the modification time, is absent or does not parse,
// or the duration is not a finite number of seconds at or above 0.
std::optional<StatedSpan> stated_span(const std::filesystem::path& path,
                                      const std::optional<std::string>& creation_time, double duration_s);

// True for files under a folder named "proxy", "proxies" or "proxy media" (any level, any
// ASCII case), or whose stem of at least 6 bytes ends with "_proxy", "-proxy" or " proxy".
bool is_proxy(const std::filesystem::path& path);

}  // namespace quillet
