#include "platform/windows/nt_files.h"

#include <system_error>

// MinGW's winternl.h declares NtCreateFile but not this one; ntdll exports both.
extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE file, HANDLE event, PVOID apc_routine,
                                               PVOID apc_context, PIO_STATUS_BLOCK io_status,
                                               PVOID buffer, ULONG length,
                                               FILE_INFORMATION_CLASS info_class,
                                               BOOLEAN single_entry, PUNICODE_STRING file_name,
                                               BOOLEAN restart_scan);

namespace qorva::windows {

namespace {

// Below this the Win32 rules take any path (folders stop at 248 units with room for a name).
constexpr size_t SHORT_PATH = 240;

// FileIdBothDirectoryInformation: the listing record with the short name.
constexpr auto ID_BOTH_DIRECTORY_INFORMATION = static_cast<FILE_INFORMATION_CLASS>(37);

// FileDispositionInfoEx: Windows 10 1709 and later; MinGW declares it only for newer targets.
constexpr auto DISPOSITION_EX = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

}  // namespace

std::optional<std::wstring> entry_name(const std::string& name) {
  Result<std::wstring> utf16 = widen(name);
  if (!utf16.ok()) return std::nullopt;  // no file can carry a name that is not UTF-8 here
  std::wstring wide = std::move(*utf16);
  if (wide.empty() || wide == L"." || wide == L".." ||
      wide.find_first_of(L"\\/:") != std::wstring::npos || wide.size() > 32767) {
    return std::nullopt;
  }
  return wide;
}

std::wstring system_path(const std::wstring& path) {
  if (path.size() < SHORT_PATH || path.starts_with(L"\\\\?\\") || path.starts_with(L"\\\\.\\"))
    return path;
  std::wstring full(path.size() + 64, L'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    const DWORD n =
        ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return path;
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.assign(n + 1, L'\0');
  }
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

Handle open_path(const std::string& path, DWORD access) {
  Result<std::wstring> utf16 = widen(path);
  if (!utf16.ok()) {
    ::SetLastError(ERROR_INVALID_NAME);
    return Handle();
  }
  const std::wstring wide = std::move(*utf16);
  if (wide.empty()) {
    ::SetLastError(ERROR_PATH_NOT_FOUND);
    return Handle();
  }
  return Handle(::CreateFileW(system_path(wide).c_str(), access, SHARE_ALL, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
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

std::optional<FILE_STANDARD_INFO> standard_of(HANDLE h) {
  FILE_STANDARD_INFO info{};
  if (!::GetFileInformationByHandleEx(h, FileStandardInfo, &info, sizeof info)) {
    return std::nullopt;
  }
  return info;
}

std::optional<std::vector<WideEntry>> list_wide(HANDLE dir) {
  std::vector<LONGLONG> buffer(64 * 1024 / sizeof(LONGLONG));  // the records want 8-byte alignment
  const DWORD bytes = static_cast<DWORD>(buffer.size() * sizeof(LONGLONG));
  std::vector<WideEntry> out;
  // Each listing starts from the first entry, however often the handle was listed before.
  FILE_INFO_BY_HANDLE_CLASS info_class = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!::GetFileInformationByHandleEx(dir, info_class, buffer.data(), bytes)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_NO_MORE_FILES) return out;
      if (error == ERROR_FILE_NOT_FOUND && info_class == FileIdBothDirectoryRestartInfo) {
        return out;  // a drive's root holds no "." and ".." and may hold nothing at all
      }
      return std::nullopt;
    }
    info_class = FileIdBothDirectoryInfo;
    const auto* at = reinterpret_cast<const unsigned char*>(buffer.data());
    for (;;) {
      const auto* record = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
      std::wstring name(record->FileName, record->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") {
        // A reparse point's listing carries its tag where extended attributes' size would be.
        const DWORD tag = is_reparse(record->FileAttributes) ? record->EaSize : 0;
        out.push_back(
            WideEntry{std::move(name), record->FileAttributes, tag,
                      static_cast<uint64_t>(record->EndOfFile.QuadPart),
                      std::wstring(record->ShortName, record->ShortNameLength / sizeof(wchar_t))});
      }
      if (record->NextEntryOffset == 0) break;
      at += record->NextEntryOffset;
    }
  }
}

std::optional<WideEntry> listed_entry(HANDLE parent, const std::wstring& name) {
  Handle again;
  if (!NT_SUCCESS(open_relative(parent, L"", FILE_LIST_DIRECTORY | SYNCHRONIZE, FILE_DIRECTORY_FILE,
                                again))) {
    return std::nullopt;
  }
  std::vector<LONGLONG> buffer(4096 / sizeof(LONGLONG));
  UNICODE_STRING mask{};
  mask.Buffer = const_cast<PWSTR>(name.data());
  mask.Length = mask.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  // A name may hold a wildcard ('?' from a Unix name under Wine): the mask then matches other
  // names too, so the listing goes on until the name itself comes.
  for (BOOLEAN restart = TRUE;; restart = FALSE) {
    IO_STATUS_BLOCK io{};
    const NTSTATUS status =
        ::NtQueryDirectoryFile(again.get(), nullptr, nullptr, nullptr, &io, buffer.data(),
                               static_cast<ULONG>(buffer.size() * sizeof(LONGLONG)),
                               ID_BOTH_DIRECTORY_INFORMATION, TRUE, &mask, restart);
    if (!NT_SUCCESS(status)) return std::nullopt;
    const auto* record = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer.data());
    const int same = ::CompareStringOrdinal(
        record->FileName, static_cast<int>(record->FileNameLength / sizeof(wchar_t)), name.data(),
        static_cast<int>(name.size()), TRUE);
    if (same == CSTR_EQUAL) {
      return WideEntry{name, record->FileAttributes,
                       is_reparse(record->FileAttributes) ? record->EaSize : 0,
                       static_cast<uint64_t>(record->EndOfFile.QuadPart),
                       std::wstring(record->ShortName, record->ShortNameLength / sizeof(wchar_t))};
    }
  }
}

bool open_folder_below(HANDLE parent, const std::wstring& name, ACCESS_MASK access, Handle& out) {
  Handle h;
  if (!NT_SUCCESS(open_relative(parent, name, access, FILE_DIRECTORY_FILE | NO_FOLLOW, h))) {
    return false;
  }
  const auto attributes = attributes_of(h.get());
  if (!attributes || !is_plain_folder(*attributes)) return false;  // a link took the name
  out = std::move(h);
  return true;
}

bool dispose(HANDLE h) {
  FILE_DISPOSITION_INFO_EX posix{FILE_DISPOSITION_FLAG_DELETE |
                                 FILE_DISPOSITION_FLAG_POSIX_SEMANTICS};
  if (::SetFileInformationByHandle(h, DISPOSITION_EX, &posix, sizeof posix)) return true;
  FILE_DISPOSITION_INFO classic{TRUE};
  return ::SetFileInformationByHandle(h, FileDispositionInfo, &classic, sizeof classic) != FALSE;
}

}  // namespace qorva::windows
