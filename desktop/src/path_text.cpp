#include "quillet/path_text.hpp"

#include <media/types.hpp>

#include <algorithm>

namespace quillet {

std::string path_text(const std::filesystem::path& p) {
    return media::utf8_lossy(p.native());
}

std::vector<std::string> path_components(const std::filesystem::path& p) {
    std::vector<std::string> parts;
    bool first = true;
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
    if (last == ".." || last == "." || (p.has_root_directory() && parts.size() == 1 && last == "/"))
        return std::nullopt;
    return last;
}

std::optional<std::string> file_stem_of(const std::filesystem::path& p) {
    auto name = file_name_of(p);
    if (!name) return std::nullopt;
    const auto dot = name->rfind('.');
    if (dot == std::string::npos || dot == 0) return name;
    return name->substr(0, dot);
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace quillet
