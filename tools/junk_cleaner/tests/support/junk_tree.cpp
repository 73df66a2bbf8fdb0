#include "tools/junk_cleaner/tests/support/junk_tree.h"

#include "common/fs_path.h"

#ifdef _WIN32
#include <windows.h>
#include <winioctl.h>

#include <chrono>
#include <cstring>
#endif

namespace qorva::tools::testing {

namespace {

#ifdef _WIN32

using ::qorva::testing::under_wine;

bool is_reparse_point(const fs::path& p) {
  const DWORD a = ::GetFileAttributesW(p.c_str());
  // INVALID_FILE_ATTRIBUTES has every bit set, so without the first test a missing path would pass
  // as a reparse point.
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT);
}

std::string unix_path(const fs::path& p) {
  return ::qorva::testing::wine_unix_path(path_text(p));
}

Link unix_link(const fs::path& at, const fs::path& target, std::vector<fs::path>& made) {
  const std::string from = unix_path(target), to = unix_path(at);
  if (from.empty() || to.empty()) return Link::none;
  if (!::qorva::testing::run_unix_command("/bin/ln -s -- \"" + from + "\" \"" + to + "\""))
    return Link::none;
  if (!::qorva::testing::eventually([&] { return is_reparse_point(at); }, std::chrono::seconds(5)))
    return Link::none;
  made.push_back(at);
  return Link::unix_under_wine;
}

// A mount point reparse point: the record of FSCTL_SET_REPARSE_POINT for a junction.
bool make_junction(const fs::path& at, const fs::path& target) {
  if (!::CreateDirectoryW(at.c_str(), nullptr)) return false;
  // A folder can only be opened with the backup flag; the other flag makes the handle mean the
  // folder itself and not what a reparse point there leads to.
  HANDLE h = ::CreateFileW(at.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    ::RemoveDirectoryW(at.c_str());
    return false;
  }
  const std::wstring substitute = L"\\??\\" + fs::absolute(target).wstring();
  const std::wstring print = fs::absolute(target).wstring();
  const WORD sub_bytes = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
  const WORD print_bytes = static_cast<WORD>(print.size() * sizeof(wchar_t));
  // Tag, data length, reserved; then four offsets/lengths and both names, each NUL-ended.
  std::vector<unsigned char> record(8 + 8 + sub_bytes + 2 + print_bytes + 2, 0);
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  // The length leaves out the 8-byte header. For the target C:\t the names take 16 and 8 bytes,
  // the record 16 + 16 + 2 + 8 + 2 = 44, and this field holds 36.
  const WORD data_bytes = static_cast<WORD>(record.size() - 8);
  // Offsets count from the start of the names, at byte 16 of the record; with the names above, the
  // print name starts at 18.
  const WORD fields[4] = {0, sub_bytes, static_cast<WORD>(sub_bytes + 2), print_bytes};
  std::memcpy(record.data(), &tag, 4);
  std::memcpy(record.data() + 4, &data_bytes, 2);
  std::memcpy(record.data() + 8, fields, 8);
  std::memcpy(record.data() + 16, substitute.data(), sub_bytes);
  std::memcpy(record.data() + 16 + sub_bytes + 2, print.data(), print_bytes);
  DWORD got = 0;
  const BOOL ok = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, record.data(),
                                    static_cast<DWORD>(record.size()), nullptr, 0, &got, nullptr);
  ::CloseHandle(h);
  // The handle was opened without sharing, so it must be closed before the half-made folder can be
  // removed.
  if (!ok) ::RemoveDirectoryW(at.c_str());
  return ok;
}

#endif

}  // namespace

#ifdef _WIN32

JunkTree::~JunkTree() {
  for (auto it = unix_links_.rbegin(); it != unix_links_.rend(); ++it) {
    ::qorva::testing::remove_link(path_text(*it));
  }
}

Link JunkTree::link(const std::string& rel, const fs::path& target) {
  const fs::path at = this->at(rel);
  fs::create_directories(at.parent_path());
  std::error_code ec;
  const bool to_folder = fs::is_directory(target, ec);
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (to_folder) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  if (::CreateSymbolicLinkW(at.c_str(), target.c_str(), flags) && is_reparse_point(at)) {
    return Link::own;
  }
  if (under_wine() && to_folder) return unix_link(at, target, unix_links_);
  return Link::none;
}

Link JunkTree::junction(const std::string& rel, const fs::path& target) {
  const fs::path at = this->at(rel);
  fs::create_directories(at.parent_path());
  if (make_junction(at, target) && is_reparse_point(at)) return Link::own;
  if (under_wine()) return unix_link(at, target, unix_links_);
  return Link::none;
}

bool JunkTree::has(const std::string& rel) const {
  // Asks about the path itself, so a link whose target is missing still counts as present.
  return ::GetFileAttributesW(at(rel).c_str()) != INVALID_FILE_ATTRIBUTES;
}

#else

JunkTree::~JunkTree() = default;

Link JunkTree::link(const std::string& rel, const fs::path& target) {
  fs::create_directories(at(rel).parent_path());
  fs::create_symlink(target, at(rel));
  return Link::own;
}

Link JunkTree::junction(const std::string& rel, const fs::path& target) {
  return link(rel, target);
}

bool JunkTree::has(const std::string& rel) const {
  std::error_code ec;
  // An error other than a missing path gives another type and so reads as present.
  return fs::symlink_status(at(rel), ec).type() != fs::file_type::not_found;
}

#endif

}  // namespace qorva::tools::testing
