/*
 * Walks the tree below a root once and returns the paths a scan should check, counting what it
 * passes over by reason. A file is matched by extension (unless all files are wanted), then tested
 * against the excluded extensions, then against the shard. Matches wait in one list per extension
 * and are joined in the order of SCAN_EXTENSIONS until the cap is passed. The walk's callbacks
 * capture locals by reference, so they are valid only during the call.
 */
#include "scan/collect.h"

#include <array>
#include <charconv>

#include "common/text.h"
#include "platform/file_ops.h"
#include "platform/folder.h"
#include "platform/tree_walk.h"

namespace qorva {
namespace {

// One past the last valid index: it sizes the per-extension arrays and doubles as the "no match"
// value.
constexpr size_t EXTENSION_COUNT = std::size(SCAN_EXTENSIONS);

// The extension a name ends with, compared without regard to case; EXTENSION_COUNT for none.
size_t extension_of(std::string_view name) {
  for (size_t i = 0; i < EXTENSION_COUNT; ++i) {
    if (ends_with_ignore_case(name, SCAN_EXTENSIONS[i])) return i;
  }
  return EXTENSION_COUNT;
}

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

}  // namespace

// FNV-1a folds in each byte with XOR before multiplying; the unsigned product wraps modulo 2^64,
// as the algorithm requires. Changing anything here moves files to other shards.
uint64_t shard_hash(std::string_view relative_path) {
  uint64_t h = 14695981039346656037ull;
  for (char c : relative_path) {
    // Without the cast, a byte above 0x7F would be sign-extended where char is signed, and UTF-8
    // names would hash differently between platforms.
    h ^= static_cast<unsigned char>(is_separator(c) ? '/' : c);
    h *= 1099511628211ull;
  }
  return h;
}

// A count of 0 or 1 takes every path, which also keeps the modulo below from dividing by zero.
// With root "/srv" (length 4), "/srv/a/b.exe" is hashed as "a/b.exe".
bool in_shard(const Shard& shard, std::string_view path, size_t root_length) {
  if (shard.count <= 1) return true;
  // substr throws when the start lies past the end, hence the clamp for a path shorter than its
  // root.
  std::string_view relative = path.substr(std::min(root_length, path.size()));
  while (!relative.empty() && is_separator(relative.front())) relative.remove_prefix(1);
  return shard_hash(relative) % shard.count == shard.index;
}

// "2/8" gives index 2 of 8. "8/8" fails because the index must be below the count, "0/0" because
// the count is zero, and "1/2/3" because the number after the first slash does not end its text.
std::optional<Shard> parse_shard(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view digits) -> std::optional<uint64_t> {
    uint64_t n = 0;
    if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // Overflow sets ec; trailing characters leave `end` short of the text's end.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return n;
  };
  const auto index = number(text.substr(0, slash));
  const auto count = number(text.substr(slash + 1));
  if (!index || !count || *count == 0 || *index >= *count) return std::nullopt;
  return Shard{*index, *count};
}

std::vector<std::string> collect_scan_paths(const std::string& root, const CollectOptions& options,
                                            const std::function<bool()>& cancelled,
                                            CollectCounts* counts) {
  CollectCounts own;
  // Without a caller's struct the counts go to a local one, so the callbacks need no null test.
  CollectCounts& c = counts ? *counts : own;
  // Clears what a reused struct held. extensions_searched returns to its full default, which the
  // early returns and the all_files branch report unchanged.
  c = {};
  if (!path_exists(root)) return {};
  const Exclusions& excluded = options.exclusions;
  if (excluded.excludes_folder(root)) {
    c.excluded_folders = 1;
    return {};
  }
  WalkOptions walk;
  walk.skip_dot_names = !options.all_files;
  walk.skip_folders = options.skip_folders;
  walk.on_unlisted = [&](const std::string&) { ++c.folders_not_listed; };
  walk.on_dot_name = [&](const std::string&) { ++c.dot_name; };
  if (!excluded.folders().empty()) {
    walk.skip_folder = [&](const std::string& path) {
      const bool skip = excluded.excludes_folder(path);
      c.excluded_folders += skip;
      return skip;
    };
  }
  // Folders excluded by identity, however they were named.
  for (const std::string& folder : options.excluded_folders) {
    if (auto key = Folder::open(folder).key()) walk.excluded.push_back(*key);
  }
  walk.on_excluded = [&](const std::string&) { ++c.excluded_folders; };
  // Only what would have been collected counts as left out by its extension.
  const auto keep = [&](std::string_view name) {
    if (!excluded.excludes_extension(name)) return true;
    ++c.excluded_files;
    return false;
  };
  const size_t root_length = root.size();
  // Whether a path this collection would take is in its share (else counted for another).
  auto ours = [&](const std::string& path) {
    // Has a side effect: call it at most once per path, and after the other tests, or a path is
    // counted under two reasons.
    if (in_shard(options.shard, path, root_length)) return true;
    ++c.other_shard;
    return false;
  };

  if (options.all_files) {
    std::vector<std::string> all;
    if (!options.follow_links) {
      walk.on_link = [&](const std::string& path, std::string_view) {
        if (ours(path)) ++c.links_not_followed;
        return true;
      };
    }
    walk_tree(
        root, walk,
        [&](const std::string& path, std::string_view name) {
          if (keep(name) && ours(path)) all.push_back(path);
          return true;
        },
        cancelled);
    return all;
  }

  // One walk fills a list per extension, each in the walk's order; joined in search order they
  // are what one search per extension would have found.
  std::array<std::vector<std::string>, EXTENSION_COUNT> found;
  // Links are held per extension because only the cap, applied after the walk, decides whether
  // they count as not followed or as not searched.
  std::array<size_t, EXTENSION_COUNT> links{};
  if (!options.follow_links) {
    walk.on_link = [&](const std::string& path, std::string_view name) {
      const size_t ext = extension_of(name);
      if (ext == EXTENSION_COUNT) {
        ++c.other_extension;
      } else if (ours(path)) {
        ++links[ext];
      }
      return true;
    };
  }
  walk_tree(
      root, walk,
      [&](const std::string& path, std::string_view name) {
        const size_t ext = extension_of(name);
        // This test must come before found[ext], since EXTENSION_COUNT is past the array's end.
        if (ext == EXTENSION_COUNT) {
          ++c.other_extension;
        } else if (keep(name) && ours(path)) {
          found[ext].push_back(path);
        }
        return true;
      },
      cancelled);
  std::vector<std::string> paths;
  size_t searched = 0;
  for (size_t ext = 0; ext < EXTENSION_COUNT; ++ext) {
    // `searched` equals `ext` only while no earlier extension was refused, so the first refusal
    // closes all later ones. With a cap of 5000 and lists of 3000, 2500 and 10, the first two are
    // taken whole (5500 paths) and the 10 are counted as not searched. Exactly 5000 paths would
    // still admit the next list.
    if (searched == ext && !(options.cap && paths.size() > options.cap)) {
      std::vector<std::string>& list = found[ext];
      c.links_not_followed += links[ext];
      ++searched;
      if (paths.empty()) {
        paths = std::move(list);
      } else {
        paths.insert(paths.end(), std::make_move_iterator(list.begin()),
                     std::make_move_iterator(list.end()));
      }
    } else {
      c.extension_not_searched += found[ext].size() + links[ext];
    }
  }
  c.extensions_searched = searched;
  return paths;
}

}  // namespace qorva
