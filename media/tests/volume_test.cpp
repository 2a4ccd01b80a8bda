#include "media/volume.hpp"

#include "scratch_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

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

    // A disk "name" with device number dev_id and the given rotational flag ("" for none), on
    // the bus folder given (a real controller, "pci0000:00/virtio1", "virtual", ...).
    void disk(const std::string& dev_id, const std::string& name, const std::string& flag,
              const std::string& bus = "pci0000:00", const std::string& vendor = "") const {
        const fs::path dir = roots.sys / "devices" / bus / "block" / name;
        fs::create_directories(dir / "queue");
        if (!flag.empty()) std::ofstream(dir / "queue" / "rotational") << flag << "\n";
        if (!vendor.empty()) {
            fs::create_directories(dir / "device");
            std::ofstream(dir / "device" / "vendor") << vendor << "\n";
        }
        fs::create_directories(roots.sys / "class" / "block");
        fs::create_directory_symlink("../../devices/" + bus + "/block/" + name, roots.sys / "dev" / "block" / dev_id);
        fs::create_directory_symlink("../../devices/" + bus + "/block/" + name, roots.sys / "class" / "block" / name);
    }
    // Disk "upper" on the virtual bus (device-mapper, RAID) lies on the disks named, each
    // given as (bus, name).
    void under(const std::string& upper, const std::vector<std::pair<std::string, std::string>>& lower) const {
        const fs::path slaves = roots.sys / "devices" / "virtual" / "block" / upper / "slaves";
        fs::create_directories(slaves);
        for (const auto& [bus, name] : lower)
            fs::create_directory_symlink("../../../../" + bus + "/block/" + name, slaves / name);
    }
    // A partition "part" of disk "name" (no queue folder of its own).
    void partition(const std::string& dev_id, const std::string& name, const std::string& part,
                   const std::string& bus = "pci0000:00") const {
        fs::create_directories(roots.sys / "devices" / bus / "block" / name / part);
        fs::create_directory_symlink("../../devices/" + bus + "/block/" + name + "/" + part,
                                     roots.sys / "dev" / "block" / dev_id);
    }

  private:
    scratch::ScratchDir root_{"quillet-volume"};

  public:
    media::volume::SystemRoots roots;
};

}  // namespace

TEST(volume_key, cases) {
    struct Case {
        const char* path;
        const char* key;
    };
    const Case cases[] = {
        {"/Volumes/Card/DCIM/C0001.MP4", "/Volumes/Card"},
        {"/Volumes/", "/Volumes/"},
        {"/Volumes", "/"},  // 8 bytes, no trailing slash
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
        "44 43 8:1 / /mnt/archive rw - ext4 /dev/sda1 rw\n"                 // mounted over: the last line wins
        "45 27 7:0 / /mnt/loop rw - ext4 /dev/loop0 rw\n"                   // no device entry
        "46 27 0:60 / /media/u/NO rw - tmpfs tmpfs rw\n"                    // a prefix by text, not by component
        "47 27 8:1 / /mnt/opt rw master:3 unbindable - xfs /dev/sda1 rw\n"  // several optional fields
        "garbage line\n");
    struct Case {
        const char* key;
        DiskKind kind;
    };
    const Case cases[] = {
        {"/", DiskKind::Ssd},                 // NVMe root through its partition
        {"/media/u/NO NAME", DiskKind::Hdd},  // FAT card on a rotational reader
        {"/mnt/share", DiskKind::Network},    // nfs4
        {"/media/u/smb", DiskKind::Network},  // cifs
        {"/mnt/archive", DiskKind::Hdd},
        {"/mnt/loop", DiskKind::Unknown},  // missing device entry, not the root
        {"/mnt/opt", DiskKind::Hdd},
        {"/media/u/NOT", DiskKind::Ssd},  // falls back to the root mount
        {"/media/x.wav", DiskKind::Ssd},
        {"//srv/share", DiskKind::Network},  // without looking anything up
        {"C:", DiskKind::Ssd},
        {"c:", DiskKind::Ssd},
    };
    for (const auto& c : cases) EXPECT_EQ(media::volume::disk_kind(c.key, sys.roots), c.kind) << c.key;
}

