#pragma once
// Mounted partitions and whole-system physical memory figures. The Linux backend reads
// /proc/self/mountinfo, /sys and /proc/meminfo; the parsers are apart so tests feed them text.
// The Windows backend lists the drive letters (GetLogicalDriveStringsW, GetDriveTypeW) and asks
// GlobalMemoryStatusEx.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qorva {

struct Partition {
  std::string device;       // what is mounted ("/dev/sda1", "tmpfs"; "C:\" on Windows)
  std::string mount_point;  // where ("C:\" on Windows)
  std::string fstype;       // "NTFS" on Windows; empty when the volume cannot tell
  // Mount options; ",removable" appended when the disk is removable. On Windows "rw" or "ro",
  // then ",fixed", ",removable", ",cdrom", ",remote" or ",ramdisk".
  std::string opts;
};

struct MemoryFigures {
  uint64_t total = 0;      // physical memory, bytes
  uint64_t available = 0;  // bytes
  uint64_t used = 0;       // total - available, bytes
  double percent = 0.0;    // used / total, in percent
};

// The mounted file systems, one per mount point (the last mount over a point wins); on
// Windows every drive letter whose volume answers.
// Safety seam, on both systems: QORVA_MOUNTINFO names a mount table in Linux's mountinfo form to
// read instead, so that a test running a cleaner whole gives it partitions inside its own tree
// (on Windows nothing there is removable). Throws std::runtime_error when the mount table (or
// the drive list) cannot be read.
std::vector<Partition> disk_partitions();
// A whole small text file (a mount table, /proc/meminfo); absent when it cannot be read.
std::optional<std::string> read_system_text(const std::string& path);
// The same from a mount table's text, with the removable test given for "major:minor".
std::vector<Partition> parse_mountinfo(std::string_view text,
                                       bool (*is_removable)(std::string_view dev_id,
                                                            std::string_view sys_root),
                                       std::string_view sys_root = "/sys");
// Whether a Linux file system type holds no files of its own (proc, sysfs, cgroup...): what a
// full scan never enters.
bool is_pseudo_file_system(std::string_view fstype);
#ifndef _WIN32
// Whether the block device "major:minor" (or the disk that holds the partition) is removable,
// looked up under sys_root ("/sys"). False when unknown.
bool block_device_removable(std::string_view dev_id, std::string_view sys_root);
#endif

// The user whose own places a cleaner empties, and where they are: in a copy that pkexec
// elevated, the user who asked (PKEXEC_UID), whose home the password database gives (pkexec
// leaves none of the user's variables); else the process's own user, with XDG_CACHE_HOME and
// XDG_DATA_HOME when they are absolute paths (else HOME/.cache and HOME/.local/share) and
// TMPDIR. A place that cannot be told is empty. Absent on Windows, whose places are others.
struct CleaningUser {
  uint32_t uid = 0;
  std::string cache_home;
  std::string data_home;
  std::string temp_dir;
};
std::optional<CleaningUser> cleaning_user();

// Absent when the figures cannot be read.
std::optional<MemoryFigures> memory_figures();
std::optional<MemoryFigures> parse_meminfo(std::string_view text);

}  // namespace qorva
