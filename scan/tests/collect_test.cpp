// Collection below a root: search order, the cap, names, links and folders passed over.
#include "scan/collect.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>

#include "platform/install_paths.h"
#include "platform/tree_walk.h"
#include "testing/test_support.h"

namespace qorva {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using testing::write_file;

// Paths relative to the root with "/" between names, for readable expectations on both systems.
std::vector<std::string> relative(const std::vector<std::string>& paths, const TempFolder& root) {
  std::vector<std::string> out;
  const std::string prefix = root.path().string();
  for (std::string p : paths) {
    if (p.size() > prefix.size() && p.rfind(prefix, 0) == 0) p = p.substr(prefix.size() + 1);
#ifdef _WIN32
    std::replace(p.begin(), p.end(), '\\', '/');
#endif
    out.push_back(p);
  }
  return out;
}

// The walk's listing order is the file system's; tests compare against what a listing gives.
std::vector<std::string> listing(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder))
    names.push_back(e.path().filename().string());
  return names;
}

TEST(Collect, ExtensionByExtensionThenFolderByFolderDepthFirst) {
  TempFolder root;
  for (const char* f : {"b.dll", "a.exe", "sub/c.exe", "sub/deep/d.exe", "sub/e.sys", "z/f.EXE",
                        "z/g.msi", "z/h.txt", "i.Scr", "j.com", "k.exe.bak"}) {
    write_file(root / f, "x");
  }
  const auto got = relative(collect_scan_paths(root.path().string(), {}), root);

  // Expected: per extension, the root's own matches, then each folder in listing order, each
  // folder's files before its subfolders.
  std::vector<std::string> expected;
  for (const char* ext : SCAN_EXTENSIONS) {
    std::function<void(const std::string&, const std::string&)> visit =
        [&](const std::string& folder, const std::string& rel) {
          std::vector<std::string> subs;
          for (const auto& name : listing(folder)) {
            const std::string path = folder + "/" + name;
            if (fs::is_directory(path)) {
              subs.push_back(name);
            } else {
              std::string lower = name;
              std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
              if (lower.ends_with(ext)) expected.push_back(rel + name);
            }
          }
          for (const auto& s : subs) visit(folder + "/" + s, rel + s + "/");
        };
    visit(root.path().string(), "");
  }
  EXPECT_EQ(got, expected);
  // What the order must hold whatever the listing order: extensions in search order.
  ASSERT_EQ(got.size(), 9u);
  EXPECT_EQ(std::set<std::string>(got.begin(), got.begin() + 4),
            (std::set<std::string>{"a.exe", "sub/c.exe", "sub/deep/d.exe", "z/f.EXE"}));
  EXPECT_EQ(std::vector<std::string>(got.begin() + 4, got.end()),
            (std::vector<std::string>{"b.dll", "sub/e.sys", "j.com", "i.Scr", "z/g.msi"}));
}

TEST(Collect, TheCapIsTestedAfterEachWholeExtension) {
  struct Case {
    size_t exe, dll, sys;
    size_t expected;
  };
  for (const Case& c : std::vector<Case>{{4000, 3000, 5, 7000},  // stops after .dll
                                         {5001, 10, 10, 5001},   // .exe alone is over the cap
                                         {5000, 0, 3, 5003},     // exactly 5000 is not over it
                                         {10, 10, 10, 30}}) {
    TempFolder root;
    auto make = [&](size_t n, const char* ext) {
      for (size_t i = 0; i < n; ++i) {
        const std::string dir = root.file("d" + std::to_string(i % 17));
        fs::create_directories(dir);
        std::ofstream(dir + "/f" + std::to_string(i) + ext).put('x');
      }
    };
    make(c.exe, ".exe");
    make(c.dll, ".dll");
    make(c.sys, ".sys");
    const auto got = collect_scan_paths(root.path().string(), {});
    EXPECT_EQ(got.size(), c.expected) << c.exe << "/" << c.dll << "/" << c.sys;
    const size_t sys = std::count_if(got.begin(), got.end(),
                                     [](const std::string& p) { return p.ends_with(".sys"); });
    EXPECT_EQ(sys, c.expected == c.exe + c.dll + c.sys ? c.sys : 0u);
  }
}

