#include "platform/file_ops.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace qorva {
namespace {

[[noreturn]] void fail(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

[[noreturn]] void fail_errno(const std::string& what) {
  fail(errno, what);
}

std::string quoted(const std::string& path) {
  return "'" + path + "'";
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now so that a failing close is seen (it can carry a write error).
  int close_checked() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Flushes a folder's entries. A folder that may be changed but not read (write and search bits
// only) cannot be opened to flush it; then the whole file system is flushed through `same_fs`,
// an open file or folder on the same file system, when one is given.
void sync_folder(const std::string& folder, int same_fs = -1) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    if ((errno == EACCES || errno == EPERM) && same_fs >= 0) {
      if (::syncfs(same_fs) != 0) fail_errno("cannot flush the file system of " + quoted(folder));
      return;
    }
    fail_errno("cannot open folder " + quoted(folder));
  }
  if (::fsync(dir.get()) != 0) fail_errno("cannot flush folder " + quoted(folder));
}

// A rename that never replaces anything: 0, or the errno of the failure.
int rename_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without the no-replace flag: a hard link cannot replace either.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  if (::unlink(from.c_str()) != 0) {
    const int err = errno;
    ::unlink(to.c_str());
    return err;
  }
  return 0;
}

// Puts a renamed file back where it was.
bool rename_back(const std::string& from, const std::string& to) {
  return rename_no_replace(to, from) == 0;
}

// After a rename from -> to: both folders flushed, so the move survives a crash. When that
// fails the rename is undone and the error thrown; when even the undo fails the file is at
// `to`, and that is what the caller is told by a normal return.
void flush_rename(const std::string& from, const std::string& to) {
  try {
    const std::string to_folder = parent_folder(to);
    Fd to_dir(::open(to_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (to_dir.get() >= 0) {
      if (::fsync(to_dir.get()) != 0) fail_errno("cannot flush folder " + quoted(to_folder));
      sync_folder(parent_folder(from), to_dir.get());
    } else {
      // The target folder is the unreadable one: the source folder reaches its file system.
      Fd from_dir(::open(parent_folder(from).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (from_dir.get() < 0) fail_errno("cannot open folder " + quoted(parent_folder(from)));
      if (::fsync(from_dir.get()) != 0) {
        fail_errno("cannot flush folder " + quoted(parent_folder(from)));
      }
      sync_folder(to_folder, from_dir.get());
    }
  } catch (const std::system_error&) {
    if (rename_back(from, to)) throw;
  }
}

// Writeback of what is copied starts every CHUNK bytes, so the final flush overlaps the copy
// instead of following it.
constexpr size_t CHUNK = size_t(1) << 20;

void start_writeback(int out, uint64_t from, uint64_t to) {
  if (to > from) {
    ::sync_file_range(out, static_cast<off_t>(from), static_cast<off_t>(to - from),
                      SYNC_FILE_RANGE_WRITE);
  }
}

// Content from in to out, up to the end of the source: a shared-extent clone where the file
// system has them, then in-kernel copying, then plain reads and writes.
void copy_content(int in, int out, uint64_t size, bool durable) {
  if (size > 0 && ::ioctl(out, FICLONE, in) == 0) return;
  uint64_t done = 0, flushed = 0;
  auto progress = [&](uint64_t n) {
    done += n;
    if (durable && done - flushed >= CHUNK) {
      start_writeback(out, flushed, done);
      flushed = done;
    }
  };
  bool kernel_copy = true;
  while (kernel_copy) {
    // Null offsets: the kernel moves both file offsets, so a fallback goes on from there.
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, CHUNK, 0);
    if (n > 0) {
      progress(static_cast<uint64_t>(n));
      continue;
    }
    if (n == 0) return;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
        errno != EPERM) {
      fail_errno("copy failed");
    }
    kernel_copy = false;
  }
  std::vector<char> buf(size_t(1) << 20);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_errno("read failed");
    if (n == 0) return;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) fail_errno("write failed");
      off += w;
    }
    progress(static_cast<uint64_t>(n));
  }
}

}  // namespace

bool path_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool name_taken(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_folder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

uint64_t file_size(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) fail_errno("cannot stat " + quoted(path));
  return static_cast<uint64_t>(st.st_size);
}

PathInfo path_info(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  if (S_ISREG(st.st_mode)) return {PathKind::regular, static_cast<uint64_t>(st.st_size)};
  return {S_ISDIR(st.st_mode) ? PathKind::folder : PathKind::other, 0};
}

std::string parent_folder(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  size_t slash = path.rfind('/', end);
  if (slash == std::string::npos) return ".";
  size_t keep = path.find_last_not_of('/', slash);
  return keep == std::string::npos ? "/" : path.substr(0, keep + 1);
}

void create_folders(const std::string& path) {
  if (path.empty()) fail(ENOENT, "cannot create folder ''");
  if (is_folder(path)) return;
  std::string parent = parent_folder(path);
  // A parent that is there but no folder makes mkdir below say so.
  if (parent != path && !name_taken(parent)) create_folders(parent);
  if (::mkdir(path.c_str(), 0777) != 0) {
    // Another thread or process may have made it meanwhile.
    if (errno == EEXIST && is_folder(path)) return;
    fail_errno("cannot create folder " + quoted(path));
  }
}

