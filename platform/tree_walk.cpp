/*
 * Walks a folder tree with a stack of paths instead of recursion. Each turn pops one folder and
 * has list_folder feed its entries to a callback, which visits non-folders at once and holds
 * subfolders back until the listing ends. The identities of entered folders outlive the turns, so
 * a folder reached a second time is refused. A cancel, or false from the visitor, ends the listing
 * and then the walk.
 */
#include "platform/tree_walk.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/install_paths.h"
#include "platform/tree_walk_folder.h"

namespace qorva {

bool walk_tree(const std::string& root, const WalkOptions& options, const WalkVisitor& visit,
               const WalkCancelled& cancelled) {
  using tree_walk_detail::EntryKind;
  using tree_walk_detail::FolderKey;
  std::set<FolderKey> entered;
  const std::set<std::string> skipped(options.skip_folders.begin(), options.skip_folders.end());
  // Folders still to walk, the next one last: a folder's own entries come before its subfolders.
  std::vector<std::string> pending{root};
  bool root_listed = false;
  bool first = true;
  while (!pending.empty()) {
    const std::string folder = std::move(pending.back());
    pending.pop_back();
    const bool is_root = std::exchange(first, false);
    std::vector<std::string> subfolders;
    bool stopped = false;
    const bool listed = tree_walk_detail::list_folder(
        folder, is_root, options.skip_dot_names,
        [&](const FolderKey& key) { return entered.insert(key).second; },
        [&](std::string_view name, EntryKind kind) {
          if (cancelled && cancelled()) {
            stopped = true;
            return false;
          }
          if (kind == EntryKind::skip) return true;
          std::string path = join_path(folder, name);
          if (kind == EntryKind::folder) {
            if (!skipped.count(path)) subfolders.push_back(std::move(path));
            return true;
          }
          stopped = !visit(path, name);
          return !stopped;
        });
    if (listed && is_root) root_listed = true;
    if (stopped) return root_listed;
    // Reversed because the stack is popped from the back: subfolders a, b are pushed as b, a, so a
    // and its whole subtree come before b.
    std::move(subfolders.rbegin(), subfolders.rend(), std::back_inserter(pending));
  }
  return root_listed;
}

}  // namespace qorva