TEST(Collect, DotNamesAreNeitherMatchedNorEntered) {
  TempFolder root;
  write_file(root / ".hidden.exe", "x");
  write_file(root / ".cache/in.exe", "x");
  write_file(root / "ok/.x.dll", "x");
  write_file(root / "ok/seen.exe", "x");
  EXPECT_EQ(relative(collect_scan_paths(root.path().string(), {}), root),
            std::vector<std::string>{"ok/seen.exe"});
  // Every file, dot names included, when all files are asked for.
  CollectOptions all;
  all.all_files = true;
  auto got = relative(collect_scan_paths(root.path().string(), all), root);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got,
            (std::vector<std::string>{".cache/in.exe", ".hidden.exe", "ok/.x.dll", "ok/seen.exe"}));
}

// Links to folders are never followed; links to files only when asked, and otherwise counted
// (a link in a user's tree may name any file of the machine).
TEST(Collect, LinksToFoldersAreNeverFollowedAndLinksToFilesOnlyWhenAsked) {
#ifdef _WIN32
  // MinGW's library makes no symbolic links, nor does Wine's CreateSymbolicLinkW (it says it
  // did and makes nothing); the walk's own tests try junctions where they can be made.
  GTEST_SKIP() << "no symbolic links can be made here";
#endif
  TempFolder outside;
  write_file(outside / "elsewhere.exe", "x");
  TempFolder root;
  write_file(root / "a/real.exe", "x");
  write_file(root / "target.exe", "x");
  fs::create_directory_symlink(root.path(), root / "a/loop");        // a loop
  fs::create_directory_symlink(outside.path(), root / "a/outside");  // another tree
  fs::create_symlink(root / "target.exe", root / "a/link.exe");      // a link to a file
  fs::create_symlink(root / "gone", root / "a/dangling.exe");
  // A bind-like second road to one folder cannot be made without privileges; a link to the
  // root given as the root itself is walked once.
  fs::create_directory_symlink(root.path(), outside / "root-link");

  fs::create_symlink(root / "target.exe", root / "a/link.txt");  // not one of the six

  CollectOptions following;
  following.follow_links = true;
  auto got = relative(collect_scan_paths(root.path().string(), following), root);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got,
            (std::vector<std::string>{"a/dangling.exe", "a/link.exe", "a/real.exe", "target.exe"}));
  const auto via_link = collect_scan_paths(outside.file("root-link"), following);
  EXPECT_EQ(via_link.size(), 4u);

  // By default the links are counted instead, as far as the search would have taken them.
  CollectCounts counts{99, 99};
  got = relative(collect_scan_paths(root.path().string(), {}, {}, &counts), root);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a/real.exe", "target.exe"}));
  EXPECT_EQ(counts.links_not_followed, 2u);
  EXPECT_EQ(counts.folders_not_listed, 0u);  // a link to a folder is no folder out of reach
  CollectOptions all;
  all.all_files = true;
  EXPECT_EQ(collect_scan_paths(root.path().string(), all, {}, &counts).size(), 2u);
  EXPECT_EQ(counts.links_not_followed, 3u);
}

TEST(Collect, AMissingRootOrAFileAsTheRootGivesNothing) {
  TempFolder root;
  write_file(root / "c.exe", "x");
  EXPECT_TRUE(collect_scan_paths(root.file("nothing-here"), {}).empty());
  EXPECT_TRUE(collect_scan_paths("", {}).empty());
  EXPECT_TRUE(collect_scan_paths(root.file("c.exe"), {}).empty());
}