// Virtual machines' disks report rotational whatever backs them; device-mapper and RAID devices
// take the disks under them; btrfs mounts name their device only as the source.
TEST(volume_disk_kind, virtual_and_stacked_devices) {
    FakeSystem sys;
    sys.disk("254:0", "vda", "1", "pci0000:00/0000:00:02.0/virtio1");
    sys.disk("202:0", "xvda", "1", "vbd-51712");
    sys.disk("43:0", "nbd0", "1", "virtual");
    sys.disk("8:0", "sda", "1", "pci0000:00/host0", "QEMU    ");
    sys.disk("8:16", "sdb", "1", "pci0000:00/host1", "ATA     ");
    sys.disk("8:32", "sdc", "0", "pci0000:00/host2", "ATA     ");
    sys.partition("8:17", "sdb", "sdb1", "pci0000:00/host1");
    sys.disk("253:0", "dm-0", "0", "virtual");  // LVM over a spinning and a solid disk
    sys.under("dm-0", {{"pci0000:00/host1", "sdb"}, {"pci0000:00/host2", "sdc"}});
    sys.disk("253:1", "dm-1", "1", "virtual");  // LUKS over a solid disk, flag notwithstanding
    sys.under("dm-1", {{"pci0000:00/host2", "sdc"}});
    sys.disk("253:2", "dm-2", "0", "virtual");  // over a device the system does not list
    fs::create_directories(sys.roots.sys / "devices" / "virtual" / "block" / "dm-2" / "slaves" / "gone");
    sys.mountinfo(
        "1 0 254:0 / / rw - ext4 /dev/vda rw\n"
        "2 1 202:0 / /mnt/xen rw - ext4 /dev/xvda rw\n"
        "3 1 43:0 / /mnt/nbd rw - ext4 /dev/nbd0 rw\n"
        "4 1 8:0 / /mnt/qemu rw - ext4 /dev/sda rw\n"
        "5 1 8:17 / /mnt/spinning rw - ext4 /dev/sdb1 rw\n"
        "6 1 253:0 / /mnt/lvm rw - xfs /dev/mapper/vg-lv rw\n"
        "7 1 253:1 / /mnt/luks rw - ext4 /dev/mapper/crypt rw\n"
        "8 1 0:40 / /mnt/btrfs rw - btrfs /dev/sdc rw\n"
        "9 1 0:41 / /mnt/btrfs-hdd rw - btrfs /dev/sdb rw\n"
        "10 1 253:2 / /mnt/gone rw - ext4 /dev/dm-2 rw\n");
    struct Case {
        const char* key;
        DiskKind kind;
    };
    const Case cases[] = {
        {"/", DiskKind::Ssd},  // virtio
        {"/mnt/xen", DiskKind::Ssd},
        {"/mnt/nbd", DiskKind::Ssd},
        {"/mnt/qemu", DiskKind::Ssd},      // an emulated SCSI disk
        {"/mnt/spinning", DiskKind::Hdd},  // a real spinning disk keeps its limit
        {"/mnt/lvm", DiskKind::Hdd},
        {"/mnt/luks", DiskKind::Ssd},
        {"/mnt/btrfs", DiskKind::Ssd},
        {"/mnt/btrfs-hdd", DiskKind::Hdd},
        {"/mnt/gone", DiskKind::Unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(media::volume::disk_kind(c.key, sys.roots), c.kind) << c.key;
}

// Files under the "/" key are grouped by the mount that holds them: by their text, or by their
// own device number when a link leads elsewhere; network mounts by text alone.
TEST(volume_storage_key, the_mount_that_holds_the_file) {
    FakeSystem sys;
    const scratch::ScratchDir dir{"quillet-storage-key"};
    const fs::path file = dir.path() / "a.wav";
    std::ofstream(file) << "x";
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    const std::string real_dev = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    // The real file's text lies under "/" of the fake table, its device is that of /data.
    sys.mountinfo(
        "1 0 9:99 / / rw - ext4 /dev/sda1 rw\n"
        "2 1 9:98 / /home rw - ext4 /dev/sdb1 rw\n"
        "3 1 " +
        real_dev +
        " / /data rw - ext4 /dev/sdc1 rw\n"
        "4 1 0:50 / /srv/nfs rw - nfs4 srv:/export rw\n");
    using media::volume::storage_key;
    EXPECT_EQ(storage_key("/home/u/footage/a.mov", sys.roots), "/home");
    EXPECT_EQ(storage_key("/home2/a.mov", sys.roots), "/");
    EXPECT_EQ(storage_key("/srv/nfs/a.mov", sys.roots), "/srv/nfs");
    EXPECT_EQ(storage_key(file, sys.roots), "/data");
    EXPECT_EQ(storage_key("/media/u/disk/a.mov", sys.roots), "/media/u/disk");  // keys other than "/" stay
    EXPECT_EQ(storage_key("//srv/share/a.mov", sys.roots), "//srv/share");
    // Without a mount table the volume key stands.
    const media::volume::SystemRoots none{dir.path() / "none", dir.path() / "none"};
    EXPECT_EQ(storage_key("/home/u/a.mov", none), "/");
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
