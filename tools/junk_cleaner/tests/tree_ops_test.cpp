// The tree operations themselves, where the tasks do not tell their cases apart.
#include "platform/tree_ops.h"

#include <gtest/gtest.h>

#include <map>

#include "tools/junk_cleaner/tests/support/junk_tree.h"

namespace qorva::tools {
namespace {

using testing::JunkTree;
using testing::Link;

TEST(TreeOpsTest, ListingTellsKindsAndNothingOpensThroughALink) {
  JunkTree t;
  t.file("d/文件", 3);
  t.folder("d/子目录");
  t.file("outside/o", 1);
  const Link link = t.link("d/link", t.at("outside"));
  const Link junction = t.junction("d/junction", t.at("outside"));
  // The junction is required, while link may come back as Link::none. In that case it is left out
  // of the expected kinds, and open_child must still refuse the name.
  ASSERT_NE(junction, Link::none);

  const Folder d = Folder::open(t.text("d"));
  ASSERT_TRUE(d.is_open());
  const auto entries = list_folder(d);
  ASSERT_TRUE(entries);
  // Keyed by name, so the order of the listing does not matter. An entry for "." or ".." would
  // appear as an extra key and fail the comparison.
  std::map<std::string, EntryKind> kinds;
  for (const FolderEntry& e : *entries) kinds[e.name] = e.kind;
  std::map<std::string, EntryKind> want{
      {"文件", EntryKind::other}, {"子目录", EntryKind::folder}, {"junction", EntryKind::link}};
  if (link != Link::none) want["link"] = EntryKind::link;
  EXPECT_EQ(kinds, want);

  EXPECT_TRUE(d.open_child("子目录").is_open());
  for (const char* name : {"文件", "link", "junction", "missing", ".", ".."}) {
    EXPECT_FALSE(d.open_child(name).is_open()) << name;
  }
  EXPECT_FALSE(Folder::open(t.text("d/文件")).is_open());
  // A link that is the given path itself is followed.
  EXPECT_TRUE(Folder::open(t.text("d/junction")).is_open());
  EXPECT_TRUE(Folder::open_under(JunkTree::utf8(t.root()), {"d", "子目录"}).is_open());
  // Unlike Folder::open on a whole path, open_under refuses a link among the names below the root.
  EXPECT_FALSE(Folder::open_under(JunkTree::utf8(t.root()), {"d", "junction"}).is_open());

  EXPECT_EQ(target_of(d, "junction"), Target::folder);
  EXPECT_EQ(target_of(d, "子目录"), Target::folder);
  EXPECT_EQ(target_of(d, "文件"), Target::file);
  EXPECT_EQ(target_of(d, "missing"), std::nullopt);
  EXPECT_EQ(length_of_entry(d, "文件"), 3u);
  EXPECT_EQ(length_of_entry(d, "missing"), std::nullopt);
  EXPECT_EQ(size_of_entry(d, "junction"), 1u);  // given by name, measured as what it leads to
  // 文件 gives 3 bytes and 子目录 none. Following a link inside d would add the 1 byte of outside/o and
  // give 4 or more.
  EXPECT_EQ(size_of_folder(d), 3u);
}

TEST(TreeOpsTest, DeletingAndRemovingNeverReachThroughALink) {
  JunkTree t;
  t.file("d/file", 3);
  t.file("d/sub/deep/x", 2);
  t.file("d/sub/深/y", 2);
  t.file("outside/o", 1);
  const Link link = t.link("d/link", t.at("outside"));
  const Link junction = t.junction("d/sub/junction", t.at("outside"));
  ASSERT_NE(junction, Link::none);
  const Folder d = Folder::open(t.text("d"));
  ASSERT_TRUE(d.is_open());

  EXPECT_FALSE(delete_entry(d, "sub"));  // a folder is no single entry
  EXPECT_TRUE(t.has("d/sub/deep/x"));
  EXPECT_TRUE(delete_entry(d, "file"));
  EXPECT_FALSE(t.has("d/file"));
  EXPECT_FALSE(delete_entry(d, "missing"));
  if (link != Link::none) {
    // Wine cannot delete its Unix link as a link: it leaves it rather than reach the target.
    EXPECT_EQ(delete_entry(d, "link"), link == Link::own);
    EXPECT_EQ(t.has("d/link"), link == Link::unix_under_wine);
  }

  // A folder can go only once it is empty, so a junction that Wine leaves behind keeps sub in
  // place, while its real subfolders must be gone either way.
  remove_entry(d, "sub");
  EXPECT_EQ(t.has("d/sub"), junction == Link::unix_under_wine);
  EXPECT_FALSE(t.has("d/sub/deep"));
  EXPECT_FALSE(t.has("d/sub/深"));
  EXPECT_TRUE(t.has("outside/o"));

  t.file("e/f", 1);
  // The trailing slash must not keep the path from naming the folder e, which goes together with
  // its content.
  remove_path(t.text("e") + "/");
  EXPECT_FALSE(t.has("e"));
  // A path that does not exist has to be passed over without an exception and without touching its
  // neighbour outside/o, which is checked at the end.
  remove_path(t.text("outside/missing"));
  remove_path(t.text("d"));
  // Either link left behind, the one directly in d or the one in d/sub, is enough to keep d.
  EXPECT_EQ(t.has("d"), junction == Link::unix_under_wine || link == Link::unix_under_wine);
  EXPECT_TRUE(t.has("outside/o"));
}

}  // namespace
}  // namespace qorva::tools
