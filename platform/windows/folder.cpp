// Windows: folders are handles; a child is opened relative to its parent's handle and never
// through a reparse point. No parent is reached from a child (NT names hold no ".."): a walk
// keeps the handles of the folders above it instead.
#include "platform/folder.h"

#include "platform/windows/nt_files.h"

namespace qorva {

namespace {

using windows::Handle;

Folder adopt(Handle& handle) {
  return Folder(reinterpret_cast<std::intptr_t>(handle.release()));
}

}  // namespace

bool Folder::names_one_entry(const std::string& name) {
  return windows::entry_name(name).has_value();
}

Folder::~Folder() {
  if (native_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(native_));
}

Folder& Folder::operator=(Folder&& o) noexcept {
  if (this != &o) {
    if (native_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(native_));
    native_ = o.native_;
    o.native_ = -1;
  }
  return *this;
}

Folder Folder::open(const std::string& path) {
  Handle h = windows::open_path(path, windows::LIST);
  if (!h) return Folder();
  const auto attributes = windows::attributes_of(h.get());
  if (!attributes || !(*attributes & FILE_ATTRIBUTE_DIRECTORY)) return Folder();
  return adopt(h);
}

Folder Folder::open_child(const std::string& name) const {
  if (!is_open()) return Folder();
  const auto wide = windows::entry_name(name);
  if (!wide) return Folder();
  const auto listed = windows::listed_entry(windows::handle_of(*this), *wide);
  if (!listed || !windows::is_plain_folder(listed->attributes)) return Folder();
  Handle h;
  if (!windows::open_folder_below(windows::handle_of(*this), *wide, windows::LIST, h))
    return Folder();
  return adopt(h);
}

Folder Folder::open_parent() const {
  return Folder();
}

bool Folder::reaches_parents() {
  return false;
}

std::optional<FolderKey> Folder::key() const {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!is_open() || !::GetFileInformationByHandle(windows::handle_of(*this), &info))
    return std::nullopt;
  return FolderKey{info.dwVolumeSerialNumber,
                   (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

}  // namespace qorva
