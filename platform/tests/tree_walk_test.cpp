// The tree walk itself: what it hands on, in which order, and where it stops.
#include "platform/tree_walk.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <stdio.h>
#include <sys/resource.h>
#endif

#include <algorithm>
#include <filesystem>
#include <set>

#include "platform/file_ops.h"
#include "platform/folder.h"
#include "platform/install_paths.h"
#include "testing/test_support.h"
#ifdef _WIN32
#include "platform/windows/wide_text.h"
#endif

namespace qorva {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using testing::write_file;

// The paths below the root, with '/' between names whatever the system joins them with.
std::vector<std::string> walk(const std::string& root, const WalkOptions& options = {},
                              size_t stop_after = SIZE_MAX) {
  std::vector<std::string> seen;
  walk_tree(root, options, [&](const std::string& path, std::string_view name) {
    const bool named =
        path.size() > name.size() &&
        path.compare(path.size() - name.size(), name.size(), name) == 0 &&
        (path[path.size() - name.size() - 1] == '/' || path[path.size() - name.size() - 1] == '\\');
    EXPECT_TRUE(named) << path << " does not end in " << name;
    EXPECT_EQ(path.rfind(root, 0), 0u) << path;
    std::string rel = path.substr(root.size() + 1);
    std::replace(rel.begin(), rel.end(), '\\', '/');
    seen.push_back(rel);
    return seen.size() < stop_after;
  });
  return seen;
}

bool make_folder_link(const std::string& target, const std::string& link) {
  return testing::make_link(target, link, true);
}

TEST(TreeWalk, AFoldersOwnEntriesComeBeforeItsSubfolders) {
  TempFolder root;
  write_file(root / "a/b/deep", "x");
  write_file(root / "a/mid", "x");
  write_file(root / "top", "x");
  write_file(root / "c/other", "x");
  const auto seen = walk(root.path().string());
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], "top");
  // Depth first: a's entries, then a/b's, before or after c's as a whole.
  const auto pos = [&](const std::string& p) { return std::find(seen.begin(), seen.end(), p); };
  EXPECT_EQ(pos("a/b/deep") - pos("a/mid"), 1);
}

TEST(TreeWalk, OptionsStopsAndRoots) {
  TempFolder root;
  write_file(root / ".dot/in", "x");
  write_file(root / ".file", "x");
  write_file(root / "plain", "x");
  write_file(root / "skipped/in", "x");
  const std::string base = root.path().string();
  WalkOptions skipping;
  skipping.skip_folders = {join_path(base, "skipped")};
  EXPECT_EQ(walk(base, skipping), std::vector<std::string>{"plain"});
  WalkOptions all;
  all.skip_dot_names = false;
  EXPECT_EQ(walk(base, all).size(), 4u);
  EXPECT_EQ(walk(base, all, 1).size(), 1u);  // the visitor ends the walk

  const auto nothing = [](const std::string&, std::string_view) { return true; };
  EXPECT_FALSE(walk_tree(root.file("missing"), {}, nothing));
  EXPECT_FALSE(walk_tree(root.file("plain"), {}, nothing));
  EXPECT_TRUE(walk_tree(base, {}, nothing, [] { return true; }));
  // Asked before every entry: a walk cancelled at the third question saw two files.
  size_t asked = 0, seen = 0;
  walk_tree(
      base, all, [&](const std::string&, std::string_view) { return ++seen, true; },
      [&] { return ++asked == 3; });
  EXPECT_LE(seen, 2u);
  EXPECT_EQ(asked, 3u);
}

TEST(TreeWalk, ChineseNamesArriveAsUtf8) {
  TempFolder root;
  // Made through our own calls, which take UTF-8 on both systems (this C++ library's
  // std::filesystem reads a narrow path in the C runtime's code page on Windows).
  const std::string base = root.path().string();
  testing::must(create_folders(join_path(base, "样本")));
  testing::must(write_file_atomic(join_path(join_path(base, "样本"), "病毒.exe"), "x"));
  testing::must(write_file_atomic(join_path(base, "文件.txt"), "x"));
  auto seen = walk(base);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"文件.txt", "样本/病毒.exe"}));
}