#ifndef _WIN32
// Windows has no unprivileged user to drop to, and under Wine the test is root on Linux.
// Folders that cannot be listed are passed over, and counted.
TEST(Collect, UnlistableFoldersArePassedOver) {
  if (::geteuid() == 0 && !testing::can_drop_privileges()) GTEST_SKIP();
  TempFolder root;
  write_file(root / "open/a.exe", "x");
  write_file(root / "shut/b.exe", "x");
  write_file(root / "c.exe", "x");
  fs::permissions(root / "shut", fs::perms::none);
  testing::give_to_nobody(root.path().string());
  testing::give_to_nobody(root / "open");
  testing::run_unprivileged([&] {
    CollectCounts counts;
    auto got = relative(collect_scan_paths(root.path().string(), {}, {}, &counts), root);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"c.exe", "open/a.exe"}));
    EXPECT_EQ(counts.folders_not_listed, 1u);
  });
}
#endif

TEST(Collect, SkippedFoldersAndCancelStopTheWalk) {
  TempFolder root;
  for (int i = 0; i < 50; ++i) write_file(root / ("d/f" + std::to_string(i) + ".exe"), "x");
  write_file(root / "proc/p.exe", "x");
  CollectOptions skip;
  skip.skip_folders = {root.file("proc")};
  EXPECT_EQ(collect_scan_paths(root.path().string(), skip).size(), 50u);

  int asked = 0;
  const auto partial = collect_scan_paths(root.path().string(), {}, [&] { return ++asked > 10; });
  EXPECT_LT(partial.size(), 10u);
  EXPECT_LE(asked, 12);
}

// An excluded folder is refused before it is opened, whatever lies below it and whatever names
// begin like it; an excluded extension is left out where it would have been collected; both are
// counted, and an excluded root gives nothing.
TEST(Collect, ExcludedFoldersAreNeverEnteredAndExcludedExtensionsNeverCollected) {
  TempFolder root;
  for (const char* f : {"a.exe", "big.iso.exe", "keep/b.exe", "keep/c.DLL", "build/x.exe",
                        "build/deep/y.exe", "builds/z.exe", "other/build/w.exe", "n.txt"}) {
    write_file(root / f, "x");
  }
  UserLists lists;
  // On Windows the name of the folder matches without regard to case.
#ifdef _WIN32
  lists.folders = {root.file("BUILD")};
#else
  lists.folders = {root.file("build")};
#endif
  lists.extensions = {"dll"};
  CollectOptions options;
  options.exclusions = Exclusions(lists, {root.file("quarantine-folder")});
  write_file(root / "quarantine-folder/q.exe", "x");
  CollectCounts counts;
  std::vector<std::string> found =
      relative(collect_scan_paths(root.path().string(), options, {}, &counts), root);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"a.exe", "big.iso.exe", "builds/z.exe", "keep/b.exe",
                                             "other/build/w.exe"}));
  EXPECT_EQ(counts.excluded_folders, 2u);
  EXPECT_EQ(counts.excluded_files, 1u);
  EXPECT_EQ(counts.folders_not_listed, 0u);

  options.all_files = true;
  found = relative(collect_scan_paths(root.path().string(), options, {}, &counts), root);
  EXPECT_EQ(std::count(found.begin(), found.end(), "n.txt"), 1);
  EXPECT_EQ(std::count(found.begin(), found.end(), "keep/c.DLL"), 0);
  EXPECT_EQ(std::count_if(found.begin(), found.end(),
                          [](const std::string& p) { return p.starts_with("build/"); }),
            0);
  EXPECT_EQ(counts.excluded_files, 1u);

  EXPECT_TRUE(collect_scan_paths(root.file("build"), options, {}, &counts).empty());
  EXPECT_EQ(counts.excluded_folders, 1u);
}

