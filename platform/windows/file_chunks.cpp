#include "platform/file_chunks.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/file_ops.h"
#include "platform/folder.h"
#include "platform/windows/file_identity_of.h"
#include "platform/windows/nt_files.h"

namespace qorva {
namespace {

using windows::Handle;

HANDLE as_handle(intptr_t native) {
  return reinterpret_cast<HANDLE>(native);
}

const intptr_t NO_HANDLE = reinterpret_cast<intptr_t>(INVALID_HANDLE_VALUE);

Error failure(DWORD code, const std::string& what) {
  return Error::of(std::error_code(static_cast<int>(code), std::system_category()), what);
}

constexpr NTSTATUS NT_NAME_INVALID = static_cast<NTSTATUS>(0xC0000033L);
constexpr NTSTATUS NT_NAME_NOT_FOUND = static_cast<NTSTATUS>(0xC0000034L);

// Symbolic links, junctions and mount points stand for another name. Other reparse points
// (cloud placeholders, deduplicated data) hold the file's own content.
bool is_link_tag(DWORD tag) {
  return tag == 0 || IsReparseTagNameSurrogate(tag);  // Wine gives no tag for a Unix link
}

// The folder a path's last name stands in, and that name, below the trusted part; the folder
// is empty when the way there failed.
struct Road {
  Folder folder;
  std::wstring name;
};

bool is_separator(wchar_t c) {
  return c == L'\\' || c == L'/';
}

Road road_below(const std::string& path, size_t beneath) {
  Road road;
  road.folder = Folder::open(path.substr(0, beneath));
  const Result<std::wstring> rest = windows::widen(std::string_view(path).substr(beneath));
  if (!rest.ok()) {
    road.folder = Folder();
    return road;
  }
  std::wstring_view left = *rest;
  while (road.folder.is_open()) {
    while (!left.empty() && is_separator(left.front())) left.remove_prefix(1);
    size_t end = 0;
    while (end < left.size() && !is_separator(left[end])) ++end;
    std::wstring name(left.substr(0, end));
    left.remove_prefix(end);
    const bool last = std::all_of(left.begin(), left.end(), is_separator);
    if (name.empty() || name == L"." || name == L".." || name.find(L':') != std::wstring::npos) {
      road.folder = Folder();  // no walk made such a name: it would lead elsewhere
      break;
    }
    if (last) {
      road.name = std::move(name);
      break;
    }
    road.folder = road.folder.open_child(windows::narrow(name));
  }
  return road;
}

std::optional<FILE_ATTRIBUTE_TAG_INFO> tag_info(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info))
    return std::nullopt;
  return info;
}

}  // namespace

