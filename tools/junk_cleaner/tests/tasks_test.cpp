// The seven tasks and their helpers over temporary trees.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <stdexcept>

#include "tools/junk_cleaner/name_match.h"
#include "tools/junk_cleaner/system_cleaner.h"
#include "tools/junk_cleaner/tests/support/junk_tree.h"

namespace qorva::tools {
namespace {

using testing::JunkTree;
using testing::ScopedEnv;
namespace fs = std::filesystem;

TEST(NameMatchTest, StarsCaseAndLeadingDots) {
  struct Case {
    const char* name;
    const char* pattern;
    bool match;
  };
  const Case cases[] = {
      {"a.TMP", "*.tmp", true},        {"a.b.tmp", "*.tmp", true},
      {"清理.tmp", "*.tmp", true},     {".tmp", "*.tmp", false},
      {".hidden.log", "*.log", false}, {"tmp", "*.tmp", false},
      {"a.tmp.txt", "*.tmp", false},   {"notes.txt", "*.tmp", false},
      {"x.~1", "*.~*", true},          {"x.~", "*.~*", true},
      {"x~", "*.~*", false},           {"abcb", "a*b", true},
      {"abcbc", "a*b", false},         {"a?b", "a?b", true},
      {"axb", "a?b", false},  // only '*' is special
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wildcard_match(c.name, c.pattern), c.match) << c.name << " ~ " << c.pattern;
  }
}

TEST(TempDirsTest, OrderSkipsUnsetAndEmptyKeepsDuplicates) {
  ScopedEnv env;
  env.set("TEMP", "/t");
  env.set("TMP", "/t");
  env.set("SystemRoot", "/w");
  env.set("LOCALAPPDATA", "/l");
  EXPECT_EQ(SystemCleaner().get_temp_dirs(),
            (std::vector<std::string>{"/t", "/t", "/w/Temp", "/l/Temp"}));
  env.set("TMP", "");
  env.set("SystemRoot", std::nullopt);
  EXPECT_EQ(SystemCleaner().get_temp_dirs(), (std::vector<std::string>{"/t", "/l/Temp"}));
}

TEST(GetSizeTest, SumsFileLengthsWithoutEnteringFolderLinks) {
  JunkTree t;
  t.file("d/a", 100);
  t.file("d/sub/b", 200);
  t.file("d/sub/deeper/c", 3);
  t.file("outside/big", 5000);
  t.file("target", 50);
  t.link("d/to_file", t.at("target"));     // counts as what it points to
  t.link("d/to_folder", t.at("outside"));  // not entered
  t.link("d/dangling", t.at("nothing"));   // skipped
  EXPECT_EQ(SystemCleaner::get_size(t.at("d").string()), 353u);
  EXPECT_EQ(SystemCleaner::get_size(t.at("d/a").string()), 100u);
  EXPECT_EQ(SystemCleaner::get_size(t.at("d/to_file").string()), 50u);
  EXPECT_EQ(SystemCleaner::get_size(t.at("missing").string()), 0u);
}

TEST(CleanTempFilesTest, MatchesDirectlyInTheFolderAndCountsWhatWentOrWasMeasured) {
  JunkTree t;
  ScopedEnv env;
  t.point_environment(env);
  env.set("SystemRoot", std::nullopt);
  env.set("LOCALAPPDATA", std::nullopt);
  t.file("temp/a.TMP", 10);
  t.file("temp/.tmp", 11);
  t.file("temp/sub/b.tmp", 12);
  t.file("temp/notes.txt", 13);
  t.file("temp/x.log/inner/data", 100);
  t.file("kept/precious", 7);
  t.file("kept_folder/file", 1000);
  t.link("temp/x.log/to_file", t.at("kept/precious"));
  t.link("temp/x.log/to_folder", t.at("kept_folder"));
  t.link("temp/old.bak", t.at("kept/precious"));  // a matching link: deleted as a link

  // 10 (a.TMP) + 107 (x.log measured: data and the linked file's length) + 7 (old.bak)
  EXPECT_EQ(SystemCleaner().clean_temp_files(), 124u);
  EXPECT_FALSE(t.has("temp/a.TMP"));
  EXPECT_FALSE(t.has("temp/x.log"));
  EXPECT_FALSE(t.has("temp/old.bak"));
  EXPECT_TRUE(t.has("temp/.tmp"));
  EXPECT_TRUE(t.has("temp/sub/b.tmp"));
  EXPECT_TRUE(t.has("temp/notes.txt"));
  EXPECT_TRUE(t.has("kept/precious"));
  EXPECT_TRUE(t.has("kept_folder/file"));
  EXPECT_EQ(SystemCleaner::get_size(t.at("kept").string()), 7u);
}

TEST(CleanTempFilesTest, EachListedFolderIsGoneThroughAndMissingOnesSkipped) {
  JunkTree t;
  ScopedEnv env;
  t.point_environment(env);
  env.set("TMP", t.at("tmp").string());
  env.set("LOCALAPPDATA", t.at("absent").string());
  t.file("temp/one.dmp", 1);
  t.file("tmp/two.chk", 2);
  t.file("win/Temp/three.cache", 4);
  EXPECT_EQ(SystemCleaner().clean_temp_files(), 7u);
}

// Runs `work` in a child that dropped to the unprivileged user; its count comes back.
uint64_t count_as_nobody(const std::function<uint64_t()>& work) {
  const auto n = qorva::testing::result_as_nobody(work);
  if (!n) throw std::runtime_error("child failed");
  return *n;
}

TEST(RefusedDeleteTest, AFileThatCannotGoStaysUncountedAFolderCountsInFull) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to an unprivileged user";
  JunkTree t;
  ScopedEnv env;
  t.point_environment(env);
  // Owned by root and 0755: the child may read all of it and change none of it.
  t.file("temp/keep.tmp", 10);
  t.file("temp/lock.log/held", 20);
  t.file("win/Prefetch/app.pf", 30);
  t.file("win/Temp/in_use", 40);
  t.file("win/SoftwareDistribution/Download/update.cab", 50);

