#pragma once
// Collection: the candidate paths of a scan below one root, in search order.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engines/check.h"  // SCAN_EXTENSIONS
#include "profile/user_lists.h"

namespace qorva {

// More than this many collected paths end the console's collection (tested after each
// extension).
inline constexpr size_t SCAN_COLLECTION_CAP = 5000;

// One of `count` disjoint shares of a scan: a path belongs to the share its hash names.
struct Shard {
  uint64_t index = 0;
  uint64_t count = 1;
  bool operator==(const Shard&) const = default;
};
// The 64-bit FNV-1a hash of a path relative to the folder scanned, its separators written as
// "/" on every system, so every machine puts a file of a share in the same shard.
uint64_t shard_hash(std::string_view relative_path);
// Whether the path below a root of `root_length` bytes (0: the path as given) is in the shard.
bool in_shard(const Shard& shard, std::string_view path, size_t root_length);
// "i/N" with 0 <= i < N; absent for anything else.
std::optional<Shard> parse_shard(std::string_view text);

struct CollectOptions {
  // Every file below the root instead of the six extensions; dot names included.
  bool all_files = false;
  // Folders never entered (the full scan's pseudo file systems), as the walk names them.
  std::vector<std::string> skip_folders;
  // Folders the user excluded, by identity however they are named: never entered, counted.
  std::vector<std::string> excluded_folders;
  // Links to files are collected (and read through) like the files they name. Otherwise they
  // are only counted: a link inside the tree may name any file of the machine.
  bool follow_links = false;
  // The user's exclusions (and the quarantine folder): an excluded folder is never entered, a
  // file of an excluded extension never collected.
  Exclusions exclusions;
  // More than this many collected paths end the collection after an extension; 0: no cap.
  size_t cap = SCAN_COLLECTION_CAP;
  // The share of the paths this scan takes.
  Shard shard;
};

// What the collection left alone, counted: the links that would have been collected had they
// been followed (in the extensions searched), the folders below the root that stand there but
// could not be opened or listed, how many of the extensions, in search order, were searched
// (all of them with all_files or when nothing is at the root), what the exclusions left out (the
// folders not entered, the root itself when it is excluded, and the files of an excluded
// extension that would have been collected), and the files and folders passed over by name, by
// the cap and by shard.
struct CollectCounts {
  size_t links_not_followed = 0;
  size_t folders_not_listed = 0;
  size_t extensions_searched = std::size(SCAN_EXTENSIONS);
  size_t excluded_folders = 0;
  size_t excluded_files = 0;
  size_t dot_name = 0;
  size_t other_extension = 0;
  size_t extension_not_searched = 0;
  size_t other_shard = 0;
};

// The paths below root, extension by extension: for each, the root's own matches first, then
// folder by folder, depth first, in listing order; no extension is searched once more than
// `cap` paths are collected. Names compare without regard to case; names that begin with a dot
// are neither matched nor entered. The tree is walked once. `cancelled` is asked at each entry;
// a cancelled walk hands back what it had found, in the same order. Nothing at the root, or a
// root that cannot be listed: no paths.
std::vector<std::string> collect_scan_paths(const std::string& root, const CollectOptions& options,
                                            const std::function<bool()>& cancelled = {},
                                            CollectCounts* counts = nullptr);

}  // namespace qorva
