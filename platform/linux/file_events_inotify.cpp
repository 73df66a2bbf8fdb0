// The inotify road: one watch per folder of the trees, added as folders appear (and the files
// already in them told), dropped as they go. A watch is added through the open folder's
// descriptor (/proc/self/fd/N), so a folder of any depth is watched, and a name swapped for a
// link on the way is never followed.
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/file_events.h"
#include "platform/file_events_detail.h"
#include "platform/folder.h"
#include "platform/linux/polled_watch.h"
#include "platform/system_info.h"
#include "platform/tree_walk_folder.h"

namespace qorva {
namespace {

using tree_walk_detail::EntryKind;

constexpr uint32_t FOLDER_MASK = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE |
                                 IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

std::string errno_text(int err) {
  return std::strerror(err);
}

size_t system_watch_limit() {
  const auto text = read_system_text("/proc/sys/fs/inotify/max_user_watches");
  if (!text) return SIZE_MAX;
  size_t value = 0;
  bool any = false;
  for (char c : *text) {
    if (c < '0' || c > '9') break;
    any = true;
    if (value > (SIZE_MAX - 9) / 10) return SIZE_MAX;
    value = value * 10 + static_cast<size_t>(c - '0');
  }
  return any ? value : SIZE_MAX;
}

class InotifyWatch final : public linux_files::PolledWatch {
 public:
  InotifyWatch(int fd, int wake_fd, std::vector<std::string> roots, size_t limit,
               std::vector<FileEvent> first)
      : PolledWatch(fd, wake_fd, std::move(first)), roots_(std::move(roots)), limit_(limit) {
    for (const std::string& root : roots_) _add_tree(root, false, true);
  }

  std::vector<std::string> folders() const override { return roots_; }

 private:
  // Watches `path` and every folder below it; with `tell_files`, the files found are told as
  // moved in (they arrived with the folder, or before its watch was set).
  void _add_tree(const std::string& top, bool tell_files, bool is_root) {
    std::vector<std::string> todo{top};
    while (!todo.empty()) {
      const std::string path = std::move(todo.back());
      todo.pop_back();
      Folder folder = Folder::open(path);
      if (!folder.is_open()) {
        const int err = errno;
        // A folder gone again before it could be watched has nothing left to tell.
        if (is_root || (err != ENOENT && err != ENOTDIR)) {
          _problem(path, "cannot watch " + path + ": " + errno_text(err));
        }
        continue;
      }
      if (!_add_watch(folder, path)) continue;
      tree_walk_detail::list_folder(folder, false, [&](std::string_view name, EntryKind kind) {
        std::string child = path == "/" ? "/" + std::string(name) : path + "/" + std::string(name);
        if (kind == EntryKind::folder) {
          todo.push_back(std::move(child));
        } else if (kind == EntryKind::file && tell_files) {
          _event(FileEventKind::moved_in, std::move(child));
        }
        return true;
      });
      is_root = false;
    }
  }

  bool _add_watch(const Folder& folder, const std::string& path) {
    if (by_path_.size() >= limit_) {
      _limit_reached(path);
      return false;
    }
    const std::string handle = "/proc/self/fd/" + std::to_string(folder.native());
    // The magic link is the folder itself; IN_DONT_FOLLOW would watch the link.
    const int wd = ::inotify_add_watch(fd_, handle.c_str(), FOLDER_MASK & ~IN_DONT_FOLLOW);
    if (wd < 0) {
      const int err = errno;
      if (err == ENOSPC) {
        _limit_reached(path);
      } else {
        _problem(path, "cannot watch " + path + ": " + errno_text(err));
      }
      return false;
    }
    // The same folder reached again (a hard-linked or bind-mounted one) keeps its first name.
    if (auto it = by_wd_.find(wd); it != by_wd_.end()) return false;
    by_wd_[wd] = path;
    by_path_[path] = wd;
    return true;
  }

  void _limit_reached(const std::string& path) {
    if (limit_said_) return;
    limit_said_ = true;
    _problem(path, "inotify watch limit reached (" + std::to_string(limit_) + " watches): " + path +
                       " and other folders are not watched");
  }

  void _read_all() override {
    alignas(inotify_event) char buffer[64 * 1024];
    for (int rounds = 0; rounds < 64; ++rounds) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        _take(*e);
      }
    }
    // Nothing followed a folder's move away: it left the trees.
    _moved_away();
  }

  // A folder moved out of the trees takes its watches with it. The kernel queues a rename's
  // two halves one after the other, so any other event after the first half means it left.
  void _moved_away() {
    if (moved_from_) _forget_tree(moved_from_->second);
    moved_from_.reset();
  }

