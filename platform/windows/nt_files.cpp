#include "platform/windows/nt_files.h"

#include <system_error>
#include <vector>

namespace qorva::windows {
namespace {

// Backup intent lets an administrator's backup right open what a folder's ACL would refuse.
constexpr ULONG BASE_OPTIONS = FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT;

// FileDispositionInfoEx: Windows 10 1709 and later; MinGW declares it only for newer targets.
constexpr auto DISPOSITION_EX = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

}  // namespace

std::optional<std::wstring> component(const std::string& name) {
  std::wstring wide;
  try {
    wide = widen(name);
  } catch (const std::system_error&) {
    return std::nullopt;  // no file can carry a name that is not UTF-8 here
  }
  if (wide.empty() || wide == L"." || wide == L".." ||
      wide.find_first_of(L"\\/:") != std::wstring::npos || wide.size() > 32767) {
    return std::nullopt;
  }
  return wide;
}

NTSTATUS open_relative(HANDLE root, std::wstring_view name, ACCESS_MASK access, ULONG options,
                       Handle& out, ULONG disposition) {
  UNICODE_STRING text{};
  text.Buffer = const_cast<PWSTR>(name.data());
  text.Length = text.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES attributes{};
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, root, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE handle = nullptr;
  const NTSTATUS status =
      ::NtCreateFile(&handle, access, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, SHARE_ALL,
                     disposition, options | BASE_OPTIONS, nullptr, 0);
  if (NT_SUCCESS(status)) out.reset(handle);
  return status;
}

std::optional<DWORD> attributes_of(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info)) {
    return std::nullopt;
  }
  return info.FileAttributes;
}

std::optional<DWORD> listed_attributes(HANDLE parent, const std::wstring& name) {
  Handle again;
  if (!NT_SUCCESS(open_relative(parent, L"", FILE_LIST_DIRECTORY | SYNCHRONIZE, FILE_DIRECTORY_FILE,
                                again))) {
    return std::nullopt;
  }
  std::vector<LONGLONG> buffer(4096 / sizeof(LONGLONG));
  UNICODE_STRING mask{};
  mask.Buffer = const_cast<PWSTR>(name.data());
  mask.Length = mask.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  IO_STATUS_BLOCK io{};
  const NTSTATUS status =
      ::NtQueryDirectoryFile(again.get(), nullptr, nullptr, nullptr, &io, buffer.data(),
                             static_cast<ULONG>(buffer.size() * sizeof(LONGLONG)),
                             FileFullDirectoryInformation, TRUE, &mask, TRUE);
  if (!NT_SUCCESS(status)) return std::nullopt;
  const auto* record = reinterpret_cast<const FILE_FULL_DIR_INFO*>(buffer.data());
  const int same = ::CompareStringOrdinal(
      record->FileName, static_cast<int>(record->FileNameLength / sizeof(wchar_t)), name.data(),
      static_cast<int>(name.size()), TRUE);
  if (same != CSTR_EQUAL) return std::nullopt;
  return record->FileAttributes;
}

bool dispose(HANDLE h) {
  FILE_DISPOSITION_INFO_EX posix{FILE_DISPOSITION_FLAG_DELETE |
                                 FILE_DISPOSITION_FLAG_POSIX_SEMANTICS};
  if (::SetFileInformationByHandle(h, DISPOSITION_EX, &posix, sizeof posix)) return true;
  FILE_DISPOSITION_INFO classic{TRUE};
  return ::SetFileInformationByHandle(h, FileDispositionInfo, &classic, sizeof classic) != FALSE;
}

}  // namespace qorva::windows
