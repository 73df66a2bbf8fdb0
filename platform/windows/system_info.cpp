// Partitions are the drive letters whose volumes answer; memory figures come from
// GlobalMemoryStatusEx.
#include "platform/system_info.h"

#include <windows.h>

#include <cstdlib>

#include "platform/windows/wide_text.h"

namespace qorva {

namespace {

// A null result tells disk_partitions to skip the drive.
const char* drive_kind(UINT type) {
  switch (type) {
    case DRIVE_FIXED:
      return "fixed";
    case DRIVE_REMOVABLE:
      return "removable";
    case DRIVE_CDROM:
      return "cdrom";
    case DRIVE_REMOTE:
      return "remote";
    case DRIVE_RAMDISK:
      return "ramdisk";
    default:
      return nullptr;  // no root folder, or unknown
  }
}

}  // namespace

std::vector<Partition> disk_partitions() {
  // When this variable is set and not empty, the partitions come from the named mount table
  // instead of the drives. An unreadable table throws rather than falling back to them.
  if (const char* table = std::getenv("QORVA_MOUNTINFO"); table && *table) {
    const auto text = read_system_text(table);
    if (!text) throw std::runtime_error(std::string("cannot read ") + table);
    return parse_mountinfo(*text, nullptr);
  }
  wchar_t drives[512];
  const DWORD n = ::GetLogicalDriveStringsW(512, drives);
  // If the buffer is too small, the call returns the size it needs, so a count above 512 means the
  // list was not delivered.
  if (n == 0 || n > 512) windows::throw_last_error("cannot list the drives");
  std::vector<Partition> out;
  // The list is a run of terminated strings closed by an empty one; the extra 1 steps over each
  // terminator, from "C:\" to "D:\".
  for (const wchar_t* root = drives; *root; root += std::wcslen(root) + 1) {
    const char* kind = drive_kind(::GetDriveTypeW(root));
    if (!kind) continue;
    wchar_t fs_name[MAX_PATH + 1] = {};
    DWORD flags = 0;
    // A drive with no medium in it (an empty card reader) has no volume to clean.
    if (!::GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, &flags, fs_name,
                                 MAX_PATH + 1)) {
      continue;
    }
    Partition p;
    p.device = windows::narrow(root);
    p.mount_point = p.device;
    p.fstype = windows::narrow(fs_name);
    // Gives, for example, "rw,fixed" or "ro,cdrom".
    p.opts = std::string(flags & FILE_READ_ONLY_VOLUME ? "ro," : "rw,") + kind;
    out.push_back(std::move(p));
  }
  return out;
}

std::optional<MemoryFigures> memory_figures() {
  MEMORYSTATUSEX status{};
  // Windows requires the structure's size here and fails the call without it.
  status.dwLength = sizeof status;
  // These checks keep the unsigned subtraction below from wrapping and the division from meeting
  // zero.
  if (!::GlobalMemoryStatusEx(&status) || status.ullTotalPhys == 0 ||
      status.ullAvailPhys > status.ullTotalPhys) {
    return std::nullopt;
  }
  MemoryFigures m;
  m.total = status.ullTotalPhys;
  m.available = status.ullAvailPhys;
  m.used = m.total - m.available;
  // With 16 GB in total and 4 GB available, 12 GB are used, which gives 75.0.
  m.percent = static_cast<double>(m.used) * 100.0 / static_cast<double>(m.total);
  return m;
}

std::optional<CleaningUser> cleaning_user() {
  return std::nullopt;
}

}  // namespace qorva
