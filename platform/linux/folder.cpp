// Linux: folders are descriptors; a child is opened with openat and O_NOFOLLOW, a parent as
// "..", and a path past PATH_MAX in pieces relative to each other.
#include "platform/folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>

namespace qorva {

namespace {

constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

int fd_of(const Folder& folder) {
  return static_cast<int>(folder.native());
}

}  // namespace

bool Folder::names_one_entry(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

Folder::~Folder() {
  if (native_ >= 0) ::close(static_cast<int>(native_));
}

Folder& Folder::operator=(Folder&& o) noexcept {
  if (this != &o) {
    if (native_ >= 0) ::close(static_cast<int>(native_));
    native_ = o.native_;
    o.native_ = -1;
  }
  return *this;
}

Folder Folder::open(const std::string& path) {
  if (path.empty()) {
    errno = ENOENT;
    return Folder();
  }
  if (path.size() < PATH_MAX) return Folder(::open(path.c_str(), DIR_FLAGS));
  // Longer than the kernel takes at once: in pieces, each opened relative to the one before,
  // with links followed as the kernel would follow them.
  std::string_view rest = path;
  Folder at(::open(rest.front() == '/' ? "/" : ".", DIR_FLAGS));
  while (at.is_open()) {
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (rest.empty()) break;
    size_t cut = rest.size();
    if (cut >= PATH_MAX) {
      cut = rest.rfind('/', PATH_MAX - 1);
      if (cut == std::string_view::npos || cut == 0) {
        errno = ENAMETOOLONG;  // one name longer than any the kernel takes
        return Folder();
      }
    }
    const std::string piece(rest.substr(0, cut));
    rest.remove_prefix(cut);
    at = Folder(::openat(fd_of(at), piece.c_str(), DIR_FLAGS));
  }
  return at;
}

Folder Folder::open_child(const std::string& name) const {
  if (!is_open() || !names_one_entry(name)) {
    errno = ENOENT;
    return Folder();
  }
  return Folder(::openat(fd_of(*this), name.c_str(), DIR_FLAGS | O_NOFOLLOW));
}

Folder Folder::open_parent() const {
  if (!is_open()) return Folder();
  return Folder(::openat(fd_of(*this), "..", DIR_FLAGS | O_NOFOLLOW));
}

bool Folder::reaches_parents() {
  return true;
}

std::optional<FolderKey> Folder::key() const {
  struct stat st {};
  if (!is_open() || ::fstat(fd_of(*this), &st) != 0) return std::nullopt;
  return FolderKey{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace qorva
