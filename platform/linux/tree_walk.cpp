/*
 * Reads single folders for a tree walk and decides which folders a full scan leaves out.
 * list_folder gives each entry a kind and hands it to the caller's callback, which decides whether
 * the listing goes on; links to folders are marked skip. A full scan starts at the root and avoids
 * fixed system folders as well as pseudo file systems found in the mount table.
 */
#include "platform/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/system_info.h"
#include "platform/tree_walk_folder.h"

namespace qorva {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

using tree_walk_detail::EntryKind;

// A link is looked through only to see whether it names a folder, which is never entered.
EntryKind kind_of(int dir_fd, const dirent* e) {
  struct stat st {};
  switch (e->d_type) {
    case DT_DIR:
      return EntryKind::folder;
    case DT_LNK:
      // A dangling link fails this stat and is therefore reported as a file_link.
      if (::fstatat(dir_fd, e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode)) return EntryKind::skip;
      return EntryKind::file_link;
    case DT_UNKNOWN:
      // An entry that cannot be examined is still reported, as a file, rather than dropped.
      if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::file;
      if (S_ISDIR(st.st_mode)) return EntryKind::folder;
      if (!S_ISLNK(st.st_mode)) return EntryKind::file;
      if (::fstatat(dir_fd, e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode)) return EntryKind::skip;
      return EntryKind::file_link;
    default:
      return EntryKind::file;
  }
}

}  // namespace

namespace tree_walk_detail {

// False means the folder could not be opened for listing; a callback that stops early still yields
// true. The name points into readdir's buffer, so a callback that wants to keep it must copy it.
bool list_folder(const Folder& folder, bool skip_dot_names,
                 const std::function<bool(std::string_view name, EntryKind kind)>& entry) {
  if (!folder.is_open()) return false;
  // A listing of its own: the folder's descriptor stays the walk's, for the opens below it.
  const int fd =
      ::openat(static_cast<int>(folder.native()), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // Once fdopendir succeeds, closedir also closes fd. Only on failure does fd still have to be
  // closed by hand.
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (!dir) {
    ::close(fd);
    return false;
  }
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // Tested before kind_of runs, so a skipped name costs no stat.
    if (skip_dot_names && name.front() == '.') continue;
    if (!entry(name, kind_of(::dirfd(dir.get()), e))) break;
  }
  return true;
}

bool names_a_folder(const Folder& folder, std::string_view name) {
  struct stat st {};
  // fstatat needs a terminated string, which a string_view does not promise.
  const std::string text(name);
  return folder.is_open() &&
         ::fstatat(static_cast<int>(folder.native()), text.c_str(), &st, AT_SYMLINK_NOFOLLOW) ==
             0 &&
         S_ISDIR(st.st_mode);
}

}  // namespace tree_walk_detail

std::string full_scan_root() {
  return "/";
}

// disk_partitions throws when the mount table cannot be read, and the scan then goes on with the
// fixed list. The search before adding keeps a mount point that is already listed, such as /proc,
// from appearing twice.
std::vector<std::string> full_scan_skipped_folders() {
  std::vector<std::string> out{"/proc", "/sys", "/dev"};
  try {
    for (const Partition& p : disk_partitions()) {
      if (is_pseudo_file_system(p.fstype) &&
          std::find(out.begin(), out.end(), p.mount_point) == out.end())
        out.push_back(p.mount_point);
    }
  } catch (const std::exception&) {
    // without the mount table, the three fixed folders still stay out
  }
  return out;
}

}  // namespace qorva
