// The fanotify roads: notices on the local mounts that hold the folders, with the names the
// kernel reports (a folder's handle and the entry's name, resolved through the mount), and exec
// permission requests, each held open until it is answered once. Only local mounts are marked,
// and under the scope only those whose mount point lies inside it; an event is told only for a
// path below the folders.
#include <dirent.h>
#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/file_events.h"
#include "platform/file_events_detail.h"
#include "platform/linux/fd.h"
#include "platform/linux/polled_watch.h"
#include "platform/system_info.h"

namespace qorva {
namespace {

using linux_files::Fd;

std::string errno_text(int err) {
  return std::strerror(err);
}

// What /proc/self/fd names the open file or folder by; empty when it cannot be named so.
std::string linked_path(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string path(PATH_MAX, '\0');
  const ssize_t n = ::readlink(link.c_str(), path.data(), path.size());
  if (n <= 0 || static_cast<size_t>(n) >= path.size()) return {};
  path.resize(static_cast<size_t>(n));
  if (path.front() != '/') return {};  // an anonymous file ("memfd:...", "pipe:[...]")
  constexpr std::string_view DELETED = " (deleted)";
  if (path.size() > DELETED.size() &&
      path.compare(path.size() - DELETED.size(), DELETED.size(), DELETED) == 0) {
    return {};
  }
  return path;
}

// An open folder's path, however long: named by the kernel where it can, else found one name
// at a time from the folder up (each folder's entry whose inode is the one below).
std::string folder_path(int fd) {
  if (std::string path = linked_path(fd); !path.empty()) return path;
  std::string below;
  Fd at(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  for (int hops = 0; at.get() >= 0 && hops < 65536; ++hops) {
    struct stat self {};
    if (::fstat(at.get(), &self) != 0) return {};
    Fd up(::openat(at.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat parent {};
    if (up.get() < 0 || ::fstat(up.get(), &parent) != 0) return {};
    if (parent.st_dev == self.st_dev && parent.st_ino == self.st_ino) return {};  // a root
    DIR* dir = ::fdopendir(::fcntl(up.get(), F_DUPFD_CLOEXEC, 0));
    if (!dir) return {};
    std::string name;
    while (const dirent* e = ::readdir(dir)) {
      if (e->d_ino != self.st_ino || !std::strcmp(e->d_name, ".") ||
          !std::strcmp(e->d_name, "..")) {
        continue;
      }
      struct stat st {};
      if (::fstatat(up.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          st.st_dev == self.st_dev && st.st_ino == self.st_ino) {
        name = e->d_name;
        break;
      }
    }
    ::closedir(dir);
    if (name.empty()) return {};
    below = below.empty() ? name : name + "/" + below;
    if (std::string path = linked_path(up.get()); !path.empty()) {
      return path == "/" ? "/" + below : path + "/" + below;
    }
    at = std::move(up);
  }
  return {};
}

bool within_any(std::string_view path, const std::vector<std::string>& folders) {
  return std::any_of(folders.begin(), folders.end(),
                     [&](const std::string& f) { return path_within(path, f); });
}

// A mount to mark, and how.
struct MountPlan {
  std::string mount_point;
  bool whole_file_system = false;  // a file system mark: names of moves and creations too
};

// The local mounts that hold the folders or lie below them, with what was left out and why.
std::vector<MountPlan> plan_mounts(const std::vector<std::string>& roots,
                                   const std::optional<std::vector<std::string>>& scope,
                                   std::vector<FileEvent>& problems) {
  std::vector<Partition> table;
  try {
    table = disk_partitions();
  } catch (const std::exception& e) {
    problems.push_back(file_events_detail::problem({}, e.what()));
    return {};
  }
  std::vector<std::string> wanted;
  for (const std::string& root : roots) {
    const Partition* holder = nullptr;
    for (const Partition& p : table) {
      if (path_within(root, p.mount_point) &&
          (!holder || p.mount_point.size() > holder->mount_point.size())) {
        holder = &p;
      }
    }
    if (holder) wanted.push_back(holder->mount_point);
    for (const Partition& p : table) {
      if (path_within(p.mount_point, root)) wanted.push_back(p.mount_point);
    }
  }
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  std::vector<MountPlan> plans;
  for (const std::string& point : wanted) {
    const auto p = std::find_if(table.begin(), table.end(),
                                [&](const Partition& q) { return q.mount_point == point; });
    if (left_out_file_system(p->fstype)) {
      problems.push_back(file_events_detail::problem(
          point, "not marked: " + point + " is a " + p->fstype +
                     " mount (network, FUSE and pseudo file systems are left out)"));
      continue;
    }
    if (scope && !within_any(point, *scope)) {
      problems.push_back(file_events_detail::problem(
          point, "not marked: the mount " + point + " is not inside QORVA_WATCH_SCOPE"));
      continue;
    }
    MountPlan plan{point, true};
    if (scope) {
      // A file system mark covers every mount of that file system: under the scope, only
      // where none of its mounts lies outside it.
      struct stat own {};
      if (::stat(point.c_str(), &own) != 0) continue;
      for (const Partition& q : table) {
        if (left_out_file_system(q.fstype) || within_any(q.mount_point, *scope)) continue;
        struct stat other {};
        if (::stat(q.mount_point.c_str(), &other) == 0 && other.st_dev == own.st_dev) {
          plan.whole_file_system = false;
          break;
        }
      }
    }
    plans.push_back(std::move(plan));
  }
  return plans;
}

// The root of the mount at `point`, opened without following a link, so that what is marked is
// that very mount: a mark on a folder that is no mount root would mark the mount it lies on (a
// mount table can be stale, or another's). Gives -1 with `why` otherwise.
Fd open_mount_root(const std::string& point, std::string& why) {
  Fd fd(::open(point.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    why = "cannot mark " + point + ": " + errno_text(errno);
    return Fd();
  }
  struct statx st {};
  if (::statx(fd.get(), "", AT_EMPTY_PATH, STATX_BASIC_STATS, &st) != 0 ||
      !(st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) ||
      !(st.stx_attributes & STATX_ATTR_MOUNT_ROOT)) {
    why = "not marked: " + point + " is not the root of a mount";
    return Fd();
  }
  return fd;
}

Error init_failure(int err) {
  if (err == EPERM) {
    return Error::of_errno(err, "fanotify_init (needs CAP_SYS_ADMIN)");
  }
  return Error::of_errno(err, "fanotify_init");
}

// The notices: closed after write, and with names moved in and created.
class MountWatch final : public linux_files::PolledWatch {
 public:
  MountWatch(int fd, int wake_fd, std::vector<std::string> roots, std::vector<FileEvent> first,
             bool names)
      : PolledWatch(fd, wake_fd, std::move(first)), names_(names), roots_(std::move(roots)) {
    if (!names_) {
      _problem({},
               "files moved or renamed into place are not seen: this kernel's fanotify "
               "reports no names (closes are)");
    }
  }

  std::vector<std::string> folders() const override { return roots_; }

  // Marks one mount; false (with its problem told) when the kernel refuses.
  bool mark(const MountPlan& plan) {
    uint64_t mask = FAN_CLOSE_WRITE;
    unsigned flags = FAN_MARK_ADD | FAN_MARK_MOUNT;
    if (names_ && plan.whole_file_system) {
      mask |= FAN_MOVED_TO | FAN_CREATE;
      flags = FAN_MARK_ADD | FAN_MARK_FILESYSTEM;
    }
    std::string why;
    const Fd root = open_mount_root(plan.mount_point, why);
    if (root.get() < 0) {
      _problem(plan.mount_point, why);
      return false;
    }
    if (::fanotify_mark(fd_, flags, mask, root.get(), nullptr) != 0) {
      _problem(plan.mount_point, "cannot mark " + plan.mount_point + ": " + errno_text(errno));
      return false;
    }
    if (names_ && !plan.whole_file_system) {
      _problem(plan.mount_point, "files moved into " + plan.mount_point +
                                     " are not seen: its file system is mounted outside "
                                     "QORVA_WATCH_SCOPE too, so only the mount is marked");
    }
    if (names_) {
      Fd mount(::open(plan.mount_point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      struct statfs fs {};
      if (mount.get() >= 0 && ::fstatfs(mount.get(), &fs) == 0) {
        mounts_.push_back({fs.f_fsid, std::move(mount)});
      }
    }
    return true;
  }

 private:
  struct Mount {
    fsid_t fsid;
    Fd fd;
  };

  void _read_all() override {
    alignas(fanotify_event_metadata) char buffer[64 * 1024];
    for (int rounds = 0; rounds < 64; ++rounds) {
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      auto* m = reinterpret_cast<fanotify_event_metadata*>(buffer);
      for (; FAN_EVENT_OK(m, n); m = FAN_EVENT_NEXT(m, n)) {
        Fd event_fd(m->fd >= 0 ? m->fd : -1);
        if (m->vers != FANOTIFY_METADATA_VERSION) continue;
        if (m->mask & FAN_Q_OVERFLOW) {
          for (const std::string& root : roots_) _event(FileEventKind::rescan_needed, root);
          continue;
        }
        const std::string path = names_ ? _named_path(*m) : linked_path(event_fd.get());
        if (path.empty() || !within_any(path, roots_)) continue;
        const int pid = m->pid;
        auto tell = [&](FileEventKind kind) {
          _event(kind, path);
          pending_.back().pid = pid;
        };
        if (m->mask & FAN_CREATE) tell(FileEventKind::created);
        if (m->mask & FAN_MOVED_TO) tell(FileEventKind::moved_in);
        if (m->mask & FAN_CLOSE_WRITE) tell(FileEventKind::closed_written);
      }
    }
  }

  // The folder's handle opened through its mount, and the entry's name after it.
  std::string _named_path(const fanotify_event_metadata& m) {
    const char* at = reinterpret_cast<const char*>(&m) + m.metadata_len;
    const char* end = reinterpret_cast<const char*>(&m) + m.event_len;
    while (at + sizeof(fanotify_event_info_header) <= end) {
      const auto* header = reinterpret_cast<const fanotify_event_info_header*>(at);
      if (header->len == 0 || at + header->len > end) break;
      if (header->info_type == FAN_EVENT_INFO_TYPE_DFID_NAME) {
        const auto* info = reinterpret_cast<const fanotify_event_info_fid*>(at);
        auto* handle = reinterpret_cast<file_handle*>(const_cast<unsigned char*>(info->handle));
        const char* name = reinterpret_cast<const char*>(handle->f_handle + handle->handle_bytes);
        if (name >= at + header->len) return {};
        const std::string entry(name,
                                ::strnlen(name, static_cast<size_t>(at + header->len - name)));
        for (const Mount& mount : mounts_) {
          if (std::memcmp(&mount.fsid, &info->fsid, sizeof mount.fsid) != 0) continue;
          Fd folder(
              ::open_by_handle_at(mount.fd.get(), handle, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
          if (folder.get() < 0) return {};
          const std::string base = folder_path(folder.get());
          if (base.empty() || entry.empty() || entry == ".") return {};
          return base == "/" ? "/" + entry : base + "/" + entry;
        }
        return {};
      }
      at += header->len;
    }
    return {};
  }

  const bool names_;
  const std::vector<std::string> roots_;
  std::vector<Mount> mounts_;
};

// Every request read and not yet answered, by a serial of its own (a descriptor's number may be
// taken again once it is closed).
class Answerer final : public ExecRequest::Channel {
 public:
  explicit Answerer(int fan_fd) : fan_fd_(fan_fd) {}

  intptr_t hold(int event_fd) {
    std::lock_guard lock(mutex_);
    const intptr_t serial = ++serial_;
    pending_[serial] = event_fd;
    return serial;
  }
  bool answer(intptr_t native, bool allow) override {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(native);
    if (it == pending_.end()) return false;
    _respond(it->second, allow);
    pending_.erase(it);
    return true;
  }
  bool pending(intptr_t native) const override {
    std::lock_guard lock(mutex_);
    return pending_.count(native) != 0;
  }
  // Answers an event at once that no one will hold.
  void answer_now(int event_fd, bool allow) {
    std::lock_guard lock(mutex_);
    _respond(event_fd, allow);
  }
  // Every request allowed and the group closed. Closing alone would not do: a child forked
  // while the group was open holds it too, and one of them waiting on its exec would keep the
  // group, and itself, waiting for good. So the marks go first (nothing new is asked), then
  // what the kernel queued is read and allowed, then what is held here.
  void close_all() {
    std::lock_guard lock(mutex_);
    if (fan_fd_ < 0) return;
    for (const unsigned kind : {0u + FAN_MARK_MOUNT, 0u + FAN_MARK_FILESYSTEM, 0u}) {
      ::fanotify_mark(fan_fd_, FAN_MARK_FLUSH | kind, 0, AT_FDCWD, nullptr);
    }
    alignas(fanotify_event_metadata) char buffer[4096];
    for (ssize_t n; (n = ::read(fan_fd_, buffer, sizeof buffer)) > 0;) {
      auto* m = reinterpret_cast<fanotify_event_metadata*>(buffer);
      for (; FAN_EVENT_OK(m, n); m = FAN_EVENT_NEXT(m, n)) {
        if (m->fd >= 0) _respond(m->fd, true);
      }
    }
    for (const auto& [serial, fd] : pending_) _respond(fd, true);
    pending_.clear();
    ::close(fan_fd_);
    fan_fd_ = -1;
  }

 private:
  void _respond(int event_fd, bool allow) {
    if (fan_fd_ >= 0) {
      const fanotify_response response{event_fd,
                                       static_cast<uint32_t>(allow ? FAN_ALLOW : FAN_DENY)};
      [[maybe_unused]] ssize_t n = ::write(fan_fd_, &response, sizeof response);
    }
    ::close(event_fd);
  }

  mutable std::mutex mutex_;
  int fan_fd_;
  intptr_t serial_ = 0;
  std::map<intptr_t, int> pending_;
};

class ExecWatch final : public linux_files::PolledWatch {
 public:
  ExecWatch(int fd, int wake_fd, std::vector<std::string> roots, std::vector<FileEvent> first)
      : PolledWatch(fd, wake_fd, std::move(first)),
        roots_(std::move(roots)),
        answerer_(std::make_shared<Answerer>(fd)) {}
  ~ExecWatch() override {
    answerer_->close_all();
    fd_ = -1;  // closed by the answerer
  }

  std::vector<std::string> folders() const override { return roots_; }

  bool mark(const MountPlan& plan) {
    std::string why;
    const Fd root = open_mount_root(plan.mount_point, why);
    if (root.get() < 0) {
      _problem(plan.mount_point, why);
      return false;
    }
    if (::fanotify_mark(fd_, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN_EXEC_PERM, root.get(),
                        nullptr) != 0) {
      _problem(plan.mount_point, "cannot mark " + plan.mount_point + ": " + errno_text(errno));
      return false;
    }
    return true;
  }

 private:
  void _read_all() override {
    alignas(fanotify_event_metadata) char buffer[16 * 1024];
    for (int rounds = 0; rounds < 64; ++rounds) {
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      auto* m = reinterpret_cast<fanotify_event_metadata*>(buffer);
      for (; FAN_EVENT_OK(m, n); m = FAN_EVENT_NEXT(m, n)) {
        if (m->fd < 0) continue;  // an overflow: the kernel allowed what it dropped
        if (m->vers != FANOTIFY_METADATA_VERSION || !(m->mask & FAN_OPEN_EXEC_PERM)) {
          answerer_->answer_now(m->fd, true);
          continue;
        }
        _take(m->fd, m->pid);
      }
    }
  }

  void _take(int event_fd, int pid) {
    const std::string path = linked_path(event_fd);
    // What cannot be named below the folders is not ours to hold up.
    if (path.empty() || !within_any(path, roots_)) {
      answerer_->answer_now(event_fd, true);
      return;
    }
    // The request keeps the kernel's descriptor for the answer; the file is read through a
    // copy of it, the very file the kernel is about to run.
    const int copy = ::fcntl(event_fd, F_DUPFD_CLOEXEC, 0);
    Result<RegularFile> file =
        copy < 0 ? Result<RegularFile>(Error::of_errno(errno, "cannot read " + path))
                 : RegularFile::adopt(copy, path);
    if (!file.ok()) {
      answerer_->answer_now(event_fd, true);
      _problem(path, "exec allowed unchecked: " + file.error().message());
      return;
    }
    FileEvent e;
    e.kind = FileEventKind::exec_permission;
    e.path = path;
    e.pid = pid;
    e.request = std::make_shared<ExecRequest>(answerer_, answerer_->hold(event_fd),
                                              std::move(file).value());
    pending_.push_back(std::move(e));
  }

  const std::vector<std::string> roots_;
  std::shared_ptr<Answerer> answerer_;
};

// The watch over a fanotify group `fd`, with each mount that holds the folders marked.
template <class Watch, class... Extra>
Result<std::unique_ptr<FileWatch>> marked(int fd, const std::vector<std::string>& folders,
                                          const WatchOptions& options, Extra... extra) {
  Result<int> wake_fd = linux_files::wake_fd_for(fd);
  if (!wake_fd.ok()) return std::move(wake_fd).error();
  std::vector<std::string> roots = scoped_folders(folders, options.scope);
  std::vector<FileEvent> first = file_events_detail::out_of_scope(folders, options.scope);
  const std::vector<MountPlan> plans = plan_mounts(roots, options.scope, first);
  auto watch = std::make_unique<Watch>(fd, *wake_fd, std::move(roots), std::move(first), extra...);
  for (const MountPlan& plan : plans) watch->mark(plan);
  return std::unique_ptr<FileWatch>(std::move(watch));
}

}  // namespace

Result<std::unique_ptr<FileWatch>> watch_mounts(const std::vector<std::string>& folders,
                                                const WatchOptions& options) {
  constexpr unsigned BASE = FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK;
  constexpr unsigned EVENT_FLAGS = O_RDONLY | O_LARGEFILE | O_CLOEXEC;
  bool names = true;
  int fd = ::fanotify_init(BASE | FAN_REPORT_DFID_NAME, EVENT_FLAGS);
  if (fd < 0 && errno == EINVAL) {
    // A kernel before names were reported: closes alone, with the file's descriptor.
    names = false;
    fd = ::fanotify_init(BASE, EVENT_FLAGS);
  }
  if (fd < 0) return init_failure(errno);
  return marked<MountWatch>(fd, folders, options, names);
}

Result<std::unique_ptr<FileWatch>> watch_execs(const std::vector<std::string>& folders,
                                               const WatchOptions& options) {
  const int fd = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK,
                                 O_RDONLY | O_LARGEFILE | O_CLOEXEC);
  if (fd < 0) return init_failure(errno);
  return marked<ExecWatch>(fd, folders, options);
}

}  // namespace qorva
