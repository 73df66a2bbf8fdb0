#pragma once
// Windows sources only: an open file's identity (volume serial number, file index, size and
// the times of its last write and last change), read from its handle; absent when it cannot be.
#include <windows.h>

#include <optional>

#include "platform/file_identity.h"

namespace qorva::windows {

// FILETIME ticks (100 ns since 1601) as nanoseconds since 1970.
inline int64_t nanoseconds_of(int64_t ticks) {
  return (ticks - 116444736000000000LL) * 100;
}

inline std::optional<FileIdentity> identity_of(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandle(h, &info) ||
      !::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
    return std::nullopt;
  }
  FileIdentity id;
  id.volume = info.dwVolumeSerialNumber;
  id.file = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  id.size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  id.modified_ns = nanoseconds_of(basic.LastWriteTime.QuadPart);
  id.changed_ns = nanoseconds_of(basic.ChangeTime.QuadPart);
  return id;
}

}  // namespace qorva::windows
