#pragma once
// Collection: the candidate paths of a scan below one root, in search order.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "engines/check.h"  // SCAN_EXTENSIONS
#include "profile/user_lists.h"

namespace qorva {

// More than this many collected paths end the collection (tested after each extension).
inline constexpr size_t SCAN_COLLECTION_CAP = 5000;

struct CollectOptions {
  // Every file below the root instead of the six extensions; dot names included.
  bool all_files = false;
  // Folders never entered (the full scan's pseudo file systems).
  std::vector<std::string> skip_folders;
  // Links to files are collected (and read through) like the files they name. Otherwise they
  // are only counted: a link inside the tree may name any file of the machine.
  bool follow_links = false;
  // The user's exclusions (and the quarantine folder): an excluded folder is never entered, a
  // file of an excluded extension never collected.
  Exclusions exclusions;
};

// The paths below root, extension by extension: for each, the root's own matches first, then
// folder by folder, depth first, in listing order; no extension is searched once more than
// SCAN_COLLECTION_CAP paths are collected. Names compare without regard to case; names that
// begin with a dot are neither matched nor entered. The tree is walked once. `cancelled` is
// asked at each entry; a cancelled walk hands back what it had found, in the same order.
// Nothing at the root, or a root that cannot be listed: no paths.
// What the collection left alone, counted: the links that would have been collected had they
// been followed (in the extensions searched), the folders below the root that stand there but
// could not be opened or listed, and how many of the extensions, in search order, were searched
// (all of them with all_files or when nothing is at the root); and what the exclusions left
// out: the folders not entered (the root itself when it is excluded) and the files of an
// excluded extension that would have been collected.
struct CollectCounts {
  size_t links_not_followed = 0;
  size_t folders_not_listed = 0;
  size_t extensions_searched = std::size(SCAN_EXTENSIONS);
  size_t excluded_folders = 0;
  size_t excluded_files = 0;
};
std::vector<std::string> collect_scan_paths(const std::string& root, const CollectOptions& options,
                                            const std::function<bool()>& cancelled = {},
                                            CollectCounts* counts = nullptr);

}  // namespace qorva
