#include "platform/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/install_paths.h"
#include "platform/system_info.h"

namespace qorva {
namespace {

struct FolderId {
  dev_t dev;
  ino_t ino;
  auto operator<=>(const FolderId&) const = default;
};

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

enum class Kind { folder, other, skip };

// A link is looked through only to see whether it names a folder, which is never entered.
Kind kind_of(int dir_fd, const dirent* e) {
  struct stat st {};
  switch (e->d_type) {
    case DT_DIR:
      return Kind::folder;
    case DT_LNK:
      if (::fstatat(dir_fd, e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode)) return Kind::skip;
      return Kind::other;
    case DT_UNKNOWN:
      if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Kind::other;
      if (S_ISDIR(st.st_mode)) return Kind::folder;
      if (S_ISLNK(st.st_mode) && ::fstatat(dir_fd, e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode))
        return Kind::skip;
      return Kind::other;
    default:
      return Kind::other;
  }
}

}  // namespace

bool walk_tree(const std::string& root, const WalkOptions& options, const WalkVisitor& visit,
               const WalkCancelled& cancelled) {
  std::set<FolderId> entered;
  const std::set<std::string> skipped(options.skip_folders.begin(), options.skip_folders.end());
  // Folders still to walk, the next one last: a folder's own entries come before its subfolders.
  std::vector<std::string> pending{root};
  bool root_listed = false;
  bool first = true;
  while (!pending.empty()) {
    const std::string folder = std::move(pending.back());
    pending.pop_back();
    const int fd = ::open(
        folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | (first ? 0 : O_NOFOLLOW));
    const bool is_root = std::exchange(first, false);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !entered.insert({st.st_dev, st.st_ino}).second) {
      ::close(fd);
      continue;
    }
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
    if (!dir) {
      ::close(fd);
      continue;
    }
    if (is_root) root_listed = true;
    std::vector<std::string> subfolders;
    while (const dirent* e = ::readdir(dir.get())) {
      if (cancelled && cancelled()) return root_listed;
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (options.skip_dot_names && name.front() == '.') continue;
      const Kind kind = kind_of(::dirfd(dir.get()), e);
      if (kind == Kind::skip) continue;
      std::string path = join_path(folder, name);
      if (kind == Kind::folder) {
        if (!skipped.count(path)) subfolders.push_back(std::move(path));
        continue;
      }
      if (!visit(path, name)) return root_listed;
    }
    std::move(subfolders.rbegin(), subfolders.rend(), std::back_inserter(pending));
  }
  return root_listed;
}

std::string full_scan_root() {
  return "/";
}

std::vector<std::string> full_scan_skipped_folders() {
  static const std::set<std::string_view> PSEUDO = {
      "proc",      "sysfs",   "devtmpfs",    "devpts",   "cgroup",    "cgroup2",    "securityfs",
      "debugfs",   "tracefs", "pstore",      "bpf",      "configfs",  "fusectl",    "mqueue",
      "hugetlbfs", "autofs",  "binfmt_misc", "efivarfs", "selinuxfs", "rpc_pipefs", "nsfs"};
  std::vector<std::string> out{"/proc", "/sys", "/dev"};
  try {
    for (const Partition& p : disk_partitions()) {
      if (PSEUDO.count(p.fstype) && std::find(out.begin(), out.end(), p.mount_point) == out.end())
        out.push_back(p.mount_point);
    }
  } catch (const std::exception&) {
    // without the mount table, the three fixed folders still stay out
  }
  return out;
}

}  // namespace qorva
