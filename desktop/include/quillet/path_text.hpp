// Paths as the database and the interface see them: text with invalid UTF-8 replaced by
// U+FFFD, and the file name and stem of a path taken component-wise ("a/b/" names "b",
// "a/.." names nothing).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet {

// The path as UTF-8 text, invalid byte sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& p);
// The path's components without empty and "." parts (a leading root stays as its own part).
std::vector<std::string> path_components(const std::filesystem::path& p);
// The last component as raw bytes; absent when the path ends in ".." or has no normal name.
std::optional<std::string> file_name_of(const std::filesystem::path& p);
// The file name without its last extension (".hidden" keeps its whole name); absent when
// there is no file name.
std::optional<std::string> file_stem_of(const std::filesystem::path& p);
// Whether two names are equal with ASCII letters compared case-blind (as SQLite's lower() does).
bool equals_ascii_nocase(std::string_view a, std::string_view b);

// Names of folders for the user: each name that another one shares gets in front the nearest
// folder above its own at which their folders differ ("Day 1/Card 1" beside "Day 2/Card 1", also
// for Day 1/Footage/Card 1); the others stay as they are. In the order given.
struct NamedFolder {
    std::string name;
    std::filesystem::path folder;
};
std::vector<std::string> names_told_apart(const std::vector<NamedFolder>& folders);

}  // namespace quillet
