#pragma once
// Mounted partitions and whole-system physical memory figures. The Linux backend reads
// /proc/self/mountinfo, /sys and /proc/meminfo; the parsers are apart so tests feed them text.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qorva {

struct Partition {
  std::string device;       // what is mounted ("/dev/sda1", "tmpfs")
  std::string mount_point;  // where
  std::string fstype;
  std::string opts;  // mount options; ",removable" appended when the disk is removable
};

struct MemoryFigures {
  uint64_t total = 0;      // physical memory, bytes
  uint64_t available = 0;  // bytes
  uint64_t used = 0;       // total - available, bytes
  double percent = 0.0;    // used / total, in percent
};

// The mounted file systems, one per mount point (the last mount over a point wins).
// Safety seam: QORVA_MOUNTINFO names a mount table in the same form to read instead, so that
// a test running a cleaner whole gives it partitions inside its own tree. Throws std::runtime_error
// when the mount table cannot be read.
std::vector<Partition> disk_partitions();
// The same from a mount table's text, with the removable test given for "major:minor".
std::vector<Partition> parse_mountinfo(std::string_view text,
                                       bool (*is_removable)(std::string_view dev_id,
                                                            std::string_view sys_root),
                                       std::string_view sys_root = "/sys");
// Whether the block device "major:minor" (or the disk that holds the partition) is removable,
// looked up under sys_root ("/sys"). False when unknown.
bool block_device_removable(std::string_view dev_id, std::string_view sys_root);

// Absent when the figures cannot be read.
std::optional<MemoryFigures> memory_figures();
std::optional<MemoryFigures> parse_meminfo(std::string_view text);

}  // namespace qorva