void copy_file_keeping(const std::string& from, const std::string& to, CopyOptions options) {
  // O_NONBLOCK: a FIFO must not hang the open; anything but a regular file is refused below.
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (in.get() < 0) fail_errno("cannot open " + quoted(from));
  struct stat st;
  if (::fstat(in.get(), &st) != 0) fail_errno("cannot stat " + quoted(from));
  if (S_ISDIR(st.st_mode)) fail(EISDIR, "cannot copy " + quoted(from));
  if (!S_ISREG(st.st_mode)) fail(EINVAL, "cannot copy " + quoted(from) + ": not a regular file");
  int flags = ::fcntl(in.get(), F_GETFL);
  if (flags >= 0) ::fcntl(in.get(), F_SETFL, flags & ~O_NONBLOCK);

  // The copy is written under a temporary name in the target folder and renamed in once it is
  // whole, so that no one, not even after a crash, finds a part of it under its name.
  // Owner-writable while we write; the original's bits are set at the end.
  if (name_taken(to)) fail(EEXIST, "cannot create " + quoted(to));
  const std::string folder = parent_folder(to);
  std::string temp = folder + "/.qorva-copy-XXXXXX";
  Fd out(::mkostemp(temp.data(), O_CLOEXEC));
  if (out.get() < 0) fail_errno("cannot create " + quoted(to));
  bool renamed = false;
  try {
    copy_content(in.get(), out.get(), static_cast<uint64_t>(st.st_size), options.durable);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out.get(), times) != 0) fail_errno("cannot set times of " + quoted(to));
    if (::fchmod(out.get(), st.st_mode & 07777 & ~mode_t(S_ISUID | S_ISGID)) != 0) {
      fail_errno("cannot set mode of " + quoted(to));
    }
    if (options.durable && ::fdatasync(out.get()) != 0) fail_errno("cannot flush " + quoted(to));
    if (const int err = rename_no_replace(temp, to)) fail(err, "cannot create " + quoted(to));
    renamed = true;
    if (options.durable) sync_folder(folder, out.get());
    if (out.close_checked() != 0) fail_errno("cannot close " + quoted(to));
  } catch (const std::system_error& e) {
    ::unlink((renamed ? to : temp).c_str());
    // Name the file in errors raised without one.
    const std::string what = e.what();
    if (what.find(to) == std::string::npos && what.find(from) == std::string::npos) {
      throw std::system_error(e.code(), "copying " + quoted(from) + " to " + quoted(to));
    }
    throw;
  }
}

bool move_file_if_same_volume(const std::string& from, const std::string& to) {
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) fail(EEXIST, "cannot move " + quoted(from) + " to " + quoted(to));
    return false;
  }
  // A quarantined program must not keep the rights it would run with.
  if (st.st_mode & (S_ISUID | S_ISGID)) ::chmod(to.c_str(), st.st_mode & 0777);
  flush_rename(from, to);
  return true;
}

void move_no_replace(const std::string& from, const std::string& to) {
  const int err = rename_no_replace(from, to);
  if (err == 0) {
    flush_rename(from, to);
    return;
  }
  if (err != EXDEV) fail(err, "cannot move " + quoted(from) + " to " + quoted(to));
  copy_file_keeping(from, to);
  if (::unlink(from.c_str()) != 0) {
    fail_errno("copied to " + quoted(to) + " but cannot delete " + quoted(from));
  }
}

namespace {
constexpr const char* MODE_ATTRIBUTE = "user.qorva.mode";
}  // namespace

void seal_file(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return;
  const std::string bits = std::to_string(st.st_mode & 07777);
  ::setxattr(path.c_str(), MODE_ATTRIBUTE, bits.data(), bits.size(), 0);
  ::chmod(path.c_str(), 0600);
}

std::optional<uint32_t> sealed_mode(const std::string& path) {
  char buf[16];
  const ssize_t n = ::getxattr(path.c_str(), MODE_ATTRIBUTE, buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  uint32_t mode = 0;
  for (ssize_t i = 0; i < n; ++i) {
    if (buf[i] < '0' || buf[i] > '9') return std::nullopt;
    mode = mode * 10 + static_cast<uint32_t>(buf[i] - '0');
    if (mode > 07777) return std::nullopt;
  }
  return mode;
}

void unseal_file(const std::string& path, std::optional<uint32_t> mode) {
  ::removexattr(path.c_str(), MODE_ATTRIBUTE);
  if (mode) ::chmod(path.c_str(), *mode & 01777);
}

void make_private_folder(const std::string& path) {
  ::chmod(path.c_str(), 0700);
}

void remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) fail_errno("cannot delete " + quoted(path));
}

void remove_own_file(const std::string& path) {
  // A file's own write bits never guard its name here.
  remove_file(path);
}

void write_file_atomic(const std::string& path, std::string_view content) {
  std::string temp = path + ".XXXXXX";
  Fd out(::mkostemp(temp.data(), O_CLOEXEC));
  if (out.get() < 0) fail_errno("cannot create a temporary file beside " + quoted(path));
  try {
    for (size_t off = 0; off < content.size();) {
      ssize_t w = ::write(out.get(), content.data() + off, content.size() - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) fail_errno("cannot write " + quoted(temp));
      off += static_cast<size_t>(w);
    }
    // mkostemp makes 0600; the list is as readable as a file written the usual way.
    ::fchmod(out.get(), 0644);
    if (::fdatasync(out.get()) != 0) fail_errno("cannot flush " + quoted(temp));
    if (out.close_checked() != 0) fail_errno("cannot close " + quoted(temp));
    if (::rename(temp.c_str(), path.c_str()) != 0) fail_errno("cannot replace " + quoted(path));
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  // The new content is in place now and a failure cannot bring the old back, so a flush that
  // fails is not reported as a failed write: the next flush of the folder makes it durable.
  try {
    Fd written(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    sync_folder(parent_folder(path), written.get());
  } catch (const std::system_error&) {
  }
}

}  // namespace qorva
