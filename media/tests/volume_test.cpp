#include "media/volume.hpp"

#include "scratch_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using media::volume::DiskKind;

namespace {

// A fake /proc and /sys: a mountinfo file and block devices with rotational flags, laid out as
// the kernel does (dev/block/M:m links into devices/, partitions inside their disk's folder).
class FakeSystem {
public:
    FakeSystem() {
        roots.proc = root_ / "proc";
        roots.sys = root_ / "sys";
        fs::create_directories(roots.proc / "self");
        fs::create_directories(roots.sys / "dev" / "block");
    }

    void mountinfo(const std::string& text) const { std::ofstream(roots.proc / "self" / "mountinfo") << text; }

    // A disk "name" with device number dev_id and the given rotational flag ("" for none).
    void disk(const std::string& dev_id, const std::string& name, const std::string& flag) const {
        const fs::path dir = roots.sys / "devices" / "pci0000:00" / "block" / name;
        fs::create_directories(dir / "queue");
        if (!flag.empty()) std::ofstream(dir / "queue" / "rotational") << flag << "\n";
        fs::create_directory_symlink("../../devices/pci0000:00/block/" + name, roots.sys / "dev" / "block" / dev_id);
    }
    // A partition "part" of disk "name" (no queue folder of its own).
    void partition(const std::string& dev_id, const std::string& name, const std::string& part) const {
        fs::create_directories(roots.sys / "devices" / "pci0000:00" / "block" / name / part);
        fs::create_directory_symlink("../../devices/pci0000:00/block/" + name + "/" + part,
                                     roots.sys / "dev" / "block" / dev_id);
    }

private:
    scratch::ScratchDir root_{"quillet-volume"};

public:
    media::volume::SystemRoots roots;
};

}  // namespace

TEST(volume_key, cases) {
    struct Case { const char* path; const char* key; };
    const Case cases[] = {
        {"/Volumes/Card/DCIM/C0001.MP4", "/Volumes/Card"},
        {"/Volumes/", "/Volumes/"},
        {"/Volumes", "/"},                        // 8 bytes, no trailing slash
        {"/Users/me/a.mov", "/"},
        {"\\\\srv\\share\\x.wav", "//srv/share"},  // backslashes count as slashes
        {"//srv", "//srv/"},
        {"//srv/share", "//srv/share"},
        {"c:/x", "C:"},
        {"d:\\clips\\a.mov", "D:"},
        {"/mnt/", "/mnt/"},
        {"/mnt/data/a.wav", "/mnt/data"},
        {"/media/x.wav", "/media/x.wav"},
        {"/media/u/disk/a.mov", "/media/u/disk"},
        {"/media/", "/media/"},
        {"/media/u/", "/media/u/"},
        {"/run/media/u/d/f.mov", "/run/media/u/d"},
        {"/media/u/NO NAME/DCIM/a.mp4", "/media/u/NO NAME"},
        {"/", "/"},
        {"", "/"},
        {"a", "/"},
        {"relative/a.mov", "/"},
        {"/media/\xFF/d/a.mov", "/media/\xEF\xBF\xBD/d"},  // invalid UTF-8 replaced
    };
    for (const auto& c : cases) EXPECT_EQ(media::volume::volume_key(c.path), c.key) << c.path;
}

