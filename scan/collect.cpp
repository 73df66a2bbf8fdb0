#include "scan/collect.h"

#include <array>

#include "common/text.h"
#include "platform/file_ops.h"
#include "platform/tree_walk.h"

namespace qorva {
namespace {

constexpr size_t EXTENSION_COUNT = std::size(SCAN_EXTENSIONS);

// The extension a name ends with, compared without regard to case; EXTENSION_COUNT for none.
size_t extension_of(std::string_view name) {
  for (size_t i = 0; i < EXTENSION_COUNT; ++i) {
    if (ends_with_ignore_case(name, SCAN_EXTENSIONS[i])) return i;
  }
  return EXTENSION_COUNT;
}

}  // namespace

std::vector<std::string> collect_scan_paths(const std::string& root, const CollectOptions& options,
                                            const std::function<bool()>& cancelled,
                                            size_t* searched) {
  if (searched) *searched = EXTENSION_COUNT;
  if (!path_exists(root)) return {};
  WalkOptions walk;
  walk.skip_dot_names = !options.all_files;
  walk.skip_folders = options.skip_folders;

  if (options.all_files) {
    std::vector<std::string> all;
    walk_tree(
        root, walk,
        [&](const std::string& path, std::string_view) {
          all.push_back(path);
          return true;
        },
        cancelled);
    return all;
  }

  // One walk fills a list per extension, each in the walk's order; joined in search order they
  // are what one search per extension would have found.
  std::array<std::vector<std::string>, EXTENSION_COUNT> found;
  walk_tree(
      root, walk,
      [&](const std::string& path, std::string_view name) {
        const size_t ext = extension_of(name);
        if (ext < EXTENSION_COUNT) found[ext].push_back(path);
        return true;
      },
      cancelled);
  std::vector<std::string> paths;
  if (searched) *searched = 0;
  for (auto& list : found) {
    if (searched) ++*searched;
    if (paths.empty()) {
      paths = std::move(list);
    } else {
      paths.insert(paths.end(), std::make_move_iterator(list.begin()),
                   std::make_move_iterator(list.end()));
    }
    if (paths.size() > SCAN_COLLECTION_CAP) break;
  }
  return paths;
}

}  // namespace qorva
