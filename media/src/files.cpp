#include "media/files.hpp"

#include "media/types.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <system_error>

namespace media {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 25> media_exts = {
    "mov", "mp4", "m4v", "mpg", "mpeg", "m2t", "mts", "m2ts", "mxf", "r3d", "avi", "wmv", "3gp",
    "3g2", "mkv", "wav", "aif", "aiff", "mp3", "m4a", "aac", "ac3", "wma", "caf", "flac"};

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals_ascii(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// Is the path's metadata readable (symbolic links followed)?
bool exists_followed(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::status(p, ec));
}

// The child of dir named like `name` up to ASCII case: the exact name when it exists, else the
// first listed entry that matches. Cards formatted by cameras use upper case; copies made on
// other systems may not, and Linux names are case-sensitive.
std::optional<fs::path> find_child_nocase(const fs::path& dir, std::string_view name) {
    fs::path exact = dir / name;
    if (exists_followed(exact)) return exact;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path child = it->path();
        if (iequals_ascii(child.filename().native(), name) && exists_followed(child)) return child;
    }
    return std::nullopt;
}

// Does folder/sub_path exist, each component matched ASCII case-insensitively?
bool sub_path_exists(const fs::path& folder, std::string_view sub_path) {
    fs::path at = folder;
    while (!sub_path.empty()) {
        const auto slash = sub_path.find('/');
        const std::string_view part = sub_path.substr(0, slash);
        sub_path = slash == std::string_view::npos ? std::string_view{} : sub_path.substr(slash + 1);
        auto next = find_child_nocase(at, part);
        if (!next) return false;
        at = std::move(*next);
    }
    return true;
}

struct CardRule {
    CardKind kind;
    std::array<std::string_view, 3> markers;  // empty entries unused
};

// Tested in this order: DCIM last, because other layouts may also carry a DCIM folder.
constexpr std::array<CardRule, 5> card_rules = {{
    {CardKind::Avchd, {"PRIVATE/AVCHD", "AVCHD/BDMV", "BDMV/STREAM"}},
    {CardKind::P2, {"CONTENTS/VIDEO", "CONTENTS/AUDIO", ""}},
    {CardKind::Xdcam, {"BPAV/CLPR", "XDROOT/Clip", ""}},
    {CardKind::CanonXf, {"CLIPS001", "CONTENTS/CLIPS001", ""}},
    {CardKind::Dcim, {"DCIM", "", ""}},
}};

}  // namespace

std::string_view source_kind(std::optional<CardKind> card) {
    if (!card) return "folder";
    switch (*card) {
        case CardKind::Avchd: return "card_avchd";
        case CardKind::P2: return "card_p2";
        case CardKind::Xdcam: return "card_xdcam";
        case CardKind::Dcim: return "card_dcim";
        case CardKind::CanonXf: return "card_canonxf";
    }
    return "folder";
}

bool is_media_ext(const fs::path& path) {
    const fs::path file_name = path.filename();
    const std::string& name = file_name.native();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    const std::string_view ext = std::string_view(name).substr(dot + 1);
    // A non-UTF-8 extension is not media; all media extensions are ASCII, so any byte >= 0x80
    // (valid UTF-8 or not) cannot match.
    if (utf8_lossy(ext) != ext) return false;
    return std::any_of(media_exts.begin(), media_exts.end(),
                       [&](std::string_view e) { return iequals_ascii(ext, e); });
}

void walk_media(const fs::path& folder, unsigned depth, std::vector<fs::path>& out) {
    if (depth > max_walk_depth) return;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& entry = it->path();
        const std::string name = utf8_lossy(entry.filename().native());
        if (name.starts_with('.') || iequals_ascii(name, temp_folder_name)) continue;
        std::error_code st_ec;
        if (fs::is_directory(fs::status(entry, st_ec))) {
            walk_media(entry, depth + 1, out);
        } else if (is_media_ext(entry)) {
            out.push_back(entry);
        }
    }
}

std::vector<fs::path> collect_media(const fs::path& folder) {
    std::vector<fs::path> out;
    walk_media(folder, 0, out);
    // path's ordering compares component by component, each as bytes.
    std::stable_sort(out.begin(), out.end());
    return out;
}

std::optional<CardKind> detect_card(const fs::path& folder) {
    for (const auto& rule : card_rules) {
        for (std::string_view marker : rule.markers) {
            if (!marker.empty() && sub_path_exists(folder, marker)) return rule.kind;
        }
    }
    return std::nullopt;
}

}  // namespace media