  EXPECT_EQ(count_as_nobody([] { return SystemCleaner().clean_temp_files(); }), 20u);
  EXPECT_EQ(count_as_nobody([] { return SystemCleaner().clean_prefetch(); }), 0u);
  EXPECT_EQ(count_as_nobody([] { return SystemCleaner().clean_system_temp(); }), 40u);
  EXPECT_EQ(count_as_nobody([] { return SystemCleaner().clean_software_distribution(); }), 50u);
  for (const char* p : {"temp/keep.tmp", "temp/lock.log/held", "win/Prefetch/app.pf",
                        "win/Temp/in_use", "win/SoftwareDistribution/Download/update.cab"}) {
    EXPECT_TRUE(t.has(p)) << p;
  }
}

TEST(CleanPrefetchTest, OnlyNamesEndingInLowerCasePfThatAreFiles) {
  JunkTree t;
  ScopedEnv env;
  t.point_environment(env);
  t.file("win/Prefetch/x.pf", 5);
  t.file("win/Prefetch/X.PF", 6);
  t.file("win/Prefetch/notes.txt", 7);
  t.file("win/Prefetch/folder.pf/inside", 8);
  EXPECT_EQ(SystemCleaner().clean_prefetch(), 5u);
  EXPECT_FALSE(t.has("win/Prefetch/x.pf"));
  EXPECT_TRUE(t.has("win/Prefetch/X.PF"));
  EXPECT_TRUE(t.has("win/Prefetch/notes.txt"));
  EXPECT_TRUE(t.has("win/Prefetch/folder.pf/inside"));
}

