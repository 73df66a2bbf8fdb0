#include "platform/file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/folder.h"
#include "platform/install_paths.h"
#include "platform/linux/fd.h"
#include "platform/linux/file_identity_of.h"
#include "platform/random_bytes.h"

namespace qorva {
namespace {

using linux_files::Fd;

Error failure(int err, const std::string& what) {
  return Error::of_errno(err, what);
}

Error failure_errno(const std::string& what) {
  return failure(errno, what);
}

Error changed(const std::string& text) {
  return Error(FileFault::changed, text);
}

std::string quoted(const std::string& path) {
  return "'" + path + "'";
}

Result<> sync_held_folder(int dir, int same_fs, const std::string& what);

// Flushes a folder's entries (see sync_held_folder).
Result<> sync_folder(const std::string& folder, int same_fs = -1) {
  Fd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return failure_errno("cannot open folder " + quoted(folder));
  return sync_held_folder(dir.get(), same_fs, folder);
}

// A rename that never replaces anything, names taken relative to folder descriptors: 0, or
// the errno of the failure.
int rename_at_no_replace(int from_dir, const char* from, int to_dir, const char* to) {
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without the no-replace flag: a hard link cannot replace either.
  if (::linkat(from_dir, from, to_dir, to, 0) != 0) return errno;
  if (::unlinkat(from_dir, from, 0) != 0) {
    const int err = errno;
    ::unlinkat(to_dir, to, 0);
    return err;
  }
  return 0;
}

int rename_no_replace(const std::string& from, const std::string& to) {
  return rename_at_no_replace(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
}

// Puts a renamed file back where it was.
bool rename_back(const std::string& from, const std::string& to) {
  return rename_no_replace(to, from) == 0;
}

// Both folders of a rename from -> to flushed.
Result<> flush_both_folders(const std::string& from, const std::string& to) {
  const std::string to_folder = parent_folder(to);
  Fd to_dir(::open(to_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (to_dir.get() >= 0) {
    if (::fsync(to_dir.get()) != 0)
      return failure_errno("cannot flush folder " + quoted(to_folder));
    return sync_folder(parent_folder(from), to_dir.get());
  }
  // The target folder is the unreadable one: the source folder reaches its file system.
  const std::string from_folder = parent_folder(from);
  Fd from_dir(::open(from_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (from_dir.get() < 0) return failure_errno("cannot open folder " + quoted(from_folder));
  if (::fsync(from_dir.get()) != 0) {
    return failure_errno("cannot flush folder " + quoted(from_folder));
  }
  return sync_folder(to_folder, from_dir.get());
}

// After a rename from -> to: both folders flushed, so the move survives a crash. When that
// fails the rename is undone and the error given; when even the undo fails the file is at
// `to`, and that is what the caller is told by a success.
Result<> flush_rename(const std::string& from, const std::string& to) {
  Result<> flushed = flush_both_folders(from, to);
  if (!flushed.ok() && rename_back(from, to)) return flushed;
  return {};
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
Result<> copy_content(int in, int out, uint64_t size, bool durable) {
  if (size > 0 && ::ioctl(out, FICLONE, in) == 0) return {};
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
    if (n == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
        errno != EPERM) {
      return failure_errno("copy failed");
    }
    kernel_copy = false;
  }
  std::vector<char> buf(size_t(1) << 20);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure_errno("read failed");
    if (n == 0) return {};
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return failure_errno("write failed");
      off += w;
    }
    progress(static_cast<uint64_t>(n));
  }
}

// stat (lstat unless `follow`) at any length: a path longer than the kernel takes at once is
// looked up in the folder that holds its last name, opened one piece at a time, so a file found
// deep below a scan's root can be looked at by its path too.
int stat_path(const std::string& path, struct stat* st, bool follow) {
  if (path.size() < PATH_MAX) return follow ? ::stat(path.c_str(), st) : ::lstat(path.c_str(), st);
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    errno = ENAMETOOLONG;  // one name longer than any the kernel takes
    return -1;
  }
  const Folder holder = Folder::open(path.substr(0, slash == 0 ? 1 : slash));
  if (!holder.is_open()) return -1;
  const std::string name = slash + 1 == path.size() ? "." : path.substr(slash + 1);
  return ::fstatat(static_cast<int>(holder.native()), name.c_str(), st,
                   follow ? 0 : AT_SYMLINK_NOFOLLOW);
}

}  // namespace

bool path_exists(const std::string& path) {
  struct stat st;
  return stat_path(path, &st, true) == 0;
}

bool name_taken(const std::string& path) {
  struct stat st;
  return stat_path(path, &st, false) == 0;
}

bool is_folder(const std::string& path) {
  struct stat st;
  return stat_path(path, &st, true) == 0 && S_ISDIR(st.st_mode);
}

Result<uint64_t> file_size(const std::string& path) {
  struct stat st;
  if (stat_path(path, &st, true) != 0) return failure_errno("cannot stat " + quoted(path));
  return static_cast<uint64_t>(st.st_size);
}

PathInfo path_info(const std::string& path) {
  struct stat st;
  if (stat_path(path, &st, true) != 0) return {};
  if (S_ISREG(st.st_mode)) return {PathKind::regular, static_cast<uint64_t>(st.st_size)};
  return {S_ISDIR(st.st_mode) ? PathKind::folder : PathKind::other, 0};
}

Result<> flush_folder(const std::string& path) {
  return sync_folder(path);
}

std::string parent_folder(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  size_t slash = path.rfind('/', end);
  if (slash == std::string::npos) return ".";
  size_t keep = path.find_last_not_of('/', slash);
  return keep == std::string::npos ? "/" : path.substr(0, keep + 1);
}

Result<> create_folders(const std::string& path) {
  if (path.empty()) return failure(ENOENT, "cannot create folder ''");
  if (is_folder(path)) return {};
  std::string parent = parent_folder(path);
  // A parent that is there but no folder makes mkdir below say so.
  if (parent != path && !name_taken(parent)) {
    if (Result<> made = create_folders(parent); !made.ok()) return made;
  }
  if (::mkdir(path.c_str(), 0777) != 0) {
    // Another thread or process may have made it meanwhile.
    if (errno == EEXIST && is_folder(path)) return {};
    return failure_errno("cannot create folder " + quoted(path));
  }
  return {};
}

Result<> copy_file_keeping(const std::string& from, const std::string& to, CopyOptions options) {
  // O_NONBLOCK: a FIFO must not hang the open; anything but a regular file is refused below.
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (in.get() < 0) return failure_errno("cannot open " + quoted(from));
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return failure_errno("cannot stat " + quoted(from));
  if (S_ISDIR(st.st_mode)) return failure(EISDIR, "cannot copy " + quoted(from));
  if (!S_ISREG(st.st_mode)) {
    return failure(EINVAL, "cannot copy " + quoted(from) + ": not a regular file");
  }
  int flags = ::fcntl(in.get(), F_GETFL);
  if (flags >= 0) ::fcntl(in.get(), F_SETFL, flags & ~O_NONBLOCK);

  // The copy is written under a temporary name in the target folder and renamed in once it is
  // whole, so that no one, not even after a crash, finds a part of it under its name.
  // Owner-writable while we write; the original's bits are set at the end.
  if (name_taken(to)) return failure(EEXIST, "cannot create " + quoted(to));
  const std::string folder = parent_folder(to);
  std::string temp = folder + "/.qorva-copy-XXXXXX";
  Fd out(::mkostemp(temp.data(), O_CLOEXEC));
  if (out.get() < 0) return failure_errno("cannot create " + quoted(to));
  bool renamed = false;
  const Result<> copied = [&]() -> Result<> {
    const Result<> content =
        copy_content(in.get(), out.get(), static_cast<uint64_t>(st.st_size), options.durable);
    if (!content.ok()) return content;
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out.get(), times) != 0)
      return failure_errno("cannot set times of " + quoted(to));
    if (::fchmod(out.get(), st.st_mode & 07777 & ~mode_t(S_ISUID | S_ISGID)) != 0) {
      return failure_errno("cannot set mode of " + quoted(to));
    }
    if (options.durable && ::fdatasync(out.get()) != 0) {
      return failure_errno("cannot flush " + quoted(to));
    }
    if (const int err = rename_no_replace(temp, to)) {
      return failure(err, "cannot create " + quoted(to));
    }
    renamed = true;
    if (options.durable) {
      if (Result<> synced = sync_folder(folder, out.get()); !synced.ok()) return synced;
    }
    if (out.close_checked() != 0) return failure_errno("cannot close " + quoted(to));
    return {};
  }();
  if (copied.ok()) return {};
  ::unlink((renamed ? to : temp).c_str());
  // Name the file in errors given without one.
  const std::string& what = copied.error().message();
  if (what.find(to) == std::string::npos && what.find(from) == std::string::npos) {
    return Error::of(copied.error().code(), "copying " + quoted(from) + " to " + quoted(to));
  }
  return copied;
}

Result<bool> move_file_if_same_volume(const std::string& from, const std::string& to) {
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST)
      return failure(EEXIST, "cannot move " + quoted(from) + " to " + quoted(to));
    return false;
  }
  // A quarantined program must not keep the rights it would run with.
  if (st.st_mode & (S_ISUID | S_ISGID)) ::chmod(to.c_str(), st.st_mode & 0777);
  if (Result<> flushed = flush_rename(from, to); !flushed.ok()) return flushed.error();
  return true;
}

