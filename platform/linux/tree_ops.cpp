/*
 * Lists, measures and deletes folder trees, mostly through open folder descriptors and single
 * names, so a path changed meanwhile does not redirect the work. list_folder supplies names and
 * kinds; tree_size and the pair remove_below and remove_named recurse over them, opening each
 * subfolder from its parent. Inside a tree, measuring follows a link only to count a file, and
 * deleting removes the link itself. Recursive deletion is best effort: what cannot be removed
 * stays, without a report to the caller. facts_of and files_held_open identify files by the same
 * device and inode pair, so their results can be compared.
 */
#include "platform/tree_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qorva::tools {

namespace {

// Each level holds one descriptor; a deeper tree is left as it is rather than run out of them.
constexpr int MAX_DEPTH = 2048;
// O_DIRECTORY makes the open fail on anything but a folder. Links are followed, as O_NOFOLLOW is
// absent.
constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

int fd_of(const Folder& folder) {
  return static_cast<int>(folder.native());
}

bool one_entry(const std::string& name) {
  return Folder::names_one_entry(name);
}

// The type from the listing usually saves a stat. File systems that do not supply it give
// DT_UNKNOWN, and only then is the entry itself examined, without following a link.
EntryKind kind_of(int dir_fd, const char* name, unsigned char d_type) {
  switch (d_type) {
    case DT_DIR:
      return EntryKind::folder;
    case DT_LNK:
      return EntryKind::link;
    case DT_UNKNOWN: {
      struct stat st {};
      if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::other;
      if (S_ISDIR(st.st_mode)) return EntryKind::folder;
      if (S_ISLNK(st.st_mode)) return EntryKind::link;
      return EntryKind::other;
    }
    default:
      return EntryKind::other;
  }
}

// Adds up file lengths, not disk blocks, and leaves out the folders' own sizes. A 100-byte file, a
// subfolder holding 50 bytes and a link to a 20-byte file give 170. A file reachable by two names
// is counted twice.
uint64_t tree_size(const Folder& folder, int depth) {
  if (depth > MAX_DEPTH) return 0;
  const auto entries = list_folder(folder);
  if (!entries) return 0;  // an unreadable folder is skipped with everything in it
  uint64_t total = 0;
  for (const FolderEntry& e : *entries) {
    if (e.kind == EntryKind::folder) {
      Folder child = folder.open_child(e.name);
      if (child.is_open()) total += tree_size(child, depth + 1);
      continue;
    }
    struct stat st {};
    // A link counts as what it points to, unless that is a folder, which is not entered.
    const int flags = e.kind == EntryKind::link ? 0 : AT_SYMLINK_NOFOLLOW;
    // Dangling links and entries that vanished since the listing add nothing.
    if (::fstatat(fd_of(folder), e.name.c_str(), &st, flags) != 0) continue;
    if (S_ISDIR(st.st_mode)) continue;
    total += static_cast<uint64_t>(st.st_size);
  }
  return total;
}

void remove_named(const Folder& folder, const std::string& name, int depth);

// The listing is complete before the first deletion, so removing entries cannot disturb it. A tree
// cut off at MAX_DEPTH also keeps the folders above the cut, since they are not empty.
void remove_below(const Folder& folder, int depth) {
  if (depth > MAX_DEPTH) return;
  const auto entries = list_folder(folder);
  if (!entries) return;
  for (const FolderEntry& e : *entries) {
    if (e.kind == EntryKind::folder) {
      remove_named(folder, e.name, depth + 1);
    } else if (::unlinkat(fd_of(folder), e.name.c_str(), 0) != 0 && errno == EISDIR) {
      remove_named(folder, e.name, depth + 1);  // a folder took the name since the listing
    }
  }
}

// Opens first and lets the error tell what the name is, instead of testing the type beforehand and
// acting on an answer that may be out of date. Nothing that can change errno may come between
// open_child and the tests below. The contents go first, because AT_REMOVEDIR takes only an empty
// folder.
void remove_named(const Folder& folder, const std::string& name, int depth) {
  Folder child = folder.open_child(name);
  if (child.is_open()) {
    remove_below(child, depth);
    ::unlinkat(fd_of(folder), name.c_str(), AT_REMOVEDIR);
  } else if (errno == ENOTDIR || errno == ELOOP) {
    ::unlinkat(fd_of(folder), name.c_str(), 0);  // a file, or a link deleted as a link
  } else if (errno == EACCES) {
    ::unlinkat(fd_of(folder), name.c_str(), AT_REMOVEDIR);  // unreadable, but maybe empty
  }
}

}  // namespace

