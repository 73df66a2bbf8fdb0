/*
 * Checks the reading of mounted file systems, of a disk's removable mark and of memory figures,
 * mostly from literal text and made-up folders. The mount table parser takes the removable check
 * as a function and hands it the /sys root, so one test passes a stub and another the real lookup
 * over the tree that the fixture builds. Further tests read the running machine, where only loose
 * facts can be expected, and a table put in its place through QORVA_MOUNTINFO.
 */
#include "platform/system_info.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "testing/test_support.h"

namespace qorva {
namespace {

namespace fs = std::filesystem;

// Stands in for the /sys lookup: 8:17 alone counts as removable, and the /sys root is ignored.
bool removable_8_17(std::string_view dev_id, std::string_view) {
  return dev_id == "8:17";
}

TEST(SystemInfoTest, MountTableGivesMountPointsOptionsAndTheRemovableMark) {
  // Five lines give three partitions: the one that is no mount is dropped and the two on /tmp
  // become one. The lines hold none, one or two optional fields before the lone dash, so type and
  // device must be found from the dash, not by a fixed position.
  const std::string text =
      "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw,errors=remount-ro\n"
      "35 22 0:30 / /tmp rw,nosuid,nodev - tmpfs tmpfs rw,size=100k\n"
      "40 22 8:17 / /media/usb\\040stick rw,nosuid shared:9 master:2 - vfat /dev/sdb1 rw\n"
      "this line is no mount\n"
      "41 22 0:31 / /tmp ro - tmpfs other rw\n";
  const auto parts = parse_mountinfo(text, removable_8_17, "/sys");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].mount_point, "/");
  EXPECT_EQ(parts[0].device, "/dev/sda2");
  EXPECT_EQ(parts[0].fstype, "ext4");
  // The options are the mount's own, from before the dash; errors=remount-ro, which stands after
  // the device, is left out.
  EXPECT_EQ(parts[0].opts, "rw,relatime");
  // A later mount over the same point hides the earlier one.
  EXPECT_EQ(parts[1].mount_point, "/tmp");
  EXPECT_EQ(parts[1].opts, "ro");
  EXPECT_EQ(parts[1].device, "other");
  // The table writes a space as the octal escape \040, which the parser must decode.
  EXPECT_EQ(parts[2].mount_point, "/media/usb stick");
  EXPECT_EQ(parts[2].opts, "rw,nosuid,removable");
  EXPECT_EQ(parts[2].fstype, "vfat");
}

#ifndef _WIN32
// A /sys of literal files: removable disks are told by the disk, not the partition.
class SysTree : public ::testing::Test {
 protected:
  // Only the disks' folders hold a removable file; a partition's folder holds a partition file.
  // For 8:17 the lookup must therefore get from sdb1 up to sdb.
  void SetUp() override {
    const fs::path block = root_ / "devices/pci0/block";
    disk(block / "sda", "0\n");
    disk(block / "sdb", "1\n");
    fs::create_directories(block / "sdb/sdb1");
    std::ofstream(block / "sdb/sdb1/partition") << "1\n";
    fs::create_directories(block / "sda/sda1");
    std::ofstream(block / "sda/sda1/partition") << "1\n";
    fs::create_directories(root_ / "dev/block");
    // The targets are relative to dev/block, so two steps up lead to the root of the made-up tree.
    fs::create_directory_symlink("../../devices/pci0/block/sda", root_ / "dev/block/8:0");
    fs::create_directory_symlink("../../devices/pci0/block/sda/sda1", root_ / "dev/block/8:1");
    fs::create_directory_symlink("../../devices/pci0/block/sdb", root_ / "dev/block/8:16");
    fs::create_directory_symlink("../../devices/pci0/block/sdb/sdb1", root_ / "dev/block/8:17");
  }
  static void disk(const fs::path& p, const char* removable) {
    fs::create_directories(p);
    std::ofstream(p / "removable") << removable;
  }
  // Must stay declared before root_, which is initialised from it.
  testing::TempFolder folder_{"qorva_sys"};
  fs::path root_ = folder_.path();
};

