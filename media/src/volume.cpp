#include "media/volume.hpp"

#include "media/types.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace media::volume {
namespace fs = std::filesystem;

namespace {

// File system types whose data lives on another machine.
constexpr std::array<std::string_view, 20> network_fs_types = {
    "nfs",  "nfs4",      "cifs",  "smb3",           "smbfs",       "afpfs",       "ncpfs",
    "afs",  "coda",      "ceph",  "glusterfs",      "lustre",      "9p",          "sshfs",
    "davfs", "fuse.sshfs", "fuse.glusterfs", "fuse.davfs2", "fuse.rclone", "fuse.s3fs"};

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The text from `from` up to the next "/" (or the end).
std::string_view up_to_slash(std::string_view s) { return s.substr(0, s.find('/')); }

// "/media/"-style keys: the prefix followed by the first `keep` "/"-separated pieces of the rest.
std::string prefix_pieces(std::string_view text, std::string_view prefix, int keep) {
    std::string_view rest = text.substr(prefix.size());
    std::string key(prefix);
    for (int i = 0; i < keep; ++i) {
        const auto slash = rest.find('/');
        if (i > 0) key += '/';
        key += rest.substr(0, slash);
        if (slash == std::string_view::npos) break;
        rest = rest.substr(slash + 1);
    }
    return key;
}

// A mount point as written in mountinfo, with octal escapes ("\040" for a space) decoded.
std::string decode_octal(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const auto is_oct = [](char c) { return c >= '0' && c <= '7'; };
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && is_oct(s[i + 1]) && is_oct(s[i + 2]) && is_oct(s[i + 3])) {
            out += static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The non-empty "/"-separated components of a path text.
std::vector<std::string_view> components(std::string_view s) {
    std::vector<std::string_view> out;
    while (!s.empty()) {
        const auto slash = s.find('/');
        const std::string_view part = s.substr(0, slash);
        if (!part.empty()) out.push_back(part);
        if (slash == std::string_view::npos) break;
        s = s.substr(slash + 1);
    }
    return out;
}

struct MountEntry {
    std::string device;  // "major:minor"
    std::string fs_type;
};

// The mount whose mount point is the longest component-wise prefix of the key; among equal
// mount points the last line wins (a later mount hides an earlier one).
std::optional<MountEntry> find_mount(const fs::path& mountinfo, std::string_view key) {
    std::ifstream in(mountinfo);
    if (!in) return std::nullopt;
    const auto key_parts = components(key);
    std::optional<MountEntry> best;
    size_t best_len = 0;
    std::string line;
    std::vector<std::string_view> fields;
    while (std::getline(in, line)) {
        // id parent major:minor root mount-point options [optional...] - type source super-options
        fields.clear();
        std::string_view rest = line;
        while (!rest.empty()) {
            const auto sp = rest.find(' ');
            if (sp != 0) fields.push_back(rest.substr(0, sp));
            if (sp == std::string_view::npos) break;
            rest = rest.substr(sp + 1);
        }
        if (fields.size() < 7) continue;
        const auto dash = std::find(fields.begin() + 6, fields.end(), std::string_view("-"));
        if (dash == fields.end() || dash + 1 == fields.end()) continue;
        const std::string mount_point = decode_octal(fields[4]);
        const auto mp_parts = components(mount_point);
        if (mp_parts.size() > key_parts.size() ||
            !std::equal(mp_parts.begin(), mp_parts.end(), key_parts.begin()))
            continue;
        if (!best || mp_parts.size() >= best_len) {
            best = MountEntry{std::string(fields[2]), std::string(*(dash + 1))};
            best_len = mp_parts.size();
        }
    }
    return best;
}

// "0" or "1" from a rotational flag file; none when missing or unreadable.
std::optional<bool> read_flag(const fs::path& p) {
    std::ifstream in(p);
    char c = 0;
    if (!(in >> c) || (c != '0' && c != '1')) return std::nullopt;
    return c == '1';
}

// The rotational flag of a block device; a partition takes its disk's flag.
std::optional<bool> rotational(const fs::path& sys, const std::string& device) {
    std::error_code ec;
    const fs::path dev = fs::canonical(sys / "dev" / "block" / device, ec);
    if (ec) return std::nullopt;
    if (auto flag = read_flag(dev / "queue" / "rotational")) return flag;
    return read_flag(dev.parent_path() / "queue" / "rotational");
}

// What the mount table and block devices tell about the key; none when they cannot tell.
std::optional<DiskKind> kind_from_system(std::string_view key, const SystemRoots& roots) {
    const auto mount = find_mount(roots.proc / "self" / "mountinfo", key);
    if (!mount) return std::nullopt;
    if (std::find(network_fs_types.begin(), network_fs_types.end(), mount->fs_type) != network_fs_types.end())
        return DiskKind::Network;
    const auto flag = rotational(roots.sys, mount->device);
    if (!flag) return std::nullopt;
    return *flag ? DiskKind::Hdd : DiskKind::Ssd;
}

}  // namespace

std::string_view kind_name(DiskKind kind) {
    switch (kind) {
        case DiskKind::Ssd: return "Ssd";
        case DiskKind::Hdd: return "Hdd";
        case DiskKind::Network: return "Network";
        case DiskKind::Unknown: return "Unknown";
    }
    return "Unknown";
}

std::string volume_key(const fs::path& path) {
    std::string text = utf8_lossy(path.native());
    std::replace(text.begin(), text.end(), '\\', '/');
    const std::string_view t = text;
    if (t.size() < 2) return "/";
    if (t[1] == ':') return {ascii_upper(t[0]), ':'};
    if (t.starts_with("//")) {
        const std::string_view rest = t.substr(2);
        const auto slash = rest.find('/');
        const std::string_view server = rest.substr(0, slash);
        const std::string_view share =
            slash == std::string_view::npos ? std::string_view{} : up_to_slash(rest.substr(slash + 1));
        return "//" + std::string(server) + "/" + std::string(share);
    }
    if (t.size() >= 9 && t.starts_with("/Volumes/")) return "/Volumes/" + std::string(up_to_slash(t.substr(9)));
    if (t.starts_with("/media/")) return prefix_pieces(t, "/media/", 2);
    if (t.starts_with("/mnt/")) return prefix_pieces(t, "/mnt/", 1);
    if (t.starts_with("/run/media/")) return prefix_pieces(t, "/run/media/", 2);
    return "/";
}

DiskKind disk_kind(std::string_view key, const SystemRoots& roots) {
    if (key.starts_with("//")) return DiskKind::Network;
    if (auto kind = kind_from_system(key, roots)) return *kind;
    if (key == "/" || key == "C:" || key == "c:") return DiskKind::Ssd;
    return DiskKind::Unknown;
}

DiskKind disk_kind_cached(std::string_view key) {
    static std::mutex mutex;
    static std::map<std::string, DiskKind, std::less<>> cache;  // guarded by mutex
    {
        std::lock_guard lock(mutex);
        if (const auto it = cache.find(key); it != cache.end()) return it->second;
    }
    const DiskKind kind = disk_kind(key);  // no lock held: the lookup may be slow
    std::lock_guard lock(mutex);
    cache.insert_or_assign(std::string(key), kind);
    return kind;
}

unsigned parallel_limit(DiskKind kind, unsigned requested) {
    switch (kind) {
        case DiskKind::Ssd: return std::max(requested, 2u);
        case DiskKind::Hdd: return 2;
        case DiskKind::Network:
        case DiskKind::Unknown: return 3;
    }
    return 3;
}

}  // namespace media::volume