// An empty optional means the folder could not be read in full; an empty vector means it has no
// entries.
std::optional<std::vector<FolderEntry>> list_folder(const Folder& folder) {
  if (!folder.is_open()) return std::nullopt;
  // closedir will close the descriptor it was given, so the listing gets a duplicate and the
  // folder's own stays open. The two share one read position, so the same folder must not be
  // listed twice at once.
  const int fd = ::dup(fd_of(folder));
  if (fd < 0) return std::nullopt;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return std::nullopt;
  }
  ::rewinddir(dir);  // the duplicate shares the position of earlier listings
  std::vector<FolderEntry> out;
  // readdir returns null both at the end and on an error, and only errno tells them apart. It is
  // cleared again after each entry because kind_of may have set it.
  errno = 0;
  while (const dirent* d = ::readdir(dir)) {
    const char* n = d->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    out.push_back(FolderEntry{n, kind_of(fd_of(folder), n, d->d_type)});
    errno = 0;
  }
  // Read before closedir, which may change errno.
  const bool failed = errno != 0;
  ::closedir(dir);
  if (failed) return std::nullopt;
  return out;
}

// Follows links, so a link to a folder is a folder and a dangling link gives no target. Everything
// that is not a folder counts as a file, devices and sockets included.
std::optional<Target> target_of(const Folder& folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(fd_of(folder), name.c_str(), &st, 0) != 0) return std::nullopt;
  return S_ISDIR(st.st_mode) ? Target::folder : Target::file;
}

uint64_t size_of_path(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  if (S_ISREG(st.st_mode)) return static_cast<uint64_t>(st.st_size);
  if (!S_ISDIR(st.st_mode)) return 0;
  return tree_size(Folder::open(path), 0);
}

uint64_t size_of_entry(const Folder& folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(fd_of(folder), name.c_str(), &st, 0) != 0) return 0;
  if (S_ISREG(st.st_mode)) return static_cast<uint64_t>(st.st_size);
  if (!S_ISDIR(st.st_mode)) return 0;
  // Measured like a path, so a link to a folder given here is measured as that folder.
  return tree_size(Folder(::openat(fd_of(folder), name.c_str(), DIR_FLAGS)), 0);
}

uint64_t size_of_folder(const Folder& folder) {
  return tree_size(folder, 0);
}

// Does not walk: a folder yields the length of its own entry, not of its contents. Unlike
// size_of_entry, it tells a missing entry from an empty file.
std::optional<uint64_t> length_of_entry(const Folder& folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(fd_of(folder), name.c_str(), &st, 0) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

// Without AT_REMOVEDIR a folder is refused, and a link is removed without touching its target.
bool delete_entry(const Folder& folder, const std::string& name) {
  return folder.is_open() && one_entry(name) && ::unlinkat(fd_of(folder), name.c_str(), 0) == 0;
}

void remove_entry(const Folder& folder, const std::string& name) {
  if (folder.is_open() && one_entry(name)) remove_named(folder, name, 0);
}

void remove_path(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  // "/a/b//" is trimmed to "/a/b" and splits into "/a" and "b"; "/b" gives "/" and "b"; a bare "b"
  // is looked for in the current folder.
  const std::string parent =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
  const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  // "/" and an empty path leave no name, and "." or ".." would mean a folder other than a child of
  // parent, so nothing is deleted.
  if (name.empty() || name == "." || name == "..") return;
  remove_entry(Folder::open(parent), name);
}

std::optional<EntryFacts> facts_of(const Folder& folder, const std::string& name) {
  struct stat st {};
  if (!folder.is_open() || !one_entry(name) ||
      ::fstatat(fd_of(folder), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::nullopt;
  }
  // Devices and pipes match no branch below and keep the default type.
  EntryFacts f;
  if (S_ISREG(st.st_mode)) {
    f.type = EntryFacts::Type::file;
  } else if (S_ISDIR(st.st_mode)) {
    f.type = EntryFacts::Type::folder;
  } else if (S_ISLNK(st.st_mode)) {
    f.type = EntryFacts::Type::link;
  } else if (S_ISSOCK(st.st_mode)) {
    f.type = EntryFacts::Type::socket;
  }
  f.owner = st.st_uid;
  // The later of last change and last read, in whole seconds, so an old file read recently counts
  // as recently touched.
  f.touched = std::max<int64_t>(st.st_mtim.tv_sec, st.st_atim.tv_sec);
  f.size = static_cast<uint64_t>(st.st_size);
  f.identity = FolderKey{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  return f;
}

// A snapshot of the regular files that processes hold through descriptors. Processes whose fd
// folder cannot be read are left out, so a missing key does not prove that a file is unused.
std::set<FolderKey> files_held_open() {
  std::set<FolderKey> held;
  const Folder proc = Folder::open("/proc");
  const auto processes = list_folder(proc);
  if (!processes) return held;
  for (const FolderEntry& p : *processes) {
    // Process folders have all-digit names: "1234" is kept, "self" is passed over.
    if (p.name.find_first_not_of("0123456789") != std::string::npos) continue;
    const Folder fds = Folder::open_under("/proc", {p.name}).open_child("fd");
    const auto entries = list_folder(fds);
    if (!entries) continue;  // gone, or another user's
    for (const FolderEntry& e : *entries) {
      struct stat st {};
      // The descriptor's link leads to the open file itself.
      if (::fstatat(fd_of(fds), e.name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
      held.insert(FolderKey{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
    }
  }
  return held;
}

}  // namespace qorva::tools