TEST(CleanThumbnailsTest, NamesHoldingThumbcacheInAnyCase) {
  JunkTree t;
  ScopedEnv env;
  t.point_environment(env);
  const std::string dir = "local/Microsoft/Windows/Explorer/";
  t.file(dir + "thumbcache_32.db", 8);
  t.file(dir + "ThumbCache_idx.DB", 4);
  t.file(dir + "iconcache_16.db", 2);
  t.file(dir + "thumbcache_dir/x", 1);
  EXPECT_EQ(SystemCleaner().clean_thumbnails(), 12u);
  EXPECT_FALSE(t.has(dir + "thumbcache_32.db"));
  EXPECT_FALSE(t.has(dir + "ThumbCache_idx.DB"));
  EXPECT_TRUE(t.has(dir + "iconcache_16.db"));
  EXPECT_TRUE(t.has(dir + "thumbcache_dir/x"));
}

TEST(CleanBrowserCacheTest, CacheFoldersWholeAndFirefoxCacheFoldersAtAnyDepth) {
  JunkTree t;
  ScopedEnv env;
  t.point_environment(env);
  t.file("local/Google/Chrome/User Data/Default/Cache/Cache_Data/f_0001", 30);
  // Edge is not installed: its path is missing and skipped.
  const std::string p1 = "roaming/Mozilla/Firefox/Profiles/p1/";
  t.file(p1 + "diskcache/entries/e1", 40);
  t.file(p1 + "data/SiteCache/s1", 50);
  t.file(p1 + "data/keep", 1);
  t.file(p1 + "settings.db", 2);
  t.file(p1 + "cache.txt", 3);  // files are never picked
  t.file(p1 + "CACHE2/inner/cache3/z", 9);
  t.file("elsewhere/precious", 4);
  t.link(p1 + "linkcache", t.at("elsewhere"));  // a link is no folder to pick

  EXPECT_EQ(SystemCleaner().clean_browser_cache(), 30u + 40u + 50u + 9u);
  EXPECT_FALSE(t.has("local/Google/Chrome/User Data/Default/Cache"));
  EXPECT_TRUE(t.has("local/Google/Chrome/User Data/Default"));
  EXPECT_FALSE(t.has(p1 + "diskcache"));
  EXPECT_FALSE(t.has(p1 + "data/SiteCache"));
  EXPECT_FALSE(t.has(p1 + "CACHE2"));
  for (const std::string& kept : {p1 + "data/keep", p1 + "settings.db", p1 + "cache.txt",
                                  p1 + "linkcache", std::string("elsewhere/precious")}) {
    EXPECT_TRUE(t.has(kept)) << kept;
  }
}

TEST(CleanSystemTempTest, EmptiesTheFolderAndCountsWhatWasMeasuredBefore) {
  JunkTree t;
  ScopedEnv env;
  t.point_environment(env);
  t.file("win/Temp/f", 10);
  t.file("win/Temp/d/e/g", 20);
  t.file("outside/o", 5);
  t.link("win/Temp/d/to_outside", t.at("outside"));
  t.link("win/Temp/top_link", t.at("outside"));
  EXPECT_EQ(SystemCleaner().clean_system_temp(), 30u);
  EXPECT_TRUE(fs::is_empty(t.at("win/Temp")));
  EXPECT_TRUE(t.has("outside/o"));
}

TEST(CleanSoftwareDistributionTest, RemovesTheDownloadFolderItself) {
  JunkTree t;
  ScopedEnv env;
  t.point_environment(env);
  t.file("win/SoftwareDistribution/Download/a/b.cab", 60);
  t.file("win/SoftwareDistribution/DataStore/keep.edb", 1);
  EXPECT_EQ(SystemCleaner().clean_software_distribution(), 60u);
  EXPECT_FALSE(t.has("win/SoftwareDistribution/Download"));
  EXPECT_TRUE(t.has("win/SoftwareDistribution/DataStore/keep.edb"));
}

