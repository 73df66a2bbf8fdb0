#pragma once
// Inside the tree walk: what each system gives the walk, one folder at a time. The order, the
// skipped folders, the folders entered once, the cancel and the visits are the walk's own
// (platform/tree_walk.cpp).
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace qorva::tree_walk_detail {

// A folder's identity on its system (device and inode; volume serial and file index).
struct FolderKey {
  uint64_t volume = 0;
  uint64_t file = 0;
  auto operator<=>(const FolderKey&) const = default;
};

// `folder` names a folder to walk into; `skip` an entry never handed on (a link to a folder).
enum class EntryKind { file, folder, skip };

// Opens the folder (a link followed for the root alone) and asks `enter` with its identity
// whether to list it; then hands every entry but "." and ".." (and, with skip_dot_names, every
// name beginning with a dot) to `entry` until it returns false. False when the folder cannot be
// opened or listed, or `enter` refused it.
bool list_folder(const std::string& folder, bool is_root, bool skip_dot_names,
                 const std::function<bool(const FolderKey&)>& enter,
                 const std::function<bool(std::string_view name, EntryKind kind)>& entry);

}  // namespace qorva::tree_walk_detail
