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
                                            CollectCounts* counts) {
  if (counts) *counts = {};
  if (!path_exists(root)) return {};
  const Exclusions& excluded = options.exclusions;
  if (excluded.excludes_folder(root)) {
    if (counts) counts->excluded_folders = 1;
    return {};
  }
  size_t unlisted = 0;
  size_t excluded_folders = 0, excluded_files = 0;
  WalkOptions walk;
  walk.skip_dot_names = !options.all_files;
  walk.skip_folders = options.skip_folders;
  walk.on_unlisted = [&](const std::string&) { ++unlisted; };
  if (!excluded.folders().empty()) {
    walk.skip_folder = [&](const std::string& path) {
      const bool skip = excluded.excludes_folder(path);
      excluded_folders += skip;
      return skip;
    };
  }
  // Only what would have been collected counts as left out by its extension.
  const auto keep = [&](std::string_view name) {
    if (!excluded.excludes_extension(name)) return true;
    ++excluded_files;
    return false;
  };
  const auto finish = [&](CollectCounts taken) {
    taken.excluded_folders = excluded_folders;
    taken.excluded_files = excluded_files;
    if (counts) *counts = taken;
  };

  if (options.all_files) {
    std::vector<std::string> all;
    size_t links = 0;
    if (!options.follow_links) {
      walk.on_link = [&](const std::string&, std::string_view) { return ++links, true; };
    }
    walk_tree(
        root, walk,
        [&](const std::string& path, std::string_view name) {
          if (keep(name)) all.push_back(path);
          return true;
        },
        cancelled);
    finish({links, unlisted, EXTENSION_COUNT});
    return all;
  }

  // One walk fills a list per extension, each in the walk's order; joined in search order they
  // are what one search per extension would have found.
  std::array<std::vector<std::string>, EXTENSION_COUNT> found;
  std::array<size_t, EXTENSION_COUNT> links{};
  if (!options.follow_links) {
    walk.on_link = [&](const std::string&, std::string_view name) {
      const size_t ext = extension_of(name);
      if (ext < EXTENSION_COUNT) ++links[ext];
      return true;
    };
  }
  walk_tree(
      root, walk,
      [&](const std::string& path, std::string_view name) {
        const size_t ext = extension_of(name);
        if (ext < EXTENSION_COUNT && keep(name)) found[ext].push_back(path);
        return true;
      },
      cancelled);
  std::vector<std::string> paths;
  size_t skipped_links = 0;
  size_t searched = 0;
  for (size_t ext = 0; ext < EXTENSION_COUNT; ++ext) {
    std::vector<std::string>& list = found[ext];
    skipped_links += links[ext];
    ++searched;
    if (paths.empty()) {
      paths = std::move(list);
    } else {
      paths.insert(paths.end(), std::make_move_iterator(list.begin()),
                   std::make_move_iterator(list.end()));
    }
    if (paths.size() > SCAN_COLLECTION_CAP) break;
  }
  finish({skipped_links, unlisted, searched});
  return paths;
}

}  // namespace qorva