TEST(CleanRecycleBinTest, FixedPartitionsOnlyAndTheBinFolderStays) {
  JunkTree t;
  t.file("fixed/$Recycle.Bin/S-1-5-21/$R1.doc", 70);
  t.file("fixed/$Recycle.Bin/stray", 5);
  t.file("usb/$Recycle.Bin/S-1-5-21/$R2.doc", 80);
  t.folder("nobin");
  SystemCleaner cleaner;
  cleaner.list_partitions = [&] {
    return std::vector<Partition>{{"/dev/a", t.at("fixed").string(), "ext4", "rw"},
                                  {"/dev/b", t.at("usb").string(), "vfat", "rw,removable"},
                                  {"/dev/c", t.at("nobin").string(), "ext4", "rw"}};
  };
  EXPECT_EQ(cleaner.clean_recycle_bin(), 75u);
  EXPECT_TRUE(t.has("fixed/$Recycle.Bin"));
  EXPECT_TRUE(fs::is_empty(t.at("fixed/$Recycle.Bin")));
  EXPECT_TRUE(t.has("usb/$Recycle.Bin/S-1-5-21/$R2.doc"));

  cleaner.list_partitions = []() -> std::vector<Partition> {
    throw std::runtime_error("no mount table");
  };
  EXPECT_EQ(cleaner.clean_recycle_bin(), 0u);
}

TEST(PlantedLinksTest, ALinkBelowAGivenFolderNeverLeadsTheWorkElsewhere) {
  JunkTree t;
  ScopedEnv env;
  t.point_environment(env);
  // Precious files that match what every task deletes.
  for (const char* name : {"a.tmp", "b.pf", "thumbcache_1.db", "cache/c", "Cache/d", "S-1/e"}) {
    t.file(std::string("precious/") + name, 10);
  }
  t.folder("local");
  t.folder("win");
  t.folder("roaming/Mozilla/Firefox");
  t.folder("mount");
  t.link("local/Temp", t.at("precious"));
  t.link("local/Microsoft", t.at("precious"));
  t.link("local/Google", t.at("precious"));
  t.link("win/Prefetch", t.at("precious"));
  t.link("win/Temp", t.at("precious"));
  t.link("win/SoftwareDistribution", t.at("precious"));
  t.link("roaming/Mozilla/Firefox/Profiles", t.at("precious"));
  t.link("mount/$Recycle.Bin", t.at("precious"));

  SystemCleaner c;
  c.list_partitions = [&] {
    return std::vector<Partition>{{"/dev/x", t.at("mount").string(), "tmpfs", "rw"}};
  };
  env.set("TEMP", std::nullopt);
  const uint64_t total = c.clean_temp_files() + c.clean_recycle_bin() + c.clean_browser_cache() +
                         c.clean_prefetch() + c.clean_system_temp() + c.clean_thumbnails() +
                         c.clean_software_distribution();
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(SystemCleaner::get_size(t.at("precious").string()), 60u);
}

TEST(UnsetVariablesTest, NoFolderIsBuiltFromAnUnsetVariable) {
  JunkTree t;
  ScopedEnv env;
  t.point_environment(env);
  env.set("TEMP", std::nullopt);
  env.set("SystemRoot", std::nullopt);
  env.set("LOCALAPPDATA", std::nullopt);
  env.set("APPDATA", "");
  // What the tasks would reach relative to the working folder if they built paths from nothing.
  t.file("cwd/Prefetch/x.pf", 1);
  t.file("cwd/Temp/a.tmp", 2);
  t.file("cwd/SoftwareDistribution/Download/u", 3);
  t.file("cwd/Microsoft/Windows/Explorer/thumbcache_1.db", 4);
  t.file("cwd/Google/Chrome/User Data/Default/Cache/c", 5);
  t.file("cwd/Mozilla/Firefox/Profiles/p/cache/f", 6);
  const fs::path before = fs::current_path();
  fs::current_path(t.at("cwd"));
  SystemCleaner c;
  const uint64_t total = c.clean_temp_files() + c.clean_prefetch() + c.clean_system_temp() +
                         c.clean_software_distribution() + c.clean_thumbnails() +
                         c.clean_browser_cache();
  fs::current_path(before);
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(SystemCleaner::get_size(t.at("cwd").string()), 21u);
}

}  // namespace
}  // namespace qorva::tools
