#include "platform/new_file.h"

#include <windows.h>

#include <algorithm>

#include "platform/windows/wide_text.h"

namespace qorva {

using windows::last_failure;

Result<NewFile> NewFile::create(const std::string& path, bool owner_only) {
  // Only the maintainer's tool (Linux) writes secrets this way.
  if (owner_only)
    return Error::of(std::errc::operation_not_supported, "cannot create '" + path + "'");
  const Result<std::wstring> wide = windows::widen(path);
  if (!wide.ok()) return wide.error();
  // CREATE_NEW fails on any name taken, a reparse point's too.
  HANDLE h = ::CreateFileW(wide->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) {
      return Error::of(std::errc::file_exists, "cannot create '" + path + "'");
    }
    return last_failure("cannot create", "'" + path + "'");
  }
  return NewFile(reinterpret_cast<intptr_t>(h), path);
}

void NewFile::_close() noexcept {
  if (native_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(native_));
  native_ = -1;
}

Result<> NewFile::write(const void* data, size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, size_t{1} << 30));
    DWORD written = 0;
    if (!::WriteFile(reinterpret_cast<HANDLE>(native_), p, chunk, &written, nullptr)) {
      return last_failure("cannot write", "'" + path_ + "'");
    }
    p += written;
    size -= written;
  }
  return {};
}

Result<> NewFile::resize(uint64_t size) {
  const HANDLE h = reinterpret_cast<HANDLE>(native_);
  LARGE_INTEGER here{}, to{};
  to.QuadPart = static_cast<LONGLONG>(size);
  if (!::SetFilePointerEx(h, LARGE_INTEGER{}, &here, FILE_CURRENT) ||
      !::SetFilePointerEx(h, to, nullptr, FILE_BEGIN) || !::SetEndOfFile(h) ||
      !::SetFilePointerEx(h, here, nullptr, FILE_BEGIN)) {
    return last_failure("cannot resize", "'" + path_ + "'");
  }
  return {};
}

Result<> NewFile::finish() {
  const HANDLE h = reinterpret_cast<HANDLE>(native_);
  if (!::FlushFileBuffers(h)) return last_failure("cannot flush", "'" + path_ + "'");
  native_ = -1;
  if (!::CloseHandle(h)) return last_failure("cannot close", "'" + path_ + "'");
  return {};
}

}  // namespace qorva