Result<RegularFile> RegularFile::open(const std::string& path, const OpenOptions& options) {
  RegularFile opened;
  opened.path_ = path;
  opened.native_ = NO_HANDLE;
  auto take = [&](Handle file) -> Result<RegularFile> {
    if (Result<> taken = opened._take(reinterpret_cast<intptr_t>(file.release())); !taken.ok()) {
      return taken.error();
    }
    return std::move(opened);
  };
  if (options.beneath && *options.beneath < path.size()) {
    Road road = road_below(path, *options.beneath);
    if (!road.folder.is_open()) return failure(ERROR_PATH_NOT_FOUND, "cannot open " + path);
    const HANDLE folder = windows::handle_of(road.folder);
    constexpr ULONG FILE_OPTIONS = FILE_NON_DIRECTORY_FILE | FILE_SEQUENTIAL_ONLY;
    Handle file;
    NTSTATUS status = windows::open_relative(folder, road.name, GENERIC_READ,
                                             FILE_OPTIONS | windows::NO_FOLLOW, file);
    if (status == NT_NAME_INVALID || status == NT_NAME_NOT_FOUND) {
      // A name the system lists but will not open by (a Unix name with '?' under Wine): its
      // short alias, which the same folder keeps for the same file, may open it.
      const auto listed = windows::listed_entry(folder, road.name);
      if (listed && !listed->short_name.empty() && listed->short_name != road.name) {
        road.name = listed->short_name;
        status = windows::open_relative(folder, road.name, GENERIC_READ,
                                        FILE_OPTIONS | windows::NO_FOLLOW, file);
      }
    }
    if (status == windows::NT_FILE_IS_A_DIRECTORY) {
      return Error::of(FileFault::folder, "cannot read " + path);
    }
    if (!NT_SUCCESS(status)) return failure(::RtlNtStatusToDosError(status), "cannot open " + path);
    const auto tag = tag_info(file.get());
    if (tag && windows::is_reparse(tag->FileAttributes)) {
      if (is_link_tag(tag->ReparseTag) && !options.follow_last) {
        return Error::of(FileFault::link, "cannot read " + path);
      }
      // A followed link, or a reparse point whose data is the file's own: read what it holds.
      file.reset();
      status = windows::open_relative(folder, road.name, GENERIC_READ, FILE_OPTIONS, file);
      if (!NT_SUCCESS(status)) {
        return failure(::RtlNtStatusToDosError(status), "cannot open " + path);
      }
    }
    return take(std::move(file));
  }
  const Result<std::wstring> wide = windows::widen(path);
  if (!wide.ok()) return Error::of(wide.error().code(), "cannot open " + path);
  const std::wstring system = windows::system_path(*wide);
  // Without FILE_FLAG_BACKUP_SEMANTICS a folder does not open; sharing everything lets the
  // file's owner keep writing, renaming or deleting it while we read.
  Handle file(::CreateFileW(system.c_str(), GENERIC_READ, windows::SHARE_ALL, nullptr,
                            OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file) {
    const DWORD err = ::GetLastError();
    const DWORD attributes = ::GetFileAttributesW(system.c_str());
    if (err == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return Error::of(FileFault::folder, "cannot read " + path);
    }
    return failure(err, "cannot open " + path);
  }
  return take(std::move(file));
}

Result<> RegularFile::_take(intptr_t native) {
  Handle file(as_handle(native));
  // A pipe, a console or a device (NUL, COM1) is no file on a disk.
  if (::GetFileType(file.get()) != FILE_TYPE_DISK) {
    return Error::of(FileFault::special, "cannot read " + path_);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) {
    return windows::last_failure("cannot read", path_);
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    return Error::of(FileFault::folder, "cannot read " + path_);
  }
  size_ = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  const std::optional<FileIdentity> identity = windows::identity_of(file.get());
  if (!identity) return windows::last_failure("cannot read", path_);
  identity_ = *identity;
  native_ = reinterpret_cast<intptr_t>(file.release());
  return {};
}

RegularFile::~RegularFile() {
  _close();
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : path_(std::move(other.path_)),
      native_(std::exchange(other.native_, NO_HANDLE)),
      size_(other.size_),
      offset_(other.offset_),
      identity_(other.identity_) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
  if (this != &other) {
    _close();
    path_ = std::move(other.path_);
    native_ = std::exchange(other.native_, NO_HANDLE);
    size_ = other.size_;
    offset_ = other.offset_;
    identity_ = other.identity_;
  }
  return *this;
}

void RegularFile::_close() noexcept {
  if (native_ != NO_HANDLE && native_ != 0) ::CloseHandle(as_handle(native_));
  native_ = NO_HANDLE;
}

Result<size_t> RegularFile::read(void* into, size_t bytes) {
  if (offset_ >= size_) return size_t{0};
  // One ReadFile takes at most a DWORD's worth.
  const DWORD want = static_cast<DWORD>(std::min<uint64_t>({bytes, size_ - offset_, 1u << 30}));
  DWORD got = 0;
  if (!::ReadFile(as_handle(native_), into, want, &got, nullptr)) {
    return windows::last_failure("cannot read", path_);
  }
  offset_ += got;
  return size_t{got};
}

Result<> RegularFile::seek(uint64_t offset) {
  LARGE_INTEGER to{};
  to.QuadPart = static_cast<LONGLONG>(offset);
  if (!::SetFilePointerEx(as_handle(native_), to, nullptr, FILE_BEGIN)) {
    return windows::last_failure("cannot read", path_);
  }
  offset_ = offset;
  return {};
}

EntryFacts entry_facts(const std::string& path, const OpenOptions& options) {
  using Kind = EntryFacts::Kind;
  if (!options.beneath || *options.beneath >= path.size()) {
    // As any path: Windows' own rules, devices never opened to look.
    const PathInfo info = path_info(path);
    switch (info.kind) {
      case PathKind::missing:
        break;
      case PathKind::regular:
        return {Kind::regular, info.size};
      case PathKind::folder:
        return {Kind::folder, 0};
      case PathKind::other:
        return {Kind::other, 0};
    }
    // A path too long for the Win32 rules, looked at through a handle.
    Handle h = windows::open_path(path, windows::LOOK);
    if (!h) return {Kind::missing, 0};
    const auto standard = windows::standard_of(h.get());
    if (!standard) return {Kind::unknown, 0};
    if (standard->Directory) return {Kind::folder, 0};
    if (::GetFileType(h.get()) != FILE_TYPE_DISK) return {Kind::other, 0};
    return {Kind::regular, static_cast<uint64_t>(standard->EndOfFile.QuadPart)};
  }
  Road road = road_below(path, *options.beneath);
  if (!road.folder.is_open()) return {Kind::missing, 0};
  const HANDLE folder = windows::handle_of(road.folder);
  const auto listed = windows::listed_entry(folder, road.name);
  if (!listed) return {Kind::missing, 0};
  DWORD attributes = listed->attributes;
  uint64_t size = listed->size;
  if (windows::is_reparse(attributes) && is_link_tag(listed->reparse_tag)) {
    if (!options.follow_last) return {Kind::link, 0};
    Handle h;
    if (!NT_SUCCESS(windows::open_relative(folder, road.name, windows::LOOK, 0, h)))
      return {Kind::missing, 0};
    const auto standard = windows::standard_of(h.get());
    if (!standard) return {Kind::unknown, 0};
    if (standard->Directory) return {Kind::folder, 0};
    return {Kind::regular, static_cast<uint64_t>(standard->EndOfFile.QuadPart)};
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return {Kind::folder, 0};
  if (attributes & FILE_ATTRIBUTE_DEVICE) return {Kind::other, 0};
  return {Kind::regular, size};
}

}  // namespace qorva