// Links to folders are never entered, inside the tree or as a way out of it; a link given as
// the root is walked, since the caller named it.
TEST(TreeWalk, LinksToFoldersAreNotEntered) {
  TempFolder root, outside;
  write_file(root / "tree/plain", "x");
  write_file(outside / "secret", "x");
  const std::string tree = root / "tree";
  if (!make_folder_link(outside.path().string(), root / "tree/out") ||
      !make_folder_link(tree, root / "tree/loop") || !make_folder_link(tree, root / "alias")) {
    GTEST_SKIP() << "no symbolic links to folders can be made here";
  }
  EXPECT_EQ(walk(tree), std::vector<std::string>{"plain"});
  WalkOptions all;
  all.skip_dot_names = false;
  EXPECT_EQ(walk(tree, all), std::vector<std::string>{"plain"});
  EXPECT_EQ(walk(root.file("alias")), std::vector<std::string>{"plain"});
  // From above, the alias is a link like the others: the tree is walked through its own name.
  EXPECT_EQ(walk(root.path().string()), std::vector<std::string>{"tree/plain"});
}

#ifndef _WIN32
// Lowers the soft limit of open descriptors for a scope.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min(soft, saved_.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};
#endif

// Depth has no limit: a tree 2,100 folders deep, its paths far past what the system takes at
// once, is walked whole with few folders open (on Linux under a descriptor limit far below the
// depth), and the walk comes back up to what lies beside the chain.
TEST(TreeWalk, DepthHasNoLimit) {
  TempFolder root;
  const size_t depth = testing::deep_tree_depth();
  testing::DeepTree deep(root.path().string(), depth);
  ASSERT_TRUE(deep.made());
  const std::set<std::string> files = {
      deep.write(depth, "evil.exe", "x"), deep.write(depth * 5 / 7, "a/beside.exe", "x"),
      deep.write(depth * 5 / 7, "z/beside.exe", "x"), deep.write(30, "m/near.exe", "x"),
      write_file(root / "top.exe", "x")};
  ASSERT_EQ(files.count(""), 0u);
#ifndef _WIN32
  const DescriptorLimit limit(128);
#endif
  std::multiset<std::string> seen;
  EXPECT_TRUE(walk_tree(root.path().string(), {}, [&](const std::string& path, std::string_view) {
    seen.insert(path);
    return true;
  }));
  EXPECT_EQ(seen, std::multiset<std::string>(files.begin(), files.end()));
}

#ifndef _WIN32
// Far below the top, the walk holds no descriptor on the folders above it and reaches them
// again from below; a folder moved away meanwhile is reached from the top by its names instead
// (never through a link), and the rest of the tree is still walked, once.
TEST(TreeWalk, AFolderMovedAwayWhileItsSubtreeIsWalkedLosesNothingAbove) {
  TempFolder root;
  // Level 100 holds two deep chains, "d" and "e"; whichever is walked first, the other waits
  // at level 100 while the walk is far below it.
  testing::DeepTree upper(root.path().string(), 100);
  ASSERT_TRUE(upper.made());
  const std::string fork = upper.deepest();
  const std::string keep = upper.write(100, "e/keep.txt", "x");
  testing::DeepTree first(fork, 100), second(join_path(fork, "e"), 100);
  ASSERT_TRUE(first.made() && second.made());
  const std::set<std::string> files = {keep, first.write(100, "evil.exe", "x"),
                                       second.write(100, "evil.exe", "x")};
  const Folder root_folder = Folder::open(root.path().string());
  const Folder at_fork = Folder::open(fork);
  ASSERT_TRUE(root_folder.is_open() && at_fork.is_open());
  std::vector<std::string> moved;
  std::multiset<std::string> seen;
  walk_tree(root.path().string(), {}, [&](const std::string& path, std::string_view name) {
    seen.insert(path);
    // At the bottom of a chain its top goes to the root: from below, level 100 is no longer
    // its "..".
    if (name == "evil.exe") {
      const std::string chain = path.rfind(second.deepest(), 0) == 0 ? "e" : "d";
      if (::renameat(static_cast<int>(at_fork.native()), chain.c_str(),
                     static_cast<int>(root_folder.native()), ("moved-" + chain).c_str()) == 0)
        moved.push_back(chain);
    }
    return true;
  });
  for (const std::string& chain : moved) {
    ::renameat(static_cast<int>(root_folder.native()), ("moved-" + chain).c_str(),
               static_cast<int>(at_fork.native()), chain.c_str());
  }
  EXPECT_EQ(moved.size(), 2u);
  EXPECT_EQ(seen, std::multiset<std::string>(files.begin(), files.end()));
}
#endif

TEST(TreeWalk, FullScanRoot) {
#ifdef _WIN32
  EXPECT_EQ(full_scan_root(), "C:\\");
  EXPECT_TRUE(full_scan_skipped_folders().empty());
#else
  EXPECT_EQ(full_scan_root(), "/");
  const auto skipped = full_scan_skipped_folders();
  for (const char* folder : {"/proc", "/sys", "/dev"}) {
    EXPECT_NE(std::find(skipped.begin(), skipped.end(), folder), skipped.end()) << folder;
  }
#endif
}

}  // namespace
}  // namespace qorva