TEST_F(SysTree, RemovableFollowsAPartitionToItsDisk) {
  const std::string sys = root_.string();
  EXPECT_FALSE(block_device_removable("8:0", sys));
  EXPECT_FALSE(block_device_removable("8:1", sys));
  EXPECT_TRUE(block_device_removable("8:16", sys));
  EXPECT_TRUE(block_device_removable("8:17", sys));
  EXPECT_FALSE(block_device_removable("0:30", sys));  // no block device behind it
  const auto parts = parse_mountinfo(
      "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n2 1 8:17 / /mnt/usb rw - vfat /dev/sdb1 rw\n",
      block_device_removable, sys);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].opts, "rw");
  EXPECT_EQ(parts[1].opts, "rw,removable");
}

#endif

TEST(SystemInfoTest, TheMachinesOwnTablesRead) {
  const auto parts = disk_partitions();
#ifdef _WIN32
  // Wine has C: (its prefix) and Z: (the Linux tree), both fixed.
  EXPECT_TRUE(std::any_of(parts.begin(), parts.end(), [](const Partition& p) {
    return p.mount_point == "C:\\" && p.device == "C:\\" && p.opts.ends_with(",fixed") &&
           !p.fstype.empty();
  }));
#else
  EXPECT_TRUE(std::any_of(parts.begin(), parts.end(),
                          [](const Partition& p) { return p.mount_point == "/"; }));
#endif
  const auto m = memory_figures();
  ASSERT_TRUE(m);
  EXPECT_GT(m->total, 0u);
  EXPECT_EQ(m->used + m->available, m->total);
  EXPECT_GE(m->percent, 0.0);
  EXPECT_LE(m->percent, 100.0);
}

TEST(SystemInfoTest, AMountTableNamedInTheEnvironmentTakesThePlaceOfTheMachines) {
  testing::TempFolder folder("qorva_sys");
  const std::string table = testing::write_file(
      folder / "mountinfo", "1 0 0:0 / /srv/test\\040disk rw - ext4 /dev/fake rw\n");
  testing::ScopedEnv env("QORVA_MOUNTINFO", table);
  const auto parts = disk_partitions();
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].mount_point, "/srv/test disk");
  EXPECT_EQ(parts[0].opts, "rw");
  // A named table that can't be read is an error; the machine's own table is not used instead.
  env.set("QORVA_MOUNTINFO", folder / "missing");
  EXPECT_THROW(disk_partitions(), std::runtime_error);
}

TEST(SystemInfoTest, MeminfoGivesUsedAsTotalLessAvailable) {
  const auto m = parse_meminfo(
      "MemTotal:       16777216 kB\nMemFree:         1000 kB\nMemAvailable:    4194304 kB\n");
  ASSERT_TRUE(m);
  // 16777216 kB times 1024 is 17179869184 bytes; less the 4294967296 available, 12884901888 are
  // used, which is 75 percent. MemFree plays no part.
  EXPECT_EQ(m->total, 17179869184u);
  EXPECT_EQ(m->available, 4294967296u);
  EXPECT_EQ(m->used, 12884901888u);
  EXPECT_DOUBLE_EQ(m->percent, 75.0);

  // Besides absent or unreadable figures, more available than total is refused, as the unsigned
  // difference would wrap, and so is a total of zero, which would be the divisor of the
  // percentage.
  for (const char* bad :
       {"", "MemTotal: 100 kB\n", "MemAvailable: 10 kB\n", "MemTotal: x kB\nMemAvailable: 1 kB\n",
        "MemTotal: 10 kB\nMemAvailable: 20 kB\n", "MemTotal: 0 kB\nMemAvailable: 0 kB\n"}) {
    EXPECT_FALSE(parse_meminfo(bad)) << bad;
  }
}

}  // namespace
}  // namespace qorva
