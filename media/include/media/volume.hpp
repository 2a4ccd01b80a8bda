// Which storage volume a file lies on, what kind of storage backs it, and how many files the
// prepare job may read from it at once. Keys are texts compared exactly. The storage kind is
// read from the mount table and the block-device attributes (text files under /proc and /sys,
// whose roots are injectable); the file path itself is never touched, so a dead network mount
// cannot hang the caller. Nothing here fails: what cannot be told is Unknown.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace media::volume {

// The storage kind of a volume (one byte).
enum class DiskKind : uint8_t { Ssd = 0, Hdd = 1, Network = 2, Unknown = 3 };

// The printed name: "Ssd", "Hdd", "Network" or "Unknown".
std::string_view kind_name(DiskKind kind);

// Where the system's /proc and /sys live; tests point them at small fake trees.
struct SystemRoots {
    std::filesystem::path proc = "/proc";
    std::filesystem::path sys = "/sys";
};

// The key of the volume the path lies on: "/Volumes/{name}", "//{server}/{share}", a drive "C:",
// "/media/{user}/{disk}", "/mnt/{disk}", "/run/media/{user}/{disk}", or "/" for anything else.
// Backslashes count as slashes; invalid UTF-8 becomes U+FFFD.
std::string volume_key(const std::filesystem::path& path);

// The key to group a file's reads by: volume_key, except that a file under the "/" key is
// named by the mount that holds it (its own device number decides between the mount its text
// lies under and one that a link or bind mount leads to), so a separate disk under /home or
// /srv is not taken for the root's. A file under a network mount is never touched. The result
// is a key disk_kind understands.
std::string storage_key(const std::filesystem::path& path, const SystemRoots& roots = {});

// The storage kind behind the key: "//" keys are Network; otherwise the mount whose mount point
// is the longest component-wise prefix of the key decides (network file systems are Network,
// block devices Ssd or Hdd by their rotational flag; a device-mapper or RAID device by the
// disks under it, Hdd when any of them spins; disks of virtual machines and network block
// devices are Ssd whatever flag they report). When that cannot be told, "/" and drive
// letters "C:" are Ssd and every other key Unknown.
DiskKind disk_kind(std::string_view key, const SystemRoots& roots = {});

// disk_kind with the real roots, remembered per key for the life of the process. The cache lock
// is not held while the lookup runs, so two threads asking for a new key may both look it up.
DiskKind disk_kind_cached(std::string_view key);

// Files to read at once from storage of this kind: Ssd max(requested, 2), Hdd 2, Network and
// Unknown 3. The prepare job passes min(processor count, 8) as requested.
unsigned parallel_limit(DiskKind kind, unsigned requested);

}  // namespace media::volume
