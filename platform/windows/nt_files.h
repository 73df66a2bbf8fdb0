#pragma once
// Windows sources only: files and folders opened relative to an open folder's handle
// (NtCreateFile with a root directory), the way to act inside a folder whatever its path names
// later. The names they take are NT names: no device names, no dots or spaces dropped.
#include "platform/windows/wide_text.h"
// After <windows.h>, which wide_text.h brings in.
#include <winternl.h>

#include <optional>
#include <string>
#include <string_view>

// MinGW's winternl.h declares NtCreateFile but not this one; ntdll exports both.
extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE file, HANDLE event, PVOID apc_routine,
                                               PVOID apc_context, PIO_STATUS_BLOCK io_status,
                                               PVOID buffer, ULONG length,
                                               FILE_INFORMATION_CLASS info_class,
                                               BOOLEAN single_entry, PUNICODE_STRING file_name,
                                               BOOLEAN restart_scan);

namespace qorva::windows {

constexpr NTSTATUS NT_ACCESS_DENIED = static_cast<NTSTATUS>(0xC0000022L);
constexpr NTSTATUS NT_NOT_A_DIRECTORY = static_cast<NTSTATUS>(0xC0000103L);

constexpr ULONG SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr ACCESS_MASK LOOK = FILE_READ_ATTRIBUTES | SYNCHRONIZE;
constexpr ULONG NO_FOLLOW = FILE_OPEN_REPARSE_POINT;

// A name as one component of a folder: never a path, a stream ("x:s"), "." or "..".
std::optional<std::wstring> component(const std::string& name);

// Opens (or with FILE_CREATE makes) `name` relative to the open folder `root`; an empty name
// opens `root` again.
NTSTATUS open_relative(HANDLE root, std::wstring_view name, ACCESS_MASK access, ULONG options,
                       Handle& out, ULONG disposition = FILE_OPEN);

std::optional<DWORD> attributes_of(HANDLE h);

// What the folder's own listing says of one name, read through a handle of its own: a listing
// handle keeps the first name it was asked for. Some systems (Wine's view of a Unix tree)
// follow a link even when told not to, yet mark it in the listing; the listing decides then.
std::optional<DWORD> listed_attributes(HANDLE parent, const std::wstring& name);

// Deletes what the handle holds: the name goes at once where the system allows it (else a
// file that someone still holds open keeps its folder from going); elsewhere the classic
// delete on close.
bool dispose(HANDLE h);

}  // namespace qorva::windows