TEST(volume_disk_kind, from_fake_mount_table_and_devices) {
    FakeSystem sys;
    sys.disk("259:0", "nvme0n1", "0");
    sys.partition("259:1", "nvme0n1", "nvme0n1p1");
    sys.disk("8:0", "sda", "1");
    sys.partition("8:1", "sda", "sda1");
    sys.disk("8:16", "sdb", "0");
    sys.partition("8:17", "sdb", "sdb1");
    sys.mountinfo(
        "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
        "27 1 259:1 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p1 rw\n"
        "40 27 8:1 / /media/u/NO\\040NAME rw,nosuid shared:50 - vfat /dev/sda1 rw,uid=1000\n"
        "41 27 0:50 / /mnt/share rw - nfs4 srv:/export rw\n"
        "42 27 0:51 / /media/u/smb rw - cifs //srv/x rw\n"
        "43 27 8:17 / /mnt/archive rw - ext4 /dev/sdb1 rw\n"
        "44 43 8:1 / /mnt/archive rw - ext4 /dev/sda1 rw\n"  // mounted over: the last line wins
        "45 27 7:0 / /mnt/loop rw - ext4 /dev/loop0 rw\n"     // no device entry
        "46 27 0:60 / /media/u/NO rw - tmpfs tmpfs rw\n"      // a prefix by text, not by component
        "47 27 8:1 / /mnt/opt rw master:3 unbindable - xfs /dev/sda1 rw\n"  // several optional fields
        "garbage line\n");
    struct Case { const char* key; DiskKind kind; };
    const Case cases[] = {
        {"/", DiskKind::Ssd},                    // NVMe root through its partition
        {"/media/u/NO NAME", DiskKind::Hdd},     // FAT card on a rotational reader
        {"/mnt/share", DiskKind::Network},       // nfs4
        {"/media/u/smb", DiskKind::Network},     // cifs
        {"/mnt/archive", DiskKind::Hdd},
        {"/mnt/loop", DiskKind::Unknown},        // missing device entry, not the root
        {"/mnt/opt", DiskKind::Hdd},
        {"/media/u/NOT", DiskKind::Ssd},         // falls back to the root mount
        {"/media/x.wav", DiskKind::Ssd},
        {"//srv/share", DiskKind::Network},      // without looking anything up
        {"C:", DiskKind::Ssd},
        {"c:", DiskKind::Ssd},
    };
    for (const auto& c : cases) EXPECT_EQ(media::volume::disk_kind(c.key, sys.roots), c.kind) << c.key;
}

TEST(volume_disk_kind, falls_back_when_the_system_cannot_tell) {
    FakeSystem sys;
    // No mountinfo at all.
    EXPECT_EQ(media::volume::disk_kind("/", sys.roots), DiskKind::Ssd);
    EXPECT_EQ(media::volume::disk_kind("c:", sys.roots), DiskKind::Ssd);
    EXPECT_EQ(media::volume::disk_kind("/Volumes/X", sys.roots), DiskKind::Unknown);
    EXPECT_EQ(media::volume::disk_kind("//srv/", sys.roots), DiskKind::Network);
    // A root on an anonymous device (overlay, btrfs) and a flag file with an unexpected value.
    sys.disk("8:0", "sda", "yes");
    sys.mountinfo("1 0 0:30 / / rw - overlay overlay rw\n2 1 8:0 / /mnt/odd rw - ext4 /dev/sda rw\n");
    EXPECT_EQ(media::volume::disk_kind("/", sys.roots), DiskKind::Ssd);
    EXPECT_EQ(media::volume::disk_kind("/mnt/odd", sys.roots), DiskKind::Unknown);
}

TEST(volume_disk_kind, cached_answers_stay) {
    EXPECT_EQ(media::volume::disk_kind_cached("//cache-test/share"), DiskKind::Network);
    EXPECT_EQ(media::volume::disk_kind_cached("//cache-test/share"), DiskKind::Network);
    // The real system answers something, the same each time.
    const DiskKind root = media::volume::disk_kind_cached("/");
    EXPECT_EQ(media::volume::disk_kind_cached("/"), root);
}

TEST(volume_disk_kind, cached_parallel_callers_agree) {
    std::vector<DiskKind> seen(8, DiskKind::Unknown);
    {
        std::vector<std::jthread> threads;
        for (size_t i = 0; i < seen.size(); ++i)
            threads.emplace_back([&seen, i] {
                seen[i] = media::volume::disk_kind_cached(i % 2 ? "//parallel/x" : "/mnt/parallel-test");
            });
    }
    for (size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(seen[i], i % 2 ? DiskKind::Network : media::volume::disk_kind("/mnt/parallel-test"));
}

TEST(volume_parallel_limit, table) {
    using media::volume::parallel_limit;
    EXPECT_EQ(parallel_limit(DiskKind::Ssd, 1), 2u);
    EXPECT_EQ(parallel_limit(DiskKind::Ssd, 0), 2u);
    EXPECT_EQ(parallel_limit(DiskKind::Ssd, 8), 8u);
    EXPECT_EQ(parallel_limit(DiskKind::Hdd, 8), 2u);
    EXPECT_EQ(parallel_limit(DiskKind::Network, 8), 3u);
    EXPECT_EQ(parallel_limit(DiskKind::Unknown, 1), 3u);
}

TEST(volume_kind_name, printed_names) {
    EXPECT_EQ(media::volume::kind_name(DiskKind::Ssd), "Ssd");
    EXPECT_EQ(media::volume::kind_name(DiskKind::Hdd), "Hdd");
    EXPECT_EQ(media::volume::kind_name(DiskKind::Network), "Network");
    EXPECT_EQ(media::volume::kind_name(DiskKind::Unknown), "Unknown");
}
