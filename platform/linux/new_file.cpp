/*
 * Creates a file under a name that must still be free and fills it through the one descriptor kept
 * in native_. Writing and resizing come before finish(), which flushes the data and gives the
 * descriptor up; after that native_ is -1 and further writes fail.
 */
#include "platform/new_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qorva {

Result<NewFile> NewFile::create(const std::string& path, bool owner_only) {
  const mode_t mode = owner_only ? 0600 : 0644;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Error::of_errno(errno, "cannot create '" + path + "'");
  // The umask may take bits away, never add them; an owner-only file is so whatever it says.
  if (owner_only && ::fchmod(fd, mode) != 0) {
    // Kept first, since close and unlink may overwrite errno.
    const int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Error::of_errno(err, "cannot restrict '" + path + "'");
  }
  return NewFile(fd, path);
}

void NewFile::_close() noexcept {
  if (native_ >= 0) ::close(static_cast<int>(native_));
  native_ = -1;
}

Result<> NewFile::write(const void* data, size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t w = ::write(static_cast<int>(native_), p, size);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return Error::of_errno(errno, "cannot write '" + path_ + "'");
    // A write may take fewer bytes than asked: if 4 of 10 are taken, the next pass sends the other
    // 6.
    p += w;
    size -= static_cast<size_t>(w);
  }
  return {};
}

Result<> NewFile::resize(uint64_t size) {
  if (::ftruncate(static_cast<int>(native_), static_cast<off_t>(size)) != 0) {
    return Error::of_errno(errno, "cannot resize '" + path_ + "'");
  }
  return {};
}

Result<> NewFile::finish() {
  if (::fdatasync(static_cast<int>(native_)) != 0) {
    return Error::of_errno(errno, "cannot flush '" + path_ + "'");
  }
  const int fd = static_cast<int>(native_);
  // Given up before the close, so that _close() cannot close the same number again even when this
  // close reports an error.
  native_ = -1;
  if (::close(fd) != 0) return Error::of_errno(errno, "cannot close '" + path_ + "'");
  return {};
}

}  // namespace qorva
