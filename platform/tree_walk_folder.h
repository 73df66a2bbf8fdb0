#pragma once
// Inside the tree walk: what each system gives the walk, one open folder at a time. The order,
// the skipped folders, the folders entered once, the open handles, the cancel and the visits
// are the walk's own (platform/tree_walk.cpp).
#include <functional>
#include <string_view>

#include "platform/folder.h"

namespace qorva::tree_walk_detail {

// `folder` names a folder to walk into; `file_link` a link to anything but a folder (a dangling
// one too); `skip` an entry never handed on (a link to a folder).
enum class EntryKind { file, folder, file_link, skip };

// Hands every entry of the open folder but "." and ".." (and, with skip_dot_names, every name
// beginning with a dot) to `entry` until it returns false. False when it cannot be listed.
bool list_folder(const Folder& folder, bool skip_dot_names,
                 const std::function<bool(std::string_view name, EntryKind kind)>& entry);

// Whether `name` still stands in the open folder as a folder of its own (not a link): one that
// could not be opened is then out of reach, not gone.
bool names_a_folder(const Folder& folder, std::string_view name);

}  // namespace qorva::tree_walk_detail
