/*
 * Turns filesystem paths into the text pieces the interface shows. It produces lossy UTF-8
 * strings, and a component list that drops empty parts and any "." that is not first. It also
 * derives a file name and stem from that list rather than from std::filesystem's own filename.
 * names_told_apart uses the same list through folders_above: when folders share a display name, it
 * prepends the nearest parent folder name that differs between them.
 */
#include "quillet/path_text.hpp"

#include <media/types.hpp>

#include <algorithm>
#include <map>

namespace quillet {

std::string path_text(const std::filesystem::path& p) {
    return media::utf8_lossy(p.native());
}

std::vector<std::string> path_components(const std::filesystem::path& p) {
    std::vector<std::string> parts;
    bool first = true;
    // A trailing separator yields an empty element here, so "/v/a/" gives "/", "v", "a", and its
    // file name below is "a", not empty.
    for (const auto& part : p) {
        const std::string& s = part.native();
        // "." only survives as the very first component ("./a"), as a current-folder mark.
        if (s.empty() || (s == "." && !first)) continue;
        parts.push_back(s);
        first = false;
    }
    return parts;
}

std::optional<std::string> file_name_of(const std::filesystem::path& p) {
    const auto parts = path_components(p);
    if (parts.empty()) return std::nullopt;
    const std::string& last = parts.back();
    // A path made only of the root, such as "/", has no file name.
    if (last == ".." || last == "." || (p.has_root_directory() && parts.size() == 1 && last == "/"))
        return std::nullopt;
    return last;
}

std::optional<std::string> file_stem_of(const std::filesystem::path& p) {
    auto name = file_name_of(p);
    if (!name) return std::nullopt;
    const auto dot = name->rfind('.');
    // A leading dot belongs to the name, so ".hidden" is its own stem, while "clip.tar.gz" gives
    // "clip.tar".
    if (dot == std::string::npos || dot == 0) return name;
    return name->substr(0, dot);
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
    // Only the 26 ASCII letters are folded; the bytes of any other UTF-8 character must match
    // exactly.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

namespace {

// The names of the folders above a folder, nearest first, as far as they are named.
std::vector<std::string> folders_above(const std::filesystem::path& folder) {
    auto parts = path_components(folder);
    // The last component is the folder itself. The walk stops at the first ".", ".." or root part,
    // so "/v/a/cam" gives "a", "v".
    if (!parts.empty()) parts.pop_back();
    std::vector<std::string> out;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (*it == ".." || *it == "." || std::filesystem::path(*it).has_root_path()) break;
        out.push_back(path_text(std::filesystem::path(*it)));
    }
    return out;
}

}  // namespace

std::vector<std::string> names_told_apart(const std::vector<NamedFolder>& folders) {
    std::vector<std::string> out;
    std::map<std::string, std::vector<size_t>> by_name;
    for (size_t i = 0; i < folders.size(); ++i) {
        out.push_back(folders[i].name);
        by_name[folders[i].name].push_back(i);
    }
    for (const auto& [name, alike] : by_name) {
        if (alike.size() < 2) continue;
        std::vector<std::vector<std::string>> above;
        for (const size_t i : alike) above.push_back(folders_above(folders[i].folder));
        // Each level compares the level-th nearest parent of every folder in the group. While all
        // folders have one and they all match, it goes up a level. Once none has one, the names
        // stay as they are.
        for (size_t level = 0;; ++level) {
            const auto has = [&](size_t j) { return level < above[j].size(); };
            bool any = false, same = true;
            for (size_t j = 0; j < alike.size(); ++j) {
                any = any || has(j);
                same = same && has(0) && has(j) && above[j][level] == above[0][level];
            }
            if (!any) break;
            if (same) continue;
            // Example: "cam" in /x/a/cam and in /y/b/cam differ at level 0, giving "a/cam" and
            // "b/cam". A folder that has already run out of parents keeps its bare name.
            for (size_t j = 0; j < alike.size(); ++j)
                if (has(j)) out[alike[j]] = above[j][level] + "/" + name;
            break;
        }
    }
    return out;
}

}  // namespace quillet
