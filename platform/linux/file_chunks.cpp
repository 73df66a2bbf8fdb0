#include "platform/file_chunks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string_view>
#include <utility>

#include "platform/folder.h"
#include "platform/linux/file_identity_of.h"

namespace qorva {
namespace {

// O_NONBLOCK: a FIFO put in a file's place must not hang the open; only a regular file is read.
constexpr int READ_FLAGS = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

Error failure(int err, const std::string& what) {
  return Error::of(std::error_code(err, std::system_category()), what);
}

using linux_files::identity_of;

// The folder a path's last name stands in, and that name, reached as the options say; the
// folder is empty (errno set) when the way there failed. `direct`: the system takes the path
// whole, with no folder to stand in.
struct Road {
  bool direct = false;
  Folder folder;
  std::string name;
  bool follow = true;  // whether a link named by `name` is followed
};

Road road_to(const std::string& path, const OpenOptions& options) {
  Road road;
  if (!options.beneath || *options.beneath >= path.size()) {
    if (path.size() < PATH_MAX) {
      road.direct = true;
      return road;
    }
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
      road.direct = true;  // one name: too long for any folder, as the system will say
      return road;
    }
    road.folder = Folder::open(path.substr(0, slash == 0 ? 1 : slash));
    road.name = path.substr(slash + 1);
    return road;
  }
  road.follow = options.follow_last;
  road.folder = Folder::open(path.substr(0, *options.beneath));
  std::string_view rest = std::string_view(path).substr(*options.beneath);
  while (road.folder.is_open()) {
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    const size_t end = std::min(rest.find('/'), rest.size());
    std::string name(rest.substr(0, end));
    rest.remove_prefix(end);
    const bool last = rest.find_first_not_of('/') == std::string_view::npos;
    if (name.empty() || name == "." || name == "..") {
      // Nothing below the root leads back up or stays in place: no walk made such a path, and
      // nothing stands there by these rules.
      road.folder = Folder();
      errno = ENOENT;
      break;
    }
    if (last) {
      road.name = std::move(name);
      break;
    }
    road.folder = road.folder.open_child(name);
  }
  return road;
}

}  // namespace

Result<RegularFile> RegularFile::open(const std::string& path, const OpenOptions& options) {
  Road road = road_to(path, options);
  int fd = -1;
  if (road.direct) {
    fd = ::open(path.c_str(), READ_FLAGS);
  } else if (road.folder.is_open()) {
    fd = ::openat(static_cast<int>(road.folder.native()), road.name.c_str(),
                  READ_FLAGS | (road.follow ? 0 : O_NOFOLLOW));
  }
  if (fd < 0) {
    if (errno == ELOOP && !road.follow) return Error::of(FileFault::link, "cannot read " + path);
    return failure(errno, "cannot open " + path);
  }
  RegularFile file;
  file.path_ = path;
  if (Result<> taken = file._take(fd); !taken.ok()) return taken.error();
  return file;
}

Result<> RegularFile::_take(intptr_t native) {
  const int fd = static_cast<int>(native);
  native_ = fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    _close();
    return failure(err, "cannot read " + path_);
  }
  if (!S_ISREG(st.st_mode)) {
    _close();
    return Error::of(S_ISDIR(st.st_mode) ? FileFault::folder : FileFault::special,
                     "cannot read " + path_);
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  size_ = static_cast<uint64_t>(st.st_size);
  identity_ = identity_of(st);
  return {};
}

RegularFile::~RegularFile() {
  _close();
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : path_(std::move(other.path_)),
      native_(std::exchange(other.native_, -1)),
      size_(other.size_),
      offset_(other.offset_),
      identity_(other.identity_) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
  if (this != &other) {
    _close();
    path_ = std::move(other.path_);
    native_ = std::exchange(other.native_, -1);
    size_ = other.size_;
    offset_ = other.offset_;
    identity_ = other.identity_;
  }
  return *this;
}

void RegularFile::_close() noexcept {
  if (native_ >= 0) ::close(static_cast<int>(native_));
  native_ = -1;
}

Result<size_t> RegularFile::read(void* into, size_t bytes) {
  if (offset_ >= size_) return size_t{0};
  bytes = static_cast<size_t>(std::min<uint64_t>(bytes, size_ - offset_));
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(native_), into, bytes);
    if (n >= 0) {
      offset_ += static_cast<uint64_t>(n);
      return static_cast<size_t>(n);
    }
    if (errno != EINTR) return failure(errno, "cannot read " + path_);
  }
}

Result<> RegularFile::seek(uint64_t offset) {
  const off_t to = static_cast<off_t>(offset);
  if (to < 0 || ::lseek(static_cast<int>(native_), to, SEEK_SET) != to) {
    return failure(errno ? errno : EINVAL, "cannot read " + path_);
  }
  offset_ = offset;
  return {};
}

EntryFacts entry_facts(const std::string& path, const OpenOptions& options) {
  using Kind = EntryFacts::Kind;
  Road road = road_to(path, options);
  struct stat st {};
  int rc = -1;
  if (road.direct) {
    rc = ::stat(path.c_str(), &st);
  } else if (road.folder.is_open()) {
    rc = ::fstatat(static_cast<int>(road.folder.native()), road.name.c_str(), &st,
                   road.follow ? 0 : AT_SYMLINK_NOFOLLOW);
  }
  if (rc != 0) {
    // A name missing on the way, or a link or file standing where a folder was walked.
    if (errno == ENOENT || errno == ENOTDIR) return {Kind::missing, 0};
    if (errno == ELOOP) return {Kind::link, 0};
    return {Kind::unknown, 0};
  }
  if (S_ISREG(st.st_mode)) return {Kind::regular, static_cast<uint64_t>(st.st_size)};
  if (S_ISDIR(st.st_mode)) return {Kind::folder, 0};
  if (S_ISLNK(st.st_mode)) return {Kind::link, 0};
  return {Kind::other, 0};
}

}  // namespace qorva
