#include "platform/file_chunks.h"

#include <algorithm>
#include <utility>

#include "platform/windows/wide_text.h"

namespace qorva {
namespace {

HANDLE as_handle(intptr_t native) {
  return reinterpret_cast<HANDLE>(native);
}

const intptr_t NO_HANDLE = reinterpret_cast<intptr_t>(INVALID_HANDLE_VALUE);

// FILETIME ticks (100 ns since 1601) as nanoseconds since 1970.
int64_t nanoseconds(int64_t ticks) {
  return (ticks - 116444736000000000LL) * 100;
}

int64_t ticks_of(const FILETIME& t) {
  return static_cast<int64_t>((uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime);
}

}  // namespace

RegularFile::RegularFile(const std::string& path) : path_(path), native_(NO_HANDLE) {
  std::wstring wide;
  try {
    wide = windows::widen(path);
  } catch (const std::system_error& e) {
    throw std::system_error(e.code(), "cannot open " + path);
  }
  // Without FILE_FLAG_BACKUP_SEMANTICS a folder does not open; sharing everything lets the
  // file's owner keep writing, renaming or deleting it while we read.
  windows::Handle file(::CreateFileW(wide.c_str(), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file) {
    const DWORD err = ::GetLastError();
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (err == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      throw NotARegularFile(std::make_error_code(std::errc::is_a_directory), path);
    }
    throw std::system_error(static_cast<int>(err), std::system_category(), "cannot open " + path);
  }
  // A pipe, a console or a device (NUL, COM1) is no file on a disk.
  if (::GetFileType(file.get()) != FILE_TYPE_DISK) {
    throw NotARegularFile(std::make_error_code(std::errc::invalid_argument), path);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) {
    windows::throw_last_error("cannot read", path);
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    throw NotARegularFile(std::make_error_code(std::errc::is_a_directory), path);
  }
  size_ = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  identity_.volume = info.dwVolumeSerialNumber;
  identity_.file = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  identity_.size = size_;
  identity_.modified_ns = nanoseconds(ticks_of(info.ftLastWriteTime));
  FILE_BASIC_INFO basic{};
  identity_.changed_ns =
      ::GetFileInformationByHandleEx(file.get(), FileBasicInfo, &basic, sizeof basic)
          ? nanoseconds(basic.ChangeTime.QuadPart)
          : identity_.modified_ns;
  native_ = reinterpret_cast<intptr_t>(file.release());
}

RegularFile::~RegularFile() {
  _close();
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : path_(std::move(other.path_)),
      native_(std::exchange(other.native_, NO_HANDLE)),
      size_(other.size_),
      identity_(other.identity_) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
  if (this != &other) {
    _close();
    path_ = std::move(other.path_);
    native_ = std::exchange(other.native_, NO_HANDLE);
    size_ = other.size_;
    identity_ = other.identity_;
  }
  return *this;
}

void RegularFile::_close() noexcept {
  if (native_ != NO_HANDLE) ::CloseHandle(as_handle(native_));
  native_ = NO_HANDLE;
}

size_t RegularFile::read(void* into, size_t bytes) {
  // One ReadFile takes at most a DWORD's worth.
  const DWORD want = static_cast<DWORD>(std::min<size_t>(bytes, 1u << 30));
  DWORD got = 0;
  if (!::ReadFile(as_handle(native_), into, want, &got, nullptr)) {
    windows::throw_last_error("cannot read", path_);
  }
  return got;
}

void RegularFile::rewind() {
  LARGE_INTEGER start{};
  if (!::SetFilePointerEx(as_handle(native_), start, nullptr, FILE_BEGIN)) {
    windows::throw_last_error("cannot read", path_);
  }
}

}  // namespace qorva
