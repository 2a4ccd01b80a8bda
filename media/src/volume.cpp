#include "media/volume.hpp"

#include "media/types.hpp"

#include "rawio.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace media::volume {
namespace fs = std::filesystem;

namespace {

// Far beyond any mount table or device flag file: a larger one is not read.
constexpr size_t max_system_file_bytes = 16 << 20;

// File system types whose data lives on another machine.
constexpr std::array<std::string_view, 20> network_fs_types = {
    "nfs",   "nfs4",       "cifs",           "smb3",        "smbfs",       "afpfs",    "ncpfs",
    "afs",   "coda",       "ceph",           "glusterfs",   "lustre",      "9p",       "sshfs",
    "davfs", "fuse.sshfs", "fuse.glusterfs", "fuse.davfs2", "fuse.rclone", "fuse.s3fs"};

char ascii_upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// The text from `from` up to the next "/" (or the end).
std::string_view up_to_slash(std::string_view s) {
    return s.substr(0, s.find('/'));
}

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
    std::string source;  // "/dev/sda1", "srv:/export", "overlay", ...
    std::string mount_point;
};

// One line of mountinfo split into its fields, or none for a line that is not one.
//   id parent major:minor root mount-point options [optional...] - type source super-options
std::optional<MountEntry> parse_mount_line(std::string_view line) {
    std::vector<std::string_view> fields;
    while (!line.empty()) {
        const auto sp = line.find(' ');
        if (sp != 0) fields.push_back(line.substr(0, sp));
        if (sp == std::string_view::npos) break;
        line = line.substr(sp + 1);
    }
    if (fields.size() < 7) return std::nullopt;
    const auto dash = std::find(fields.begin() + 6, fields.end(), std::string_view("-"));
    if (dash == fields.end() || dash + 1 == fields.end()) return std::nullopt;
    return MountEntry{std::string(fields[2]), std::string(*(dash + 1)),
                      dash + 2 == fields.end() ? std::string() : decode_octal(*(dash + 2)), decode_octal(fields[4])};
}

std::vector<MountEntry> read_mounts(const fs::path& mountinfo) {
    std::vector<MountEntry> out;
    const std::string text = rawio::read_small_file(mountinfo, max_system_file_bytes).value_or(std::string());
    std::string_view rest = text;
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        if (auto m = parse_mount_line(rest.substr(0, nl))) out.push_back(std::move(*m));
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    return out;
}

bool is_network_fs(std::string_view type) {
    return std::find(network_fs_types.begin(), network_fs_types.end(), type) != network_fs_types.end();
}

// The mount whose mount point is the longest component-wise prefix of the key; among equal
// mount points the last line wins (a later mount hides an earlier one).
std::optional<MountEntry> find_mount(const std::vector<MountEntry>& mounts, std::string_view key) {
    const auto key_parts = components(key);
    std::optional<MountEntry> best;
    size_t best_len = 0;
    for (const MountEntry& m : mounts) {
        const auto mp_parts = components(m.mount_point);
        if (mp_parts.size() > key_parts.size() || !std::equal(mp_parts.begin(), mp_parts.end(), key_parts.begin()))
            continue;
        if (!best || mp_parts.size() >= best_len) {
            best = m;
            best_len = mp_parts.size();
        }
    }
    return best;
}

// "0" or "1" from a rotational flag file; none when missing or unreadable.
std::optional<bool> read_flag(const fs::path& p) {
    const auto text = rawio::read_small_file(p, max_system_file_bytes);
    const size_t at = text ? text->find_first_not_of(" \t\r\n") : std::string::npos;
    if (at == std::string::npos || ((*text)[at] != '0' && (*text)[at] != '1')) return std::nullopt;
    return (*text)[at] == '1';
}

// Block devices whose rotational flag says nothing about spinning platters: disks of a virtual
// machine (virtio, Xen, Hyper-V, VMware, VirtualBox, cloud disks) and network block devices
// report rotational by default while their data sits on the host's or a server's storage.
bool virtual_backed(const fs::path& dev) {
    const std::string text = dev.generic_string();
    for (std::string_view bus : {"/virtio", "/vbd-", "/VMBUS", "/nbd", "/rbd"})
        if (text.find(bus) != std::string::npos) return true;
    auto vendor_text = rawio::read_small_file(dev / "device" / "vendor", max_system_file_bytes);
    if (!vendor_text)
        vendor_text = rawio::read_small_file(dev.parent_path() / "device" / "vendor", max_system_file_bytes);
    const std::string vendor = vendor_text ? vendor_text->substr(0, vendor_text->find('\n')) : std::string();
    for (std::string_view v : {"QEMU", "VMware", "Msft", "VBOX", "Google"})
        if (vendor.find(v) != std::string::npos) return true;
    return false;
}

