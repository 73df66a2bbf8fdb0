#include "platform/file_chunks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace qorva {
namespace {

[[noreturn]] void fail(int err, const std::string& what) {
  throw std::system_error(err, std::system_category(), what);
}

int64_t nanoseconds(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

FileIdentity identity_of(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
          static_cast<uint64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

}  // namespace

RegularFile::RegularFile(const std::string& path) : path_(path), native_(-1) {
  // O_NONBLOCK: a FIFO put in a file's place must not hang the open; only a regular file is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) fail(errno, "cannot open " + path);
  native_ = fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    _close();
    fail(err, "cannot read " + path);
  }
  if (!S_ISREG(st.st_mode)) {
    _close();
    throw NotARegularFile(std::make_error_code(S_ISDIR(st.st_mode) ? std::errc::is_a_directory
                                                                   : std::errc::invalid_argument),
                          path);
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  size_ = static_cast<uint64_t>(st.st_size);
  identity_ = identity_of(st);
}

RegularFile::~RegularFile() {
  _close();
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : path_(std::move(other.path_)),
      native_(std::exchange(other.native_, -1)),
      size_(other.size_),
      identity_(other.identity_) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
  if (this != &other) {
    _close();
    path_ = std::move(other.path_);
    native_ = std::exchange(other.native_, -1);
    size_ = other.size_;
    identity_ = other.identity_;
  }
  return *this;
}

void RegularFile::_close() noexcept {
  if (native_ >= 0) ::close(static_cast<int>(native_));
  native_ = -1;
}

size_t RegularFile::read(void* into, size_t bytes) {
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(native_), into, bytes);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) fail(errno, "cannot read " + path_);
  }
}

void RegularFile::rewind() {
  if (::lseek(static_cast<int>(native_), 0, SEEK_SET) != 0) fail(errno, "cannot read " + path_);
}

}  // namespace qorva
