#include "media/files.hpp"

#include "media/extensions.hpp"

#include "media/types.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include <sys/stat.h>

namespace media {
namespace fs = std::filesystem;

namespace {

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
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
        case CardKind::Avchd:
            return "card_avchd";
        case CardKind::P2:
            return "card_p2";
        case CardKind::Xdcam:
            return "card_xdcam";
        case CardKind::Dcim:
            return "card_dcim";
        case CardKind::CanonXf:
            return "card_canonxf";
    }
    return "folder";
}

const MediaExtension* media_extension(const fs::path& path) {
    const fs::path file_name = path.filename();
    const std::string& name = file_name.native();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return nullptr;
    const std::string_view ext = std::string_view(name).substr(dot + 1);
    // A non-UTF-8 extension is not media; all media extensions are ASCII, so any byte >= 0x80
    // (valid UTF-8 or not) cannot match.
    if (utf8_lossy(ext) != ext) return nullptr;
    const auto row = std::find_if(media_extensions.begin(), media_extensions.end(),
                                  [&](const MediaExtension& e) { return iequals_ascii(ext, e.ext); });
    return row == media_extensions.end() ? nullptr : &*row;
}

bool is_media_ext(const fs::path& path) {
    return media_extension(path) != nullptr;
}

namespace {

// A folder's identity, so that each folder is read once however many links lead to it.
using FolderId = std::pair<dev_t, ino_t>;

std::optional<FolderId> folder_id(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return FolderId{st.st_dev, st.st_ino};
}

class Walk {
  public:
    MediaListing run(const fs::path& folder) {
        // The folder and those above it count as read: a link up to one of them leads back here.
        std::error_code ec;
        for (fs::path at = fs::canonical(folder, ec); !ec; at = at.parent_path()) {
            if (auto id = folder_id(at)) seen_.insert(*id);
            if (at == at.parent_path()) break;
        }
        read_tree(folder, 0);
        // Links last, in path order, so that which path of a folder wins does not depend on the
        // listing order: the real one when there is one.
        while (!links_.empty()) {
            std::stable_sort(links_.begin(), links_.end(),
                             [](const auto& a, const auto& b) { return a.first > b.first; });
            auto [link, depth] = std::move(links_.back());
            links_.pop_back();
            const auto id = folder_id(link);
            if (!id) continue;
            if (!seen_.insert(*id).second) {
                out_.skipped.push_back({std::move(link), SkipReason::Revisited});
                continue;
            }
            read_tree(link, depth);
        }
        std::stable_sort(out_.files.begin(), out_.files.end());
        std::stable_sort(out_.skipped.begin(), out_.skipped.end(),
                         [](const SkippedEntry& a, const SkippedEntry& b) { return a.path < b.path; });
        return std::move(out_);
    }

  private:
    // Reads the real folders below `root` without recursion (trees may be deep); folder links
    // are queued for run().
    void read_tree(const fs::path& root, unsigned root_depth) {
        std::vector<std::pair<fs::path, unsigned>> pending{{root, root_depth}};
        while (!pending.empty()) {
            auto [folder, depth] = std::move(pending.back());
            pending.pop_back();
            std::error_code ec;
            fs::directory_iterator it(folder, ec);
            if (ec) {
                out_.skipped.push_back({folder, SkipReason::Unreadable});
                continue;
            }
            for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
                const fs::path& entry = it->path();
                const std::string name = entry.filename().native();
                if (name.starts_with('.') || iequals_ascii(name, temp_folder_name)) continue;
                struct stat st {};
                if (::lstat(entry.c_str(), &st) != 0) continue;
                if (S_ISLNK(st.st_mode)) {
                    if (::stat(entry.c_str(), &st) != 0) {
                        take_other(entry);
                        continue;
                    }
                    if (S_ISDIR(st.st_mode)) {
                        links_.emplace_back(entry, depth + 1);
                        continue;
                    }
                }
                if (S_ISDIR(st.st_mode)) {
                    if (seen_.insert({st.st_dev, st.st_ino}).second) {
                        pending.emplace_back(entry, depth + 1);
                    } else {
                        out_.skipped.push_back({entry, SkipReason::Revisited});
                    }
                } else if (S_ISREG(st.st_mode)) {
                    take_file(entry, depth);
                } else {
                    take_other(entry);
                }
            }
        }
    }

    void take_file(const fs::path& file, unsigned depth) {
        if (!is_media_ext(file)) return;
        if (depth > max_walk_depth) {
            out_.skipped.push_back({file, SkipReason::TooDeep});
        } else if (utf8_lossy(file.native()) != file.native()) {
            out_.skipped.push_back({file, SkipReason::NotUtf8});
        } else {
            out_.files.push_back(file);
        }
    }

    // A FIFO, socket, device or dangling link: never opened, named when it looks like media.
    void take_other(const fs::path& entry) {
        if (is_media_ext(entry)) out_.skipped.push_back({entry, SkipReason::NotRegular});
    }

    std::set<FolderId> seen_;
    std::vector<std::pair<fs::path, unsigned>> links_;
    MediaListing out_;
};

}  // namespace

MediaListing list_media(const fs::path& folder) {
    return Walk().run(folder);
}

std::vector<fs::path> collect_media(const fs::path& folder) {
    return list_media(folder).files;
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