  void _take(const inotify_event& e) {
    if (moved_from_ && !((e.mask & IN_MOVED_TO) && e.cookie == moved_from_->first)) {
      _moved_away();
    }
    if (e.mask & IN_Q_OVERFLOW) {
      _rebuild();
      return;
    }
    auto at = by_wd_.find(e.wd);
    if (at == by_wd_.end()) return;
    const std::string folder = at->second;
    if (e.mask & IN_IGNORED) {
      // The folder is gone (or moved off its file system); a root's loss is said. Its path may
      // name a new folder's watch by now: the kernel drops a watch only once nothing holds
      // the old folder open.
      if (auto named = by_path_.find(folder); named != by_path_.end() && named->second == e.wd) {
        by_path_.erase(named);
      }
      by_wd_.erase(at);
      if (_is_root(folder)) _problem(folder, "watched folder removed: " + folder);
      return;
    }
    if (e.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) return;  // IN_IGNORED or the move tells the rest
    if (e.len == 0) return;
    const std::string name(e.name, ::strnlen(e.name, e.len));
    const std::string path = folder == "/" ? "/" + name : folder + "/" + name;
    if (e.mask & IN_ISDIR) {
      if (e.mask & IN_MOVED_FROM) {
        moved_from_.emplace(e.cookie, path);
      } else if (e.mask & IN_MOVED_TO) {
        if (moved_from_ && moved_from_->first == e.cookie) {
          _rename_tree(moved_from_->second, path);
          moved_from_.reset();
        } else {
          _add_tree(path, true, false);
        }
      } else if (e.mask & IN_CREATE) {
        _add_tree(path, true, false);
      }
      return;
    }
    if (e.mask & IN_CLOSE_WRITE) _event(FileEventKind::closed_written, path);
    if (e.mask & IN_MOVED_TO) _event(FileEventKind::moved_in, path);
    if (e.mask & IN_CREATE) _event(FileEventKind::created, path);
  }

  // After lost events the folders' names may be stale and new folders unwatched: every watch
  // is set again from the roots, and only then is the rescan asked for, so nothing made while
  // the caller rescans goes unseen.
  void _rebuild() {
    for (const auto& [wd, path] : by_wd_) ::inotify_rm_watch(fd_, wd);
    by_wd_.clear();
    by_path_.clear();
    moved_from_.reset();
    for (const std::string& root : roots_) _add_tree(root, false, true);
    for (const std::string& root : roots_) _event(FileEventKind::rescan_needed, root);
  }

  bool _is_root(const std::string& path) const {
    for (const std::string& root : roots_) {
      if (root == path) return true;
    }
    return false;
  }

  // The paths below `from` (itself too), as the map holds them.
  std::vector<std::pair<std::string, int>> _below(const std::string& from) const {
    std::vector<std::pair<std::string, int>> out;
    for (auto it = by_path_.lower_bound(from); it != by_path_.end(); ++it) {
      if (!path_within(it->first, from)) {
        if (it->first.compare(0, from.size(), from) != 0) break;
        continue;  // "a/b-c" sorts between "a/b" and "a/b/..."
      }
      out.emplace_back(*it);
    }
    return out;
  }

  void _rename_tree(const std::string& from, const std::string& to) {
    for (auto& [path, wd] : _below(from)) {
      const std::string renamed = to + path.substr(from.size());
      by_path_.erase(path);
      by_path_[renamed] = wd;
      by_wd_[wd] = renamed;
    }
  }

  void _forget_tree(const std::string& from) {
    for (auto& [path, wd] : _below(from)) {
      ::inotify_rm_watch(fd_, wd);
      by_path_.erase(path);
      by_wd_.erase(wd);
    }
  }

  const std::vector<std::string> roots_;
  const size_t limit_;
  bool limit_said_ = false;
  std::unordered_map<int, std::string> by_wd_;
  std::map<std::string, int> by_path_;
  std::optional<std::pair<uint32_t, std::string>> moved_from_;  // a folder's move's first half
};

}  // namespace

Result<std::unique_ptr<FileWatch>> watch_folders(const std::vector<std::string>& folders,
                                                 const WatchOptions& options) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Error::of_errno(errno, "inotify_init1");
  Result<int> wake_fd = linux_files::wake_fd_for(fd);
  if (!wake_fd.ok()) return std::move(wake_fd).error();
  std::vector<std::string> roots = scoped_folders(folders, options.scope);
  const size_t limit = options.watch_limit ? *options.watch_limit : system_watch_limit();
  return std::unique_ptr<FileWatch>(
      std::make_unique<InotifyWatch>(fd, *wake_fd, std::move(roots), limit,
                                     file_events_detail::out_of_scope(folders, options.scope)));
}

}  // namespace qorva
