#pragma once
// Windows sources only: files and folders reached relative to an open folder's handle
// (NtCreateFile with a root directory), which no path length limits and no Win32 path rule
// (trailing dots and spaces, reserved device names) changes; and paths of any length.
#include "platform/windows/wide_text.h"
// After <windows.h>, which wide_text.h brings in.
#include <winternl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/folder.h"

namespace qorva::windows {

constexpr ULONG SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr ACCESS_MASK LOOK = FILE_READ_ATTRIBUTES | SYNCHRONIZE;
constexpr ACCESS_MASK LIST = FILE_LIST_DIRECTORY | LOOK;
// Backup intent lets an administrator's backup right open what a folder's ACL would refuse.
constexpr ULONG BASE_OPTIONS = FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT;
constexpr ULONG NO_FOLLOW = FILE_OPEN_REPARSE_POINT;

constexpr NTSTATUS NT_ACCESS_DENIED = static_cast<NTSTATUS>(0xC0000022L);
constexpr NTSTATUS NT_NOT_A_DIRECTORY = static_cast<NTSTATUS>(0xC0000103L);
constexpr NTSTATUS NT_FILE_IS_A_DIRECTORY = static_cast<NTSTATUS>(0xC00000BAL);

inline HANDLE handle_of(const Folder& folder) {
  return reinterpret_cast<HANDLE>(folder.native());
}

// A name as one component of a folder: never a path, a stream ("x:s"), "." or "..".
std::optional<std::wstring> entry_name(const std::string& name);

// The form of a path the system takes at any length: a path too long for the Win32 rules
// becomes a "\\?\" path (full, and "\\?\UNC\" for a share); a shorter one stays as it is.
std::wstring system_path(const std::wstring& path);

// Opens a path (links followed) for `access`, folders too; empty on failure (last error set).
Handle open_path(const std::string& path, DWORD access);

// Opens `name` relative to the open folder `root`; an empty name opens `root` again. With
// FILE_CREATE as `disposition` it makes the entry instead (a folder with FILE_DIRECTORY_FILE).
NTSTATUS open_relative(HANDLE root, std::wstring_view name, ACCESS_MASK access, ULONG options,
                       Handle& out, ULONG disposition = FILE_OPEN);

std::optional<DWORD> attributes_of(HANDLE h);
std::optional<FILE_STANDARD_INFO> standard_of(HANDLE h);

inline bool is_reparse(DWORD attributes) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}
inline bool is_plain_folder(DWORD attributes) {
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !is_reparse(attributes);
}

// One entry as its folder's listing gives it.
struct WideEntry {
  std::wstring name;
  DWORD attributes = 0;
  DWORD reparse_tag = 0;  // for a reparse point; 0 where the listing gives none
  uint64_t size = 0;
  std::wstring short_name;  // the 8.3 alias the file system keeps, if any
};

// The folder's entries without "." and ".."; absent when it cannot be read.
std::optional<std::vector<WideEntry>> list_wide(HANDLE dir);

// What the folder's own listing says of one name, read through a handle of its own: a listing
// handle keeps the first name it was asked for. Some systems (Wine's view of a Unix tree)
// follow a link even when told not to, yet mark it in the listing; the listing decides then.
std::optional<WideEntry> listed_entry(HANDLE parent, const std::wstring& name);

// A plain subfolder opened without following anything; false when it is none (any more).
bool open_folder_below(HANDLE parent, const std::wstring& name, ACCESS_MASK access, Handle& out);

// Deletes what the handle holds: the name goes at once where the system allows it (else a
// file that someone still holds open keeps its folder from going); elsewhere the classic
// delete on close.
bool dispose(HANDLE h);

}  // namespace qorva::windows
