#include "quillet/commands/device_split.hpp"

#include "quillet/path_text.hpp"

#include <media/files.hpp>

#include <algorithm>
#include <array>
#include <climits>
#include <string_view>
#include <system_error>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace quillet {
namespace fs = std::filesystem;

namespace {

// Folder stems that, numbered, mean one recording split over several folders.
constexpr std::array<std::string_view, 18> continuation_words = {"",     "a",    "b",    "c",     "sd",    "day",
                                                                 "dir",  "card", "take", "clip",  "reel",  "roll",
                                                                 "disk", "disc", "part", "takes", "clips", "folder"};

bool is_counter_char(char c) {
    return (c >= '0' && c <= '9') || c == ' ' || c == '-' || c == '.' || c == '_';
}

// Text with Unicode White_Space removed at both ends; the text is valid UTF-8.
std::string trim_unicode_space(const std::string& s) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    const auto length = static_cast<int32_t>(std::min<size_t>(s.size(), INT32_MAX));
    int32_t begin = 0;
    while (begin < length) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(bytes, next, length, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = next;
    }
    int32_t end = length;
    while (end > begin) {
        int32_t prev = end;
        UChar32 c;
        U8_PREV(bytes, begin, prev, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = prev;
    }
    return s.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

// A link to this folder or one above it would list the same files again under another name.
bool links_back(const fs::path& entry, const fs::path& folder) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(entry, ec))) return false;
    const fs::path target = fs::canonical(entry, ec);
    if (ec) return false;
    for (fs::path at = fs::canonical(folder, ec); !ec; at = at.parent_path()) {
        if (at == target) return true;
        if (at == at.parent_path()) break;
    }
    return false;
}

struct MediaFolder {
    fs::path path;
    std::vector<fs::path> files;
};

// The sub-folders that hold media, in listing order; hidden folders and the application's
// temporary folder (drift-corrected copies of clips already imported) do not count.
std::vector<MediaFolder> media_sub_folders(const fs::path& folder, bool& readable) {
    std::vector<MediaFolder> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    readable = !ec;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& entry = it->path();
        std::error_code st_ec;
        if (!fs::is_directory(fs::status(entry, st_ec))) continue;
        const std::string name = path_text(entry.filename());
        if (name.starts_with('.') || equals_ascii_nocase(name, media::temp_folder_name)) continue;
        if (links_back(entry, folder)) continue;
        auto files = media::collect_media(entry);
        if (!files.empty()) out.push_back({entry, std::move(files)});
    }
    return out;
}

// Whether the sub-folders are numbered parts of one recording rather than separate devices.
bool are_continuations(const std::vector<MediaFolder>& subs) {
    std::vector<FolderStem> stems;
    for (const auto& sub : subs) stems.push_back(folder_stem(path_text(file_name_of(sub.path).value_or(""))));
    const std::string& first = stems.front().stem;
    const bool numbered_alike =
        std::all_of(stems.begin(), stems.end(), [&](const FolderStem& s) { return s.stem == first && s.digits >= 1; });
    if (!numbered_alike) return false;
    if (std::find(continuation_words.begin(), continuation_words.end(), first) != continuation_words.end()) return true;
    return std::all_of(stems.begin(), stems.end(), [](const FolderStem& s) { return s.digits >= 3; });
}

}  // namespace

FolderStem folder_stem(const std::string& name_utf8) {
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(name_utf8.data(), static_cast<int32_t>(std::min<size_t>(name_utf8.size(), INT32_MAX))));
    text.toLower(icu::Locale::getRoot());
    std::string lower;
    text.toUTF8String(lower);
    std::string stem = trim_unicode_space(lower);
    FolderStem out;
    while (!stem.empty() && is_counter_char(stem.back())) {
        if (stem.back() >= '0' && stem.back() <= '9') ++out.digits;
        stem.pop_back();
    }
    out.stem = std::move(stem);
    return out;
}

namespace {

// Each sub-folder's groups in path order: its devices, or itself as one source.
std::vector<ImportGroup> sub_folder_groups(std::vector<MediaFolder> subs, unsigned depth) {
    std::stable_sort(subs.begin(), subs.end(),
                     [](const MediaFolder& a, const MediaFolder& b) { return a.path < b.path; });
    std::vector<ImportGroup> groups;
    for (auto& sub : subs) {
        FolderSources inner = folder_sources(sub.path, depth + 1);
        if (inner.devices) {
            for (auto& g : *inner.devices) groups.push_back(std::move(g));
            continue;
        }
        groups.push_back({path_text(file_name_of(sub.path).value_or("")),
                          std::string(media::source_kind(media::detect_card(sub.path))), path_text(sub.path),
                          std::move(sub.files), std::move(inner.numbered)});
    }
    return groups;
}

// The devices of a split folder: first its own loose media files, named after it, then the
// devices found below it.
std::vector<ImportGroup> with_direct_files(const fs::path& folder, std::vector<ImportGroup> devices) {
    std::vector<ImportGroup> groups;
    // "a/b/" and "a/b" name the same folder; its direct files have "a/b" as parent.
    const fs::path self = (folder / "").parent_path();
    std::vector<fs::path> direct;
    for (auto& f : media::collect_media(folder)) {
        if (f.parent_path() == self) direct.push_back(std::move(f));
    }
    if (!direct.empty()) {
        groups.push_back(
            {path_text(file_name_of(folder).value_or("Folder")), "folder", path_text(folder), std::move(direct)});
    }
    for (auto& g : devices) groups.push_back(std::move(g));
    return groups;
}

}  // namespace

FolderSources folder_sources(const fs::path& folder, unsigned depth) {
    if (depth > max_split_depth) return {};
    if (media::detect_card(folder)) return {};
    bool readable = false;
    auto subs = media_sub_folders(folder, readable);
    if (!readable || subs.empty()) return {};
    // A folder around a single media folder (Project/Footage, footage/cards, Day 1) holds what
    // that folder holds were it dropped itself: its devices, or one source keeping the numbered
    // card folders found further down.
    if (subs.size() == 1) {
        FolderSources inner = folder_sources(subs.front().path, depth + 1);
        if (!inner.devices) return {std::nullopt, std::move(inner.numbered)};
        return {with_direct_files(folder, std::move(*inner.devices)), {}};
    }
    if (are_continuations(subs)) return {std::nullopt, sub_folder_groups(std::move(subs), depth)};
    return {with_direct_files(folder, sub_folder_groups(std::move(subs), depth)), {}};
}

std::optional<std::vector<ImportGroup>> split_by_device(const fs::path& folder, unsigned depth) {
    return folder_sources(folder, depth).devices;
}

namespace {

void groups_with_folders(std::vector<ImportGroup>& groups, std::vector<ImportGroup*>& out) {
    for (auto& g : groups) {
        if (g.source_path) out.push_back(&g);
        groups_with_folders(g.parts, out);
    }
}

}  // namespace

void name_alike_folders(std::vector<ImportGroup>& groups, const std::vector<NamedFolder>& tracks) {
    std::vector<ImportGroup*> named;
    groups_with_folders(groups, named);
    std::vector<NamedFolder> folders = tracks;
    for (const ImportGroup* g : named) folders.push_back({g->name, fs::path(*g->source_path)});
    const auto names = names_told_apart(folders);
    for (size_t i = 0; i < named.size(); ++i) named[i]->name = names[tracks.size() + i];
}

}  // namespace quillet