// What the collection leaves out is counted by reason; a table of trees.
TEST(Collect, EveryPathLeftOutIsCountedByItsReason) {
  struct Case {
    const char* what;
    std::vector<std::string> files;
    std::function<void(CollectOptions&, const TempFolder&)> options;
    size_t collected;
    // Of the counts: extensions searched, dot names, other extensions, not searched, excluded.
    size_t searched, dot_name, other_extension, not_searched, excluded;
  };
  auto none = [](CollectOptions&, const TempFolder&) {};
  const std::vector<Case> cases = {
      {"dot names, a folder once",
       {".a.exe", ".hid/x.exe", ".hid/y.dll", "b.exe"},
       none,
       1,
       6,
       2,
       0,
       0,
       0},
      {"other extensions", {"a.txt", "b.exe", "c", "d/e.exe.bak"}, none, 1, 6, 0, 3, 0, 0},
      {"the cap",
       {"1.exe", "2.exe", "3.exe", "d.dll", "m.msi", "n.txt"},
       [](CollectOptions& o, const TempFolder&) { o.cap = 2; },
       3,
       1,
       0,
       1,
       2,
       0},
      {"no cap",
       {"1.exe", "2.exe", "3.exe", "d.dll", "m.msi"},
       [](CollectOptions& o, const TempFolder&) { o.cap = 0; },
       5,
       6,
       0,
       0,
       0,
       0},
      {"every file",
       {".a", "b.txt", ".d/e"},
       [](CollectOptions& o, const TempFolder&) { o.all_files = true; },
       3,
       6,
       0,
       0,
       0,
       0},
      // Known by identity, whatever the name it is given by.
      {"excluded folders",
       {"ex/a.exe", "ex/sub/b.exe", "in/c.exe", "in/ex2/d.exe"},
       [](CollectOptions& o, const TempFolder& root) {
#ifdef _WIN32
         const std::string other_name = join_path(root.file("in"), "ex2");
#else
         const std::string other_name = root.file("in") + "/../in/./ex2";
#endif
         o.excluded_folders = {root.file("ex"), other_name, root.file("missing")};
       },
       1,
       6,
       0,
       0,
       0,
       2},
      {"excluded root",
       {"a.exe"},
       [](CollectOptions& o, const TempFolder& root) {
         o.excluded_folders = {root.path().string()};
       },
       0,
       6,
       0,
       0,
       0,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder root;
    for (const std::string& f : c.files) write_file(root / f, "x");
    CollectOptions options;
    c.options(options, root);
    CollectCounts counts;
    const auto paths = collect_scan_paths(root.path().string(), options, {}, &counts);
    EXPECT_EQ(paths.size(), c.collected) << ::testing::PrintToString(relative(paths, root));
    EXPECT_EQ(counts.links_not_followed, 0u);
    EXPECT_EQ(counts.folders_not_listed, 0u);
    EXPECT_EQ(counts.extensions_searched, c.searched);
    EXPECT_EQ(counts.dot_name, c.dot_name);
    EXPECT_EQ(counts.other_extension, c.other_extension);
    EXPECT_EQ(counts.extension_not_searched, c.not_searched);
    EXPECT_EQ(counts.excluded_folders, c.excluded);
    EXPECT_EQ(counts.excluded_files, 0u);
    EXPECT_EQ(counts.other_shard, 0u);
  }
}

TEST(Collect, LinksOfOtherExtensionsCountAsSuch) {
  TempFolder root;
  write_file(root / "target.bin", "x");
  if (!testing::make_link(root.file("target.bin"), root.file("l.exe")) ||
      !testing::make_link(root.file("target.bin"), root.file("l.txt")))
    GTEST_SKIP() << "no symbolic links can be made here";
  CollectCounts counts;
  EXPECT_TRUE(collect_scan_paths(root.path().string(), {}, {}, &counts).empty());
  EXPECT_EQ(counts.links_not_followed, 1u);
  EXPECT_EQ(counts.other_extension, 2u);  // target.bin and l.txt
}

// The shard of a path is the FNV-1a hash of its path below the root with "/" between names, so
// every system puts a file in the same one; the shards are disjoint and make up the whole.
TEST(Shard, TheHashIsFnv1aOfTheRelativePathOnEverySystem) {
  EXPECT_EQ(shard_hash(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(shard_hash("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(shard_hash("foobar"), 0x85944171f73967e8ull);
  EXPECT_EQ(shard_hash("sub\\a.exe"), shard_hash("sub/a.exe"));
  // Relative to the root however the root ends.
  const Shard s{1, 7};
  for (const char* name : {"a.exe", "sub/b.dll", "x/y/z.exe"}) {
    EXPECT_EQ(in_shard(s, std::string("/r/") + name, 2), shard_hash(name) % 7 == 1) << name;
    EXPECT_EQ(in_shard(s, std::string("/r/") + name, 3), shard_hash(name) % 7 == 1) << name;
  }
  EXPECT_TRUE(in_shard(Shard{}, "anything", 0));
}

TEST(Shard, OnlyIOfNWithIBelowNIsAShard) {
  const struct {
    const char* text;
    std::optional<Shard> shard;
  } cases[] = {{"0/1", Shard{0, 1}},
               {"3/4", Shard{3, 4}},
               {"0/4", Shard{0, 4}},
               {"4/4", std::nullopt},
               {"0/0", std::nullopt},
               {"-1/4", std::nullopt},
               {"1/-4", std::nullopt},
               {"+1/4", std::nullopt},
               {"1/+4", std::nullopt},
               {"a/4", std::nullopt},
               {"1/b", std::nullopt},
               {"1", std::nullopt},
               {"1/2/3", std::nullopt},
               {"/4", std::nullopt},
               {"1/", std::nullopt},
               {" 1/4", std::nullopt},
               {"1/4 ", std::nullopt},
               {"", std::nullopt},
               {"1/99999999999999999999999", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_shard(c.text), c.shard) << c.text;
}

TEST(Shard, TheShardsOfATreeAreDisjointAndMakeUpTheWholeCollection) {
  TempFolder root;
  for (int i = 0; i < 60; ++i) {
    write_file(
        root / (std::to_string(i % 5) + "/f" + std::to_string(i) + (i % 3 ? ".exe" : ".dll")), "x");
  }
  const auto whole = collect_scan_paths(root.path().string(), {});
  ASSERT_EQ(whole.size(), 60u);
  std::multiset<std::string> joined;
  for (uint64_t i = 0; i < 4; ++i) {
    CollectOptions options;
    options.shard = {i, 4};
    CollectCounts counts;
    const auto part = collect_scan_paths(root.path().string(), options, {}, &counts);
    EXPECT_EQ(part.size() + counts.other_shard, 60u);
    EXPECT_LT(part.size(), 30u);  // a share, not nearly all
    joined.insert(part.begin(), part.end());
  }
  EXPECT_EQ(joined, std::multiset<std::string>(whole.begin(), whole.end()));
}

#ifdef _WIN32
TEST(FullScan, TheSystemDriveWhole) {
  EXPECT_EQ(full_scan_root(), "C:\\");
  EXPECT_TRUE(full_scan_skipped_folders().empty());
}
#else
TEST(FullScan, PseudoFileSystemsStayOut) {
  TempFolder dir;
  // The mount table seam: proc, sysfs, a tmpfs (kept: it may hold files) and a cgroup2.
  write_file(dir / "mountinfo",
             "22 1 0:21 / /proc rw - proc proc rw\n"
             "23 1 0:22 / /sys rw - sysfs sysfs rw\n"
             "24 1 0:23 / /run rw - tmpfs tmpfs rw\n"
             "25 23 0:24 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"
             "26 1 0:25 / /mnt/proc2 rw - proc proc rw\n");
  testing::ScopedEnv env("QORVA_MOUNTINFO", dir.file("mountinfo"));
  EXPECT_EQ(full_scan_root(), "/");
  auto skipped = full_scan_skipped_folders();
  std::sort(skipped.begin(), skipped.end());
  EXPECT_EQ(skipped,
            (std::vector<std::string>{"/dev", "/mnt/proc2", "/proc", "/sys", "/sys/fs/cgroup"}));
}

#endif

}  // namespace
}  // namespace qorva
