#pragma once
// File-tree work of the junk cleaner. Everything below a folder that was opened is reached
// relative to that folder's descriptor (a handle on Windows), never by a path looked up again,
// and links below it (on Windows every reparse point: symbolic links, junctions, mount points)
// are never followed: removal deletes a link as a link and cannot be led out of the folder.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/folder.h"

namespace qorva::tools {

enum class EntryKind { folder, link, other };

struct FolderEntry {
  std::string name;
  EntryKind kind = EntryKind::other;
};

// The folder's entries without "." and ".."; absent when it cannot be read.
std::optional<std::vector<FolderEntry>> list_folder(const Folder& folder);

// What an entry is when links are followed: absent when nothing is there (a dangling link).
enum class Target { file, folder };
std::optional<Target> target_of(const Folder& folder, const std::string& name);

// Measuring: a file (a link counts as what it points to) gives its length; a folder the sum of
// the lengths of the files in its tree, not entering links to folders. Unreadable parts and
// anything else count 0.
uint64_t size_of_path(const std::string& path);
uint64_t size_of_entry(const Folder& folder, const std::string& name);
uint64_t size_of_folder(const Folder& folder);
// The length of an entry's target; absent when it cannot be read.
std::optional<uint64_t> length_of_entry(const Folder& folder, const std::string& name);

// Deletes one non-folder entry (a link itself, never its target). True when it is gone.
bool delete_entry(const Folder& folder, const std::string& name);
// Recursive removal of `name` in `folder`, deepest entries first; a link is deleted as a link.
// What cannot be deleted stays, with the folders that hold it; nothing is reported.
void remove_entry(const Folder& folder, const std::string& name);
// The same for a path: its last component is removed inside its parent folder.
void remove_path(const std::string& path);

// What an entry itself is (a link not followed), for cleaning places that other users share.
struct EntryFacts {
  enum class Type { file, folder, link, socket, other };
  Type type = Type::other;
  uint32_t owner = 0;
  // The newest of its last write and its last read, in seconds since 1970.
  int64_t touched = 0;
  uint64_t size = 0;
  FolderKey identity;  // device and inode
};
// Absent when it cannot be read, and always on Windows, which has no such places.
std::optional<EntryFacts> facts_of(const Folder& folder, const std::string& name);
// The files processes hold open (this one too), as far as this process may look (every
// process as root, else its user's own): each /proc/<pid>/fd read once. Empty on Windows.
std::set<FolderKey> files_held_open();

}  // namespace qorva::tools