// The kind of one block device folder under sys/devices: the devices under it (device-mapper,
// RAID) decide when it has any, a spinning one making the whole Hdd; a partition takes its
// disk's flag; a virtual disk is solid whatever it reports.
std::optional<DiskKind> device_kind(const fs::path& dev, int depth) {
    std::error_code ec;
    if (depth > 8) return std::nullopt;
    std::optional<DiskKind> under;
    bool any_under = false;
    for (const auto& slave : fs::directory_iterator(dev / "slaves", ec)) {
        any_under = true;
        const fs::path p = fs::canonical(slave.path(), ec);
        const auto k = ec ? std::nullopt : device_kind(p, depth + 1);
        if (!k) return std::nullopt;  // one part unknown: the whole cannot be told
        if (!under || *k == DiskKind::Hdd) under = k;
    }
    if (any_under) return under;
    auto flag = read_flag(dev / "queue" / "rotational");
    if (!flag) flag = read_flag(dev.parent_path() / "queue" / "rotational");
    if (!flag) return std::nullopt;
    if (*flag && virtual_backed(dev)) return DiskKind::Ssd;
    return *flag ? DiskKind::Hdd : DiskKind::Ssd;
}

// The kind of the block device behind a mount: by its device number, or, for file systems on
// anonymous device numbers (btrfs), by the device named as its source.
std::optional<DiskKind> mount_device_kind(const fs::path& sys, const MountEntry& mount) {
    std::error_code ec;
    fs::path dev;
    if (!mount.device.starts_with("0:")) dev = fs::canonical(sys / "dev" / "block" / mount.device, ec);
    if (dev.empty() || ec) {
        if (!mount.source.starts_with("/dev/")) return std::nullopt;
        ec.clear();
        dev = fs::canonical(sys / "class" / "block" / fs::path(mount.source).filename(), ec);
        if (ec) return std::nullopt;
    }
    return device_kind(dev, 0);
}

// What the mount table and block devices tell about the key; none when they cannot tell.
std::optional<DiskKind> kind_from_system(std::string_view key, const SystemRoots& roots) {
    const auto mount = find_mount(read_mounts(roots.proc / "self" / "mountinfo"), key);
    if (!mount) return std::nullopt;
    if (is_network_fs(mount->fs_type)) return DiskKind::Network;
    return mount_device_kind(roots.sys, *mount);
}

}  // namespace

std::string_view kind_name(DiskKind kind) {
    switch (kind) {
        case DiskKind::Ssd:
            return "Ssd";
        case DiskKind::Hdd:
            return "Hdd";
        case DiskKind::Network:
            return "Network";
        case DiskKind::Unknown:
            return "Unknown";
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

std::string storage_key(const fs::path& path, const SystemRoots& roots) {
    std::string key = volume_key(path);
    if (key != "/") return key;
    const auto mounts = read_mounts(roots.proc / "self" / "mountinfo");
    const std::string text = utf8_lossy(path.native());
    const auto by_text = find_mount(mounts, text);
    if (!by_text) return key;
    // A network mount is named by its text alone: stat() could hang on a dead server.
    if (is_network_fs(by_text->fs_type)) return by_text->mount_point;
    // Links and bind mounts can put the file on another device than its text says: the
    // device number of the file itself names the mount that holds it.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        const std::string device = fmt::format("{}:{}", major(st.st_dev), minor(st.st_dev));
        if (device != by_text->device) {
            std::optional<std::string> found;
            for (const MountEntry& m : mounts)
                if (m.device == device) found = m.mount_point;  // the last line wins, as above
            if (found) return *found;
        }
    }
    return by_text->mount_point;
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
        case DiskKind::Ssd:
            return std::max(requested, 2u);
        case DiskKind::Hdd:
            return 2;
        case DiskKind::Network:
        case DiskKind::Unknown:
            return 3;
    }
    return 3;
}

}  // namespace media::volume
