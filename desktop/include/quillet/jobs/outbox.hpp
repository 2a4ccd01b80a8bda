// The editor hand-off folder: every Premiere export also drops a copy of its XML with a small
// JSON manifest into <XDG data home>/Quillet/PremiereOutbox, where an outside reader picks new
// timelines up; the 30 newest entries are kept. Times are milliseconds since the UNIX epoch.
// Errors are returned as display texts; nothing here reads an entry back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillet::outbox {

// How many entries prune keeps.
inline constexpr std::size_t kept_entries = 30;

// The current system time in ms since the epoch; 0 when the clock reads before the epoch.
uint64_t now_ms();

// "{:013}_{}": the time zero-padded to 13 digits, then the base name; stems sort by time.
std::string entry_stem(uint64_t created_ms, std::string_view base);

// The manifest text: keys in ascending byte order, two-space indentation, no final line break;
// imported_ms is null, version 1, paths as lossy UTF-8.
std::string manifest_json(uint64_t created_ms, const std::filesystem::path& export_path, std::string_view project,
                          const std::filesystem::path& xml_path);

// Writes "<stem>.xml" (the xml text) and then "<stem>.json" (through "<stem>.json.tmp"), then
// prunes; gives the XML copy's path. Fails with "no user data dir" when the folder is absent, or
// with the I/O error's text, after removing the files this call wrote.
std::expected<std::filesystem::path, std::string> push(const std::optional<std::filesystem::path>& folder,
                                                       std::string_view project, std::string_view base,
                                                       std::string_view xml, const std::filesystem::path& export_path,
                                                       uint64_t created_ms = now_ms());

// Keeps the 30 newest entries by their ".json" names (stems in descending byte order) and removes
// the ".json" and ".xml" of the rest; other names are untouched. Never fails.
void prune(const std::filesystem::path& folder);

}  // namespace quillet::outbox
