// The tree walk itself: what it hands on, in which order, and where it stops.
#include "platform/tree_walk.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/testing/test_support.h"

namespace qorva {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using testing::write_file;

std::vector<std::string> walk(const std::string& root, const WalkOptions& options = {},
                              size_t stop_after = SIZE_MAX) {
  std::vector<std::string> seen;
  walk_tree(root, options, [&](const std::string& path, std::string_view name) {
    EXPECT_EQ(fs::path(path).filename().string(), name);
    seen.push_back(path.substr(root.size() + 1));
    return seen.size() < stop_after;
  });
  return seen;
}

TEST(TreeWalk, AFoldersOwnEntriesComeBeforeItsSubfolders) {
  TempFolder root;
  write_file(root / "a/b/deep", "x");
  write_file(root / "a/mid", "x");
  write_file(root / "top", "x");
  write_file(root / "c/other", "x");
  const auto seen = walk(root.path());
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
  EXPECT_EQ(walk(root.path()), std::vector<std::string>{"plain"});
  WalkOptions all;
  all.skip_dot_names = false;
  EXPECT_EQ(walk(root.path(), all).size(), 3u);
  EXPECT_EQ(walk(root.path(), all, 1).size(), 1u);  // the visitor ends the walk

  // A link given as the root is walked; a root that cannot be listed gives false.
  fs::create_directory_symlink(root.path(), root / "self");
  EXPECT_EQ(walk(root.file("self")), std::vector<std::string>{"plain"});
  const auto nothing = [](const std::string&, std::string_view) { return true; };
  EXPECT_FALSE(walk_tree(root.file("missing"), {}, nothing));
  EXPECT_FALSE(walk_tree(root.file("plain"), {}, nothing));
  EXPECT_TRUE(walk_tree(root.path(), {}, nothing, [] { return true; }));
}

}  // namespace
}  // namespace qorva