Result<> move_no_replace(const std::string& from, const std::string& to) {
  const int err = rename_no_replace(from, to);
  if (err == 0) return flush_rename(from, to);
  if (err != EXDEV) return failure(err, "cannot move " + quoted(from) + " to " + quoted(to));
  if (Result<> copied = copy_file_keeping(from, to); !copied.ok()) return copied;
  if (::unlink(from.c_str()) != 0) {
    return failure_errno("copied to " + quoted(to) + " but cannot delete " + quoted(from));
  }
  return {};
}

namespace {

constexpr const char* MODE_ATTRIBUTE = "user.qorva.mode";

// A descriptor opened without read access (O_PATH) refuses fchmod and the *xattr calls; its
// /proc name reaches the very file it holds, whatever path led there.
std::string proc_name(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

int chmod_held(int fd, mode_t mode) {
  if (::fchmod(fd, mode) == 0) return 0;
  if (errno != EBADF) return errno;
  return ::chmod(proc_name(fd).c_str(), mode) == 0 ? 0 : errno;
}

void record_mode(int fd, mode_t mode) {
  const std::string bits = std::to_string(mode & 07777);
  if (::fsetxattr(fd, MODE_ATTRIBUTE, bits.data(), bits.size(), 0) != 0 && errno == EBADF) {
    ::setxattr(proc_name(fd).c_str(), MODE_ATTRIBUTE, bits.data(), bits.size(), 0);
  }
}

std::optional<uint32_t> recorded_mode(int fd) {
  char buf[16];
  ssize_t n = ::fgetxattr(fd, MODE_ATTRIBUTE, buf, sizeof buf - 1);
  if (n < 0 && errno == EBADF)
    n = ::getxattr(proc_name(fd).c_str(), MODE_ATTRIBUTE, buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  uint32_t mode = 0;
  for (ssize_t i = 0; i < n; ++i) {
    if (buf[i] < '0' || buf[i] > '9') return std::nullopt;
    mode = mode * 10 + static_cast<uint32_t>(buf[i] - '0');
    if (mode > 07777) return std::nullopt;
  }
  return mode;
}

void forget_mode(int fd) {
  if (::fremovexattr(fd, MODE_ATTRIBUTE) != 0 && errno == EBADF) {
    ::removexattr(proc_name(fd).c_str(), MODE_ATTRIBUTE);
  }
}

// The entry `name` of folder `dir` opened as itself, never through a link: for reading when
// that is allowed, else for its facts alone (O_PATH). A link gives a descriptor of the link.
// O_NONBLOCK: a FIFO's open must not hang; O_NOCTTY: a terminal never becomes ours.
int open_entry(int dir, const char* name) {
  const int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0 || errno == ENOENT || errno == ENOTDIR) return fd;
  return ::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
}

// The path seal_file and its kin act on: opened as itself, never through a link at its end.
int open_no_follow(const std::string& path, struct stat* st) {
  const int fd = open_entry(AT_FDCWD, path.c_str());
  if (fd < 0) return -1;
  if (::fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

void seal_file(const std::string& path) {
  struct stat st;
  Fd fd(open_no_follow(path, &st));
  if (fd.get() < 0) return;
  record_mode(fd.get(), st.st_mode);
  chmod_held(fd.get(), 0600);
}

std::optional<uint32_t> sealed_mode(const std::string& path) {
  struct stat st;
  Fd fd(open_no_follow(path, &st));
  if (fd.get() < 0) return std::nullopt;
  return recorded_mode(fd.get());
}

void unseal_file(const std::string& path, std::optional<uint32_t> mode) {
  struct stat st;
  Fd fd(open_no_follow(path, &st));
  if (fd.get() < 0) return;
  forget_mode(fd.get());
  if (mode) chmod_held(fd.get(), *mode & 01777);
}

void make_private_folder(const std::string& path) {
  ::chmod(path.c_str(), 0700);
}

Result<> remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return failure_errno("cannot delete " + quoted(path));
  return {};
}

Result<> remove_own_file(const std::string& path) {
  // A file's own write bits never guard its name here.
  return remove_file(path);
}

Result<FileReplacement> FileReplacement::begin(const std::string& path, FileAccess access) {
  std::string temp = path + ".XXXXXX";
  Fd out(::mkostemp(temp.data(), O_CLOEXEC));
  if (out.get() < 0) return failure_errno("cannot create a temporary file beside " + quoted(path));
  // mkostemp makes 0600; a usual file is as readable as one written the usual way.
  if (access == FileAccess::usual) ::fchmod(out.get(), 0644);
  return FileReplacement(out.release(), path, std::move(temp));
}

void FileReplacement::_drop() noexcept {
  if (native_ >= 0) ::close(static_cast<int>(std::exchange(native_, -1)));
  if (!temp_.empty()) ::unlink(std::exchange(temp_, {}).c_str());
}

Result<> FileReplacement::write(std::string_view bytes) {
  if (native_ < 0) return failure(EBADF, "cannot write " + quoted(temp_));
  const int fd = static_cast<int>(native_);
  for (size_t off = 0; off < bytes.size();) {
    ssize_t w = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      Error error = failure_errno("cannot write " + quoted(temp_));
      _drop();
      return error;
    }
    off += static_cast<size_t>(w);
  }
  return {};
}

Result<> FileReplacement::commit() {
  if (native_ < 0) return failure(EBADF, "cannot replace " + quoted(path_));
  Fd out(static_cast<int>(std::exchange(native_, -1)));
  const Result<> renamed = [&]() -> Result<> {
    if (::fdatasync(out.get()) != 0) return failure_errno("cannot flush " + quoted(temp_));
    if (out.close_checked() != 0) return failure_errno("cannot close " + quoted(temp_));
    if (::rename(temp_.c_str(), path_.c_str()) != 0) {
      return failure_errno("cannot replace " + quoted(path_));
    }
    return {};
  }();
  if (!renamed.ok()) {
    _drop();
    return renamed;
  }
  temp_.clear();
  // The new content is in place now and a failure cannot bring the old back, so a flush that
  // fails is not reported as a failed write: the next flush of the folder makes it durable.
  Fd in_place(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  (void)sync_folder(parent_folder(path_), in_place.get());
  return {};
}

Result<> append_to_file(const std::string& path, std::string_view bytes) {
  Fd out(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return failure_errno("cannot open " + quoted(path));
  for (size_t off = 0; off < bytes.size();) {
    const ssize_t w = ::write(out.get(), bytes.data() + off, bytes.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return failure_errno("cannot write " + quoted(path));
    off += static_cast<size_t>(w);
  }
  if (out.close_checked() != 0) return failure_errno("cannot close " + quoted(path));
  return {};
}

// ---- Stale temporaries and the list's lock ----

namespace {

constexpr const char* COPY_TEMP_PREFIX = ".qorva-copy-";
constexpr size_t TEMP_TAIL = 6;  // what mkostemp puts in place of XXXXXX

bool is_temp_tail(std::string_view tail) {
  if (tail.size() != TEMP_TAIL) return false;
  for (const char c : tail) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

bool has_temp_form(std::string_view name, std::string_view prefix) {
  return name.size() == prefix.size() + TEMP_TAIL && name.substr(0, prefix.size()) == prefix &&
         is_temp_tail(name.substr(prefix.size()));
}

std::string base_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string plain_file_name(const std::string& name) {
  return name;
}

size_t remove_stale_temporaries(const std::string& path) {
  const std::string folder = parent_folder(path);
  const std::string list_prefix = base_name(path) + ".";
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return 0;
  const int listing = ::dup(dir.get());
  DIR* d = listing < 0 ? nullptr : ::fdopendir(listing);
  if (!d) {
    if (listing >= 0) ::close(listing);
    return 0;
  }
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (has_temp_form(name, list_prefix) || has_temp_form(name, COPY_TEMP_PREFIX)) {
      stale.emplace_back(name);
    }
  }
  ::closedir(d);
  size_t removed = 0;
  for (const std::string& name : stale) {
    struct stat st;
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (::unlinkat(dir.get(), name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

Result<FileLock> FileLock::acquire(const std::string& path) {
  return _acquire(path, true);
}

Result<FileLock> FileLock::try_acquire(const std::string& path) {
  return _acquire(path, false);
}

Result<FileLock> FileLock::_acquire(const std::string& path, bool wait) {
  // O_NONBLOCK keeps a FIFO planted there from hanging the open; only a regular file is used.
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (fd.get() < 0) return failure_errno("cannot open the lock " + quoted(path));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return failure_errno("cannot open the lock " + quoted(path));
  if (!S_ISREG(st.st_mode)) {
    return failure(EINVAL, "cannot lock " + quoted(path) + ": not a regular file");
  }
  while (::flock(fd.get(), wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return failure(EAGAIN, "cannot lock " + quoted(path) + ": another process holds it");
    }
    if (errno != EINTR) return failure_errno("cannot lock " + quoted(path));
  }
  return FileLock(fd.release());
}

void FileLock::_release() noexcept {
  if (native_ >= 0) ::close(static_cast<int>(native_));
  native_ = -1;
}

// ---- Held folders and files ----

namespace {

constexpr int MAX_LINK_HOPS = 40;  // what the kernel allows a path

int fd_of(const HeldFolder& folder) {
  return static_cast<int>(folder.folder().native());
}

using linux_files::identity_of;

Result<> stat_fd(int fd, struct stat* st, const std::string& what) {
  if (::fstat(fd, st) != 0) return failure_errno("cannot stat " + quoted(what));
  return {};
}

// Only root and this user can have made a link that is theirs.
bool trusted_owner(uid_t uid) {
  return uid == 0 || uid == ::geteuid();
}

Result<std::string> link_text(int link_fd, const std::string& what) {
  std::string text(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(link_fd, "", text.data(), text.size());
    if (n < 0) return failure_errno("cannot read the link " + quoted(what));
    if (static_cast<size_t>(n) < text.size()) {
      text.resize(static_cast<size_t>(n));
      return text;
    }
    text.resize(text.size() * 2);
  }
}

std::deque<std::string> components_of(const std::string& path) {
  std::deque<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(start, slash - start);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = slash + 1;
  }
  return parts;
}

int open_root(bool absolute) {
  return ::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// The folder at `path`, one component at a time (see HeldFolder::reach).
Result<Fd> reach_folder(const std::string& path, bool create) {
  if (path.empty()) return failure(ENOENT, "cannot reach folder ''");
  Fd current(open_root(path[0] == '/'));
  if (current.get() < 0) return failure_errno("cannot reach folder " + quoted(path));
  std::deque<std::string> parts = components_of(path);
  int hops = 0;
  while (!parts.empty()) {
    const std::string part = parts.front();
    int fd = ::openat(current.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create && part != "..") {
      // Made here, then opened like any other component: one that someone else made in the
      // meantime is taken as found.
      if (::mkdirat(current.get(), part.c_str(), 0777) != 0 && errno != EEXIST) {
        return failure_errno("cannot create folder " + quoted(path));
      }
      fd = ::openat(current.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return failure_errno("cannot reach folder " + quoted(path));
    Fd next(fd);
    struct stat st;
    if (Result<> looked = stat_fd(next.get(), &st, path); !looked.ok()) return looked.error();
    parts.pop_front();
    if (S_ISDIR(st.st_mode)) {
      current = std::move(next);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) return failure(ENOTDIR, "cannot reach folder " + quoted(path));
    if (!trusted_owner(st.st_uid)) {
      return failure(ELOOP, "cannot reach folder " + quoted(path) + ": the link " + quoted(part) +
                                " on the way belongs to another user");
    }
    if (++hops > MAX_LINK_HOPS) return failure(ELOOP, "cannot reach folder " + quoted(path));
    // The link's own text, read through the descriptor whose owner was just seen.
    const Result<std::string> target = link_text(next.get(), part);
    if (!target.ok()) return target.error();
    if (target->empty()) return failure(ENOENT, "cannot reach folder " + quoted(path));
    std::deque<std::string> more = components_of(*target);
    parts.insert(parts.begin(), more.begin(), more.end());
    if ((*target)[0] == '/') {
      current = Fd(open_root(true));
      if (current.get() < 0) return failure_errno("cannot reach folder " + quoted(path));
    }
  }
  return current;
}

// The folder's entries made durable. A folder that may be changed but not read cannot be
// opened to flush it; then the whole file system is flushed through `same_fs`.
Result<> sync_held_folder(int dir, int same_fs, const std::string& what) {
  Fd readable(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (readable.get() < 0) {
    if ((errno == EACCES || errno == EPERM) && same_fs >= 0) {
      if (::syncfs(same_fs) != 0) {
        return failure_errno("cannot flush the file system of " + quoted(what));
      }
      return {};
    }
    return failure_errno("cannot open folder " + quoted(what));
  }
  if (::fsync(readable.get()) != 0) return failure_errno("cannot flush folder " + quoted(what));
  return {};
}

// A name of the temporaries' form: the prefix and six random letters or digits.
std::string temporary_name(const char* prefix) {
  static const char ALNUM[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  unsigned char random[TEMP_TAIL];
  random_bytes(random, sizeof random);
  std::string name = prefix;
  for (const unsigned char r : random) name.push_back(ALNUM[r % 62]);
  return name;
}

// A new, empty file of ours in `dir`, 0600: unnamed where the file system allows (a crash then
// leaves nothing behind), else under a temporary name whose form remove_stale_temporaries
// knows. *temp_name stays empty for an unnamed one.
Result<Fd> new_file_in(int dir, std::string* temp_name, const std::string& what) {
  temp_name->clear();
  int fd = ::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return Fd(fd);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = temporary_name(COPY_TEMP_PREFIX);
    fd = ::openat(dir, name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      *temp_name = std::move(name);
      return Fd(fd);
    }
    if (errno != EEXIST) break;
  }
  return failure_errno("cannot create a file in " + quoted(what));
}

// Gives the new file its name in `dir`, never replacing anything: 0 or the errno.
int name_new_file(int fd, const std::string& temp_name, int dir, const std::string& name) {
  if (!temp_name.empty()) return rename_at_no_replace(dir, temp_name.c_str(), dir, name.c_str());
  if (::linkat(AT_FDCWD, proc_name(fd).c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
    return 0;
  if (errno != ENOENT) return errno;
  // No /proc: the descriptor itself, which needs the right to read any file's name (root).
  return ::linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
}

// Exactly `size` bytes of `in` from its start into `out`, hashed on the way. FileFault::changed
// when the file ends before (it shrank since it was seen) or goes on after (it grew).
Result<Sha256Digest> copy_hashed(int in, int out, uint64_t size, const std::string& what) {
  Sha256 hash;
  std::vector<char> buf(CHUNK);
  uint64_t done = 0, flushed = 0;
  while (done < size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - done));
    const ssize_t n = ::pread(in, buf.data(), want, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure_errno("cannot read " + quoted(what));
    if (n == 0) return changed(quoted(what) + " changed while it was copied");
    hash.update(buf.data(), static_cast<size_t>(n));
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return failure_errno("cannot write the copy of " + quoted(what));
      off += w;
    }
    done += static_cast<uint64_t>(n);
    if (done - flushed >= CHUNK) {
      start_writeback(out, flushed, done);
      flushed = done;
    }
  }
  char extra;
  if (::pread(in, &extra, 1, static_cast<off_t>(done)) > 0) {
    return changed(quoted(what) + " changed while it was copied");
  }
  return hash.finish();
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The entry `name` of `dir` is the file held (as `held` shows it), not a link or another file.
bool entry_is(int dir, const std::string& name, const struct stat& held) {
  struct stat st;
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && same_file(st, held);
}

// After a rename that moved something else than the held file (its name was swapped in
// between): that entry goes back where it was taken from. When its old name is taken again, a
// link is deleted (it leads nowhere from here) and anything else stays, unlisted, for the user.
Error undo_swapped(int from, const std::string& from_name, int to, const std::string& to_name,
                   const std::string& what) {
  if (rename_at_no_replace(to, to_name.c_str(), from, from_name.c_str()) != 0) {
    struct stat st;
    if (::fstatat(to, to_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      ::unlinkat(to, to_name.c_str(), 0);
    }
  }
  return changed(quoted(what) + " was swapped for another file while it was moved");
}

// Deletes the entry `name` of `dir` only when it is the held file. A name can be swapped
// between a look and an unlink, so the entry is first moved into a folder of ours made beside
// it (0700: no one else can change what is inside), looked at there and deleted; anything
// else found there goes back. A crash in between leaves that folder with the file in it.
Result<> remove_held_entry(int dir, const std::string& name, const struct stat& held,
                           const std::string& what) {
  std::string box;
  for (int attempt = 0;; ++attempt) {
    box = temporary_name(".qorva-gone-");
    if (::mkdirat(dir, box.c_str(), 0700) == 0) break;
    if (errno != EEXIST || attempt == 100) return failure_errno("cannot delete " + quoted(what));
  }
  auto drop_box = [&] { ::unlinkat(dir, box.c_str(), AT_REMOVEDIR); };
  Fd inside(::openat(dir, box.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (inside.get() < 0) {
    const int err = errno;
    drop_box();
    return failure(err, "cannot delete " + quoted(what));
  }
  if (const int err = rename_at_no_replace(dir, name.c_str(), inside.get(), "x")) {
    drop_box();
    return failure(err, "cannot delete " + quoted(what));
  }
  if (!entry_is(inside.get(), "x", held)) {
    if (rename_at_no_replace(inside.get(), "x", dir, name.c_str()) == 0) drop_box();
    return changed(quoted(what) + " was swapped for another file while it was removed");
  }
  if (::unlinkat(inside.get(), "x", 0) != 0) {
    const int err = errno;
    if (rename_at_no_replace(inside.get(), "x", dir, name.c_str()) == 0) drop_box();
    return failure(err, "cannot delete " + quoted(what));
  }
  drop_box();
  return {};
}

// A new file of ours named `name` in `into`: exactly the bytes of `in` that `st` counts (their
// digest compared with `expected` when given), its times, `mode`, the bits `record` recorded
// with it when given, flushed whole before it takes its name, and its folder flushed.
// errc::file_exists when the name is taken; any error leaves nothing of it.
Result<Fd> write_copy(int in, const struct stat& st, int into, const std::string& into_path,
                      const std::string& name, mode_t mode, std::optional<mode_t> record,
                      const Sha256Digest* expected, const std::string& what) {
  const std::string target = join_path(into_path, name);
  std::string temp;
  Result<Fd> out = new_file_in(into, &temp, into_path);
  if (!out.ok()) return out;
  const int fd = out->get();
  bool named = false;
  const Result<> written = [&]() -> Result<> {
    const Result<Sha256Digest> digest =
        copy_hashed(in, fd, static_cast<uint64_t>(st.st_size), what);
    if (!digest.ok()) return digest.error();
    if (expected && *digest != *expected) {
      return changed(quoted(what) + " changed since it was checked");
    }
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(fd, times) != 0) return failure_errno("cannot set times of " + quoted(target));
    if (::fchmod(fd, mode) != 0) return failure_errno("cannot set mode of " + quoted(target));
    if (record) record_mode(fd, *record);
    if (::fdatasync(fd) != 0) return failure_errno("cannot flush " + quoted(target));
    if (const int err = name_new_file(fd, temp, into, name)) {
      return failure(err, "cannot create " + quoted(target));
    }
    named = true;
    temp.clear();
    return sync_held_folder(into, fd, into_path);
  }();
  if (!written.ok()) {
    if (!temp.empty()) ::unlinkat(into, temp.c_str(), 0);
    if (named) ::unlinkat(into, name.c_str(), 0);
    return written.error();
  }
  return out;
}

}  // namespace

Result<HeldFolder> HeldFolder::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return failure_errno("cannot open folder " + quoted(path));
  return HeldFolder(Folder(fd), path);
}

Result<HeldFolder> HeldFolder::reach(const std::string& path, bool create) {
  Result<Fd> fd = reach_folder(path, create);
  if (!fd.ok()) return fd.error();
  return HeldFolder(Folder(fd->release()), path);
}

bool HeldFolder::has(const std::string& name) const {
  struct stat st;
  return ::fstatat(fd_of(*this), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

Result<> HeldFolder::remove(const std::string& name) const {
  if (::unlinkat(fd_of(*this), name.c_str(), 0) != 0) {
    return failure_errno("cannot delete " + quoted(join_path(path_, name)));
  }
  return {};
}

Result<HeldFolder> HeldFolder::duplicate() const {
  const int fd = ::fcntl(fd_of(*this), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return failure_errno("cannot hold folder " + quoted(path_));
  return HeldFolder(Folder(fd), path_);
}

Result<HeldFolder> HeldFolder::reach_parent(const std::string& path, bool create,
                                            std::string* name) {
  const size_t slash = path.rfind('/');
  *name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name->empty() || *name == "." || *name == "..") {
    return failure(EINVAL, "cannot reach " + quoted(path) + ": it names no entry of a folder");
  }
  return reach(parent_folder(path), create);
}

Result<HeldFile> HeldFile::open_in(const HeldFolder& folder, const std::string& name) {
  const std::string what = join_path(folder.path(), name);
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return failure(EINVAL, "cannot open " + quoted(what) + ": not a file's name");
  }
  auto link = [&] { return failure(ELOOP, "cannot open " + quoted(what) + ": a symbolic link"); };
  auto not_regular = [&] {
    return failure(EINVAL, "cannot open " + quoted(what) + ": not a regular file");
  };
  // Looked at before it is opened: nothing but a regular file is opened at all.
  struct stat before;
  if (::fstatat(fd_of(folder), name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
    return failure_errno("cannot open " + quoted(what));
  }
  if (S_ISLNK(before.st_mode)) return link();
  if (!S_ISREG(before.st_mode)) return not_regular();
  Fd fd(open_entry(fd_of(folder), name.c_str()));
  if (fd.get() < 0) {
    if (errno == ELOOP) return link();
    return failure_errno("cannot open " + quoted(what));
  }
  struct stat st;
  if (Result<> looked = stat_fd(fd.get(), &st, what); !looked.ok()) return looked.error();
  if (S_ISLNK(st.st_mode)) return link();
  if (!S_ISREG(st.st_mode)) return not_regular();
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK)) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  Result<HeldFolder> held = folder.duplicate();
  if (!held.ok()) return held.error();
  HeldFile file;
  file.native_ = fd.release();
  file.folder_ = std::move(*held);
  file.name_ = name;
  file.identity_ = identity_of(st);
  return file;
}

void HeldFile::_close() noexcept {
  if (native_ >= 0) ::close(static_cast<int>(native_));
  native_ = -1;
}

void HeldFile::_reread_identity() {
  struct stat st;
  if (::fstat(static_cast<int>(native_), &st) == 0) identity_ = identity_of(st);
}

Result<MoveRoad> HeldFile::quarantine_into(const HeldFolder& to, const std::string& name,
                                           const Sha256Digest* expected, bool flush) {
  const int fd = static_cast<int>(native_);
  const int from = fd_of(folder_);
  const int into = fd_of(to);
  const std::string what = path();
  const std::string target = join_path(to.path(), name);
  struct stat st, to_st;
  if (Result<> looked = stat_fd(fd, &st, what); !looked.ok()) return looked.error();
  if (Result<> looked = stat_fd(into, &to_st, to.path()); !looked.ok()) return looked.error();
  if (!same_content(identity_of(st), identity_)) {
    return changed(quoted(what) + " changed since it was opened");
  }
  // Where the file will be held: taken before anything moves, so that nothing fails after.
  Result<HeldFolder> held_to = to.duplicate();
  if (!held_to.ok()) return held_to.error();

  // The file itself moves when it can be sealed where it lands: ours (another owner's mode
  // cannot be changed) and its one name (a seal would change what its other names show).
  if (st.st_dev == to_st.st_dev && st.st_uid == ::geteuid() && st.st_nlink == 1) {
    const int err = rename_at_no_replace(from, name_.c_str(), into, name.c_str());
    if (err == EEXIST)
      return failure(EEXIST, "cannot move " + quoted(what) + " to " + quoted(target));
    if (err == 0) {
      if (!entry_is(into, name, st)) return undo_swapped(from, name_, into, name, what);
      if (const int seal_err = chmod_held(fd, 0600)) {
        rename_at_no_replace(into, name.c_str(), from, name_.c_str());
        return failure(seal_err, "cannot seal " + quoted(target));
      }
      record_mode(fd, st.st_mode);
      if (flush) {
        Result<> flushed = sync_held_folder(into, fd, to.path());
        if (flushed.ok()) flushed = sync_held_folder(from, fd, folder_.path());
        // Not durable: undone, so an error leaves the file where it was. When even the undo
        // fails the file stays here, sealed, and that is what the caller is told.
        if (!flushed.ok() && rename_at_no_replace(into, name.c_str(), from, name_.c_str()) == 0) {
          forget_mode(fd);
          chmod_held(fd, st.st_mode & 07777);
          return flushed.error();
        }
      }
      _take(std::move(*held_to), name, MoveRoad::renamed, -1);
      return MoveRoad::renamed;
    }
    if (err != EXDEV) return failure(err, "cannot move " + quoted(what) + " to " + quoted(target));
  }

  // A sealed copy of ours, made through the handle, then the original removed.
  Result<Fd> out = write_copy(fd, st, into, to.path(), name, 0600, st.st_mode, expected, what);
  if (!out.ok()) return out.error();
  if (Result<> removed = remove_held_entry(from, name_, st, what); !removed.ok()) {
    ::unlinkat(into, name.c_str(), 0);
    return removed.error();
  }
  // The copy is whole and durable; a removal not flushed is made durable by the next flush.
  if (flush) (void)sync_held_folder(from, fd, folder_.path());
  _take(std::move(*held_to), name, MoveRoad::copied, out->release());
  return MoveRoad::copied;
}

Result<MoveRoad> HeldFile::restore_into(const HeldFolder& to, const std::string& name) {
  const int fd = static_cast<int>(native_);
  const int from = fd_of(folder_);
  const int into = fd_of(to);
  const std::string what = path();
  const std::string target = join_path(to.path(), name);
  struct stat st;
  if (Result<> looked = stat_fd(fd, &st, what); !looked.ok()) return looked.error();
  const std::optional<uint32_t> mode = recorded_mode(fd);
  Result<HeldFolder> held_to = to.duplicate();
  if (!held_to.ok()) return held_to.error();

  // What leaves our own folder is ours: no one else can have swapped it there. In the folder
  // it goes to, someone may rename it at once; it is unsealed through its descriptor all the
  // same, and whatever takes its name there is never moved back into ours.
  const int err = rename_at_no_replace(from, name_.c_str(), into, name.c_str());
  if (err == EEXIST)
    return failure(EEXIST, "cannot move " + quoted(what) + " to " + quoted(target));
  if (err == 0) {
    forget_mode(fd);
    if (mode) chmod_held(fd, *mode & 01777);
    // The move stands; a flush that fails is made up for by the next flush of those folders.
    if (sync_held_folder(into, fd, to.path()).ok()) {
      (void)sync_held_folder(from, fd, folder_.path());
    }
    _take(std::move(*held_to), name, MoveRoad::renamed, -1);
    return MoveRoad::renamed;
  }
  if (err != EXDEV) return failure(err, "cannot move " + quoted(what) + " to " + quoted(target));

  // Another volume: a new file beside the name, linked in whole, then the copy removed.
  Result<Fd> out = write_copy(fd, st, into, to.path(), name, mode ? *mode & 01777 : 0600,
                              std::nullopt, nullptr, what);
  if (!out.ok()) return out.error();
  const int removed = ::unlinkat(from, name_.c_str(), 0) == 0 ? 0 : errno;
  const std::string left = what;
  _take(std::move(*held_to), name, MoveRoad::copied, out->release());
  if (removed != 0) {
    return failure(removed, "copied to " + quoted(target) + " but cannot delete " + quoted(left));
  }
  // The file is whole at its new place; the copy's removal is made durable by the next flush.
  (void)sync_held_folder(from, -1, from_.path());
  return MoveRoad::copied;
}

Result<> flush_moves(const std::vector<const HeldFile*>& files) {
  std::set<std::pair<dev_t, ino_t>> flushed;
  for (const HeldFile* file : files) {
    for (const HeldFolder* folder : {&file->folder_, &file->from_}) {
      if (!folder->is_open()) continue;
      struct stat st;
      if (::fstat(fd_of(*folder), &st) != 0 || !flushed.insert({st.st_dev, st.st_ino}).second) {
        continue;
      }
      Result<> synced =
          sync_held_folder(fd_of(*folder), static_cast<int>(file->native_), folder->path());
      if (!synced.ok()) return synced;
    }
  }
  return {};
}

}  // namespace qorva
