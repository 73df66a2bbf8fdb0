// The seven tasks and their helpers over temporary trees.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#endif

#include "tools/junk_cleaner/name_match.h"
#include "tools/junk_cleaner/system_cleaner.h"
#include "tools/junk_cleaner/tests/support/junk_tree.h"

namespace qorva::tools {
namespace {

using testing::JunkTree;
using testing::Link;
using testing::native;
using testing::ScopedEnv;
namespace fs = std::filesystem;

// The pattern has to cover the whole name: a*b takes abcb, where the star stands for "bc", but not
// abcbc, which ends in c. A star may also stand for nothing, as the last one does for "x.~". A
// name that starts with a dot is not matched by a leading star.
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
      {"垃圾.LOG", "*.log", true},     {"备份.Bak", "*.bak", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wildcard_match(c.name, c.pattern), c.match) << c.name << " ~ " << c.pattern;
  }
}

TEST(TempDirsTest, OrderSkipsUnsetAndEmptyKeepsDuplicates) {
  ScopedEnv env;
  const std::string t = native("/t"), w = native("/w"), l = native("/l");
  env.set("TEMP", t);
  env.set("TMP", t);
  env.set("SystemRoot", w);
  env.set("LOCALAPPDATA", l);
  // Joined with the system's separator, as the cleaner joins its paths.
  EXPECT_EQ(SystemCleaner().get_temp_dirs(),
            (std::vector<std::string>{t, t, native("/w/Temp"), native("/l/Temp")}));
  // An empty value must be dropped like an unset one; joined as it stands, it would name a folder
  // that nobody configured.
  env.set("TMP", "");
  env.set("SystemRoot", std::nullopt);
  EXPECT_EQ(SystemCleaner().get_temp_dirs(), (std::vector<std::string>{t, native("/l/Temp")}));
}

TEST(SystemRootTest, TheVariableElseTheSystemsOwnFolderOnWindows) {
  ScopedEnv env;
  env.set("QORVA_JUNK_SYSTEM_ROOT", std::nullopt);
  env.set("LOCALAPPDATA", std::nullopt);
  env.set("SystemRoot", native("/sr"));
  EXPECT_EQ(SystemCleaner::system_root(), native("/sr"));
  // The test seam stands in for SystemRoot everywhere, the temporary folders included.
  env.set("QORVA_JUNK_SYSTEM_ROOT", native("/seam"));
  EXPECT_EQ(SystemCleaner::system_root(), native("/seam"));
  // With LOCALAPPDATA unset, the entry built from the system root is the last one, so back() picks
  // it.
  EXPECT_EQ(SystemCleaner().get_temp_dirs().back(), native("/seam/Temp"));
  env.set("QORVA_JUNK_SYSTEM_ROOT", std::nullopt);
  // Unset and empty are two different states of the environment and both must lead to the same
  // fallback.
  for (const std::optional<std::string>& unset :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    env.set("SystemRoot", unset);
#ifdef _WIN32
    EXPECT_EQ(SystemCleaner::system_root(), "C:\\Windows");
#else
    EXPECT_EQ(SystemCleaner::system_root(), std::nullopt);  // no folder built from nothing
#endif
  }
}

TEST(GetSizeTest, SumsFileLengthsWithoutEnteringFolderLinks) {
  JunkTree t;
  t.file("d/a", 100);
  t.file("d/sub/b", 200);
  t.file("d/sub/deeper/c", 3);
  t.file("d/子目录/清单.txt", 4);
  t.file("outside/big", 5000);
  t.link("d/to_folder", t.at("outside"));     // not entered
  t.junction("d/junction", t.at("outside"));  // not entered
  t.link("d/dangling", t.at("nothing"));      // skipped
  // 100 + 200 + 3 + 4 = 307. Had either link been entered, the 5000 bytes of outside would show in
  // the sum.
  EXPECT_EQ(SystemCleaner::get_size(t.text("d")), 307u);
  EXPECT_EQ(SystemCleaner::get_size(t.text("d/a")), 100u);
  EXPECT_EQ(SystemCleaner::get_size(t.text("d/子目录")), 4u);
  EXPECT_EQ(SystemCleaner::get_size(t.text("missing")), 0u);
  // A link given itself is measured as what it leads to.
  if (t.has("d/to_folder")) {
    // Only checked where the link could be made. The difference from above is deliberate: links
    // are left out during the walk, but the path handed in is followed.
    EXPECT_EQ(SystemCleaner::get_size(t.text("d/to_folder")), 5000u);
  }
}

TEST(FileLinksTest, AFileLinkCountsAsItsTargetAndIsDeletedAsItself) {
  JunkTree t;
  ScopedEnv env;
  t.point_environment(env);
  t.file("kept/precious", 7);
  if (t.link("temp/old.bak", t.at("kept/precious")) == Link::none) {
    GTEST_SKIP() << "this system makes no symbolic link to a file here (Wine 8 makes none)";
  }
  // This link lies inside a matching folder, so it is counted by the measuring of that folder: 100
  // + 7 = 107. old.bak above is matched by its own name and adds its 7 separately.
  t.link("temp/x.log/to_file", t.at("kept/precious"));
  t.file("temp/x.log/data", 100);
  EXPECT_EQ(SystemCleaner::get_size(t.text("temp/old.bak")), 7u);
  EXPECT_EQ(SystemCleaner::get_size(t.text("temp/x.log")), 107u);
  // old.bak: 7 when deleted; x.log: 107 as measured.
  EXPECT_EQ(SystemCleaner().clean_temp_files(), 114u);
  EXPECT_FALSE(t.has("temp/old.bak"));
  EXPECT_FALSE(t.has("temp/x.log"));
  // The target still has its 7 bytes, so the links themselves were deleted and not the file behind
  // them.
  EXPECT_EQ(SystemCleaner::get_size(t.text("kept")), 7u);
}

TEST(CleanTempFilesTest, MatchesDirectlyInTheFolderAndCountsWhatWentOrWasMeasured) {
  JunkTree t;
  ScopedEnv env;
  t.point_environment(env);
  // Leaves TEMP as the only folder with anything in it, so the expected sum comes from that one
  // pass.
  env.set("SystemRoot", std::nullopt);
  env.set("LOCALAPPDATA", std::nullopt);
#ifdef _WIN32
  env.set("SystemRoot", t.text("win"));  // unset would name the system's own folder
#endif
  // The names cover one rule each: a match in another case, a leading dot, a match one level too
  // deep, no match, a match after a non-ASCII stem, and a folder that matches and so goes with all
  // it holds.
  t.file("temp/a.TMP", 10);
  t.file("temp/.tmp", 11);
  t.file("temp/sub/b.tmp", 12);
  t.file("temp/notes.txt", 13);
  t.file("temp/垃圾.Cache", 20);
  t.file("temp/x.log/inner/data", 100);
  t.file("kept_folder/file", 1000);
  const Link to_folder = t.link("temp/x.log/to_folder", t.at("kept_folder"));
  const Link junction = t.junction("temp/x.log/junction", t.at("kept_folder"));

  // 10 (a.TMP) + 20 (垃圾.Cache) + 100 (x.log measured, its links not entered)
  EXPECT_EQ(SystemCleaner().clean_temp_files(), 130u);
  EXPECT_FALSE(t.has("temp/a.TMP"));
  EXPECT_FALSE(t.has("temp/垃圾.Cache"));
  EXPECT_FALSE(t.has("temp/x.log/inner"));
  // x.log goes with its links, unless Wine could not delete one of them as a link.
  const bool kept_link = to_folder == Link::unix_under_wine || junction == Link::unix_under_wine;
  EXPECT_EQ(t.has("temp/x.log"), kept_link);
  EXPECT_TRUE(t.has("temp/.tmp"));
  EXPECT_TRUE(t.has("temp/sub/b.tmp"));
  EXPECT_TRUE(t.has("temp/notes.txt"));
  EXPECT_TRUE(t.has("kept_folder/file"));
}

TEST(CleanTempFilesTest, AMatchingFolderLinkIsDeletedAsItselfNeverEmptied) {
  JunkTree t;
  ScopedEnv env;
  t.point_environment(env);
  t.file("kept_folder/a.tmp", 1000);
  const Link link = t.link("temp/link.tmp", t.at("kept_folder"));
  const Link junction = t.junction("temp/junction.log", t.at("kept_folder"));
  // A deleted link counts what it was measured as: the folder it led to.
  const uint64_t each = 1000;
  // Up to 2000 where the system makes both links. A link that was never made adds nothing, and
  // neither does one that Wine could not delete, because a direct match counts only when it is
  // gone.
  EXPECT_EQ(SystemCleaner().clean_temp_files(),
            (link == Link::own ? each : 0) + (junction == Link::own ? each : 0));
  EXPECT_EQ(t.has("temp/link.tmp"), link == Link::unix_under_wine);
  EXPECT_EQ(t.has("temp/junction.log"), junction == Link::unix_under_wine);
  // a.tmp would match the patterns itself, so its survival shows that the work did not go through
  // the links.
  EXPECT_EQ(SystemCleaner::get_size(t.text("kept_folder")), 1000u);
}

TEST(CleanTempFilesTest, EachListedFolderIsGoneThroughAndMissingOnesSkipped) {
  JunkTree t;
  ScopedEnv env;
  t.point_environment(env);
  env.set("TMP", t.text("tmp"));
  env.set("LOCALAPPDATA", t.text("absent"));
  t.file("temp/one.dmp", 1);
  t.file("tmp/two.chk", 2);
  t.file("win/Temp/three.cache", 4);
  // 1 + 2 + 4, one file from each of TEMP, TMP and the Temp folder of the system root; the fourth
  // folder does not exist and adds nothing.
  EXPECT_EQ(SystemCleaner().clean_temp_files(), 7u);
}

// Runs `work` in a child that dropped to the unprivileged user; its count comes back.
uint64_t count_as_nobody(const std::function<uint64_t()>& work) {
  const auto n = qorva::testing::result_as_nobody(work);
  // A child that failed must not pass for a count of 0, which is a valid result and one that the
  // test below expects.
  if (!n) throw std::runtime_error("child failed");
  return *n;
}

TEST(RefusedDeleteTest, AFileThatCannotGoStaysUncountedAFolderCountsInFull) {
  QORVA_SKIP_UNLESS_CAN_DROP_PRIVILEGES();
  JunkTree t;
  ScopedEnv env;
  t.point_environment(env);
  // Owned by root and 0755: the child may read all of it and change none of it.
  t.file("temp/keep.tmp", 10);
  t.file("temp/lock.log/held", 20);
  t.file("win/Prefetch/app.pf", 30);
  t.file("win/Temp/in_use", 40);
  t.file("win/SoftwareDistribution/Download/update.cab", 50);

  // keep.tmp is a file and counts only when deleted, so its 10 bytes are missing. lock.log is a
  // folder and counts the 20 measured beforehand, although nothing in it could be removed.
  EXPECT_EQ(count_as_nobody([] { return SystemCleaner().clean_temp_files(); }), 20u);
  // Prefetch deletes file by file, so a refused file adds nothing; the two tasks after it measure
  // first and report 40 and 50 for files that stay.
  EXPECT_EQ(count_as_nobody([] { return SystemCleaner().clean_prefetch(); }), 0u);
  EXPECT_EQ(count_as_nobody([] { return SystemCleaner().clean_system_temp(); }), 40u);
  EXPECT_EQ(count_as_nobody([] { return SystemCleaner().clean_software_distribution(); }), 50u);
  for (const char* p : {"temp/keep.tmp", "temp/lock.log/held", "win/Prefetch/app.pf",
                        "win/Temp/in_use", "win/SoftwareDistribution/Download/update.cab"}) {
    EXPECT_TRUE(t.has(p)) << p;
  }
}

#ifdef _WIN32
// A file opened the way a program that uses it opens it: nobody else may delete it meanwhile.
class HeldOpen {
 public:
  // FILE_SHARE_READ without FILE_SHARE_DELETE lets the cleaner measure the file but makes Windows
  // refuse to delete it while the handle is open.
  explicit HeldOpen(const fs::path& p)
      : h_(::CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                         nullptr)) {}
  ~HeldOpen() {
    if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
  }
  // A copy would close the same handle a second time.
  HeldOpen(const HeldOpen&) = delete;
  HeldOpen& operator=(const HeldOpen&) = delete;
  // Tests must check this first: if the open failed, the file could be deleted and the expected
  // counts would not hold.
  bool held() const { return h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_;
};
#endif

TEST(InUseTest, HeldOpenAndReadOnlyFilesStayTheirFoldersCountInFullOnEveryPass) {
#ifndef _WIN32
  GTEST_SKIP() << "Linux deletes a file that is held open or read-only; its refusals are "
                  "tested as an unprivileged user";
#else
  JunkTree t;
  ScopedEnv env;
  t.point_environment(env);
  // TEMP, TMP and LOCALAPPDATA\Temp name one folder, as on a usual system.
  env.set("TMP", t.text("temp"));
  // The tree's root has a folder temp, and Windows ignores case in names, so LOCALAPPDATA\Temp
  // finds the same folder as TEMP and TMP.
  env.set("LOCALAPPDATA", JunkTree::utf8(t.root()));
  const fs::path keep = t.file("temp/keep.tmp", 10);
  const fs::path held = t.file("temp/lock.log/held", 20);
  t.file("temp/lock.log/free", 5);
  const fs::path read_only = t.file("temp/只读.bak", 3);
  // Windows refuses to delete a file with this attribute, which gives a refusal without any open
  // handle.
  ASSERT_TRUE(::SetFileAttributesW(read_only.c_str(), FILE_ATTRIBUTE_READONLY));
  const fs::path in_use = t.file("win/Temp/in_use", 40);
  t.file("win/Temp/loose", 2);
  const fs::path cab = t.file("win/SoftwareDistribution/Download/update.cab", 50);
  t.file("win/SoftwareDistribution/Download/other/part", 6);
  // Opened only after all files are written, and declared after the tree, so the handles close
  // before the tree is removed.
  const HeldOpen h1(keep), h2(held), h3(in_use), h4(cab);
  ASSERT_TRUE(h1.held() && h2.held() && h3.held() && h4.held());

  // lock.log: 25 measured on the first pass, the 20 left on each of the other two.
  EXPECT_EQ(SystemCleaner().clean_temp_files(), 65u);
  // 40 + 2: the size is taken before the deleting, so the file still in use is counted too. The
  // next line works the same way with 50 + 6.
  EXPECT_EQ(SystemCleaner().clean_system_temp(), 42u);
  EXPECT_EQ(SystemCleaner().clean_software_distribution(), 56u);
  for (const char* p : {"temp/keep.tmp", "temp/lock.log/held", "temp/只读.bak", "win/Temp/in_use",
                        "win/SoftwareDistribution/Download/update.cab"}) {
    EXPECT_TRUE(t.has(p)) << p;
  }
  for (const char* p :
       {"temp/lock.log/free", "win/Temp/loose", "win/SoftwareDistribution/Download/other"}) {
    EXPECT_FALSE(t.has(p)) << p;
  }
  ::SetFileAttributesW(read_only.c_str(), FILE_ATTRIBUTE_NORMAL);
#endif
}

TEST(CleanPrefetchTest, OnlyNamesEndingInLowerCasePfThatAreFiles) {
  JunkTree t;
  ScopedEnv env;
  t.point_environment(env);
  // Names apart: on Windows x.pf and X.PF would be one file.
  t.file("win/Prefetch/x.pf", 5);
  t.file("win/Prefetch/应用.pf", 4);
  t.file("win/Prefetch/Y.PF", 6);
  t.file("win/Prefetch/z.Pf", 6);
  t.file("win/Prefetch/notes.txt", 7);
  t.file("win/Prefetch/folder.pf/inside", 8);
  // 5 + 4 from the two .pf files. Y.PF and z.Pf differ only in case, and folder.pf has the right
  // name but is a folder, so all three stay.
  EXPECT_EQ(SystemCleaner().clean_prefetch(), 9u);
  EXPECT_FALSE(t.has("win/Prefetch/x.pf"));
  EXPECT_FALSE(t.has("win/Prefetch/应用.pf"));
  EXPECT_TRUE(t.has("win/Prefetch/Y.PF"));
  EXPECT_TRUE(t.has("win/Prefetch/z.Pf"));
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
  // 8 + 4. The comparison ignores case and looks anywhere in the name; thumbcache_dir holds the
  // word too but is a folder and stays with its file.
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
  // CACHE2 goes whole, so the cache3 inside it must not be counted a second time: its 9 bytes
  // appear once in the sum.
  t.file(p1 + "CACHE2/inner/cache3/z", 9);
  t.file(p1 + "数据/临时cache/c", 6);
  t.file("elsewhere/precious", 4);
  const Link link = t.link(p1 + "linkcache", t.at("elsewhere"));  // a link is no folder to pick
  const Link junction = t.junction(p1 + "junctioncache", t.at("elsewhere"));

  // One term for each folder picked, in the order created above; the files data/keep, settings.db
  // and cache.txt are left out.
  EXPECT_EQ(SystemCleaner().clean_browser_cache(), 30u + 40u + 50u + 9u + 6u);
  EXPECT_FALSE(t.has("local/Google/Chrome/User Data/Default/Cache"));
  EXPECT_TRUE(t.has("local/Google/Chrome/User Data/Default"));
  EXPECT_FALSE(t.has(p1 + "diskcache"));
  EXPECT_FALSE(t.has(p1 + "data/SiteCache"));
  EXPECT_FALSE(t.has(p1 + "CACHE2"));
  EXPECT_FALSE(t.has(p1 + "数据/临时cache"));
  for (const std::string& kept : {p1 + "data/keep", p1 + "settings.db", p1 + "cache.txt",
                                  p1 + "数据", std::string("elsewhere/precious")}) {
    EXPECT_TRUE(t.has(kept)) << kept;
  }
  // The names end in cache, yet a link that could be made is still there afterwards, whatever kind
  // it is.
  EXPECT_EQ(t.has(p1 + "linkcache"), link != Link::none);
  EXPECT_EQ(t.has(p1 + "junctioncache"), junction != Link::none);
}

TEST(CleanSystemTempTest, EmptiesTheFolderAndCountsWhatWasMeasuredBefore) {
  JunkTree t;
  ScopedEnv env;
  t.point_environment(env);
  t.file("win/Temp/f", 10);
  t.file("win/Temp/d/e/g", 20);
  t.file("win/Temp/新建文件夹/文档.txt", 30);
  t.file("outside/o", 5);
  const Link inner = t.link("win/Temp/d/to_outside", t.at("outside"));
  const Link top = t.junction("win/Temp/top_link", t.at("outside"));
  // Without at least this link the test could pass without trying any. The inner one may be
  // missing, and the last checks allow for that.
  ASSERT_NE(top, Link::none);
  // 10 + 20 + 30. The 5 bytes of outside are not in the sum, as neither link is entered while
  // measuring.
  EXPECT_EQ(SystemCleaner().clean_system_temp(), 60u);
  EXPECT_TRUE(t.has("outside/o"));
  EXPECT_FALSE(t.has("win/Temp/f"));
  EXPECT_FALSE(t.has("win/Temp/d/e"));
  EXPECT_FALSE(t.has("win/Temp/新建文件夹"));
  // The links go as links, but for those Wine cannot delete as links.
  EXPECT_EQ(t.has("win/Temp/d/to_outside"), inner == Link::unix_under_wine);
  EXPECT_EQ(t.has("win/Temp/top_link"), top == Link::unix_under_wine);
}

TEST(CleanSoftwareDistributionTest, RemovesTheDownloadFolderItself) {
  JunkTree t;
  ScopedEnv env;
  t.point_environment(env);
  t.file("win/SoftwareDistribution/Download/a/b.cab", 60);
  t.file("win/SoftwareDistribution/DataStore/keep.edb", 1);
  EXPECT_EQ(SystemCleaner().clean_software_distribution(), 60u);
  // Unlike the system's Temp folder, which is emptied and kept, Download goes itself; its
  // neighbour DataStore is untouched.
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
    return std::vector<Partition>{{"/dev/a", t.text("fixed"), "ext4", "rw"},
                                  {"/dev/b", t.text("usb"), "vfat", "rw,removable"},
                                  {"/dev/c", t.text("nobin"), "ext4", "rw"}};
  };
  // 70 + 5: a file lying directly in the bin goes as well as the folders. The partition whose
  // options hold "removable" is passed over with its 80 bytes, and the one without a bin adds
  // nothing.
  EXPECT_EQ(cleaner.clean_recycle_bin(), 75u);
  EXPECT_TRUE(t.has("fixed/$Recycle.Bin"));
  EXPECT_TRUE(fs::is_empty(t.at("fixed/$Recycle.Bin")));
  EXPECT_TRUE(t.has("usb/$Recycle.Bin/S-1-5-21/$R2.doc"));

  // A failing partition list must not escape the task; it counts as nothing cleaned.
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
    // Six files of 10 bytes, the 60 that the last check expects. On Windows cache and Cache are
    // one folder, but the files c and d keep the number at six.
    t.file(std::string("precious/") + name, 10);
  }
  // These are real folders, so each link below is planted beneath a folder that the cleaner is
  // given and not in place of it.
  t.folder("local");
  t.folder("win");
  t.folder("roaming/Mozilla/Firefox");
  t.folder("mount");
  // Symbolic links and junctions (on Linux all are symbolic links).
  t.link("local/Temp", t.at("precious"));
  t.link("local/Google", t.at("precious"));
  t.link("win/Temp", t.at("precious"));
  t.link("roaming/Mozilla/Firefox/Profiles", t.at("precious"));
  // A junction can always be made (without a right of its own, unlike a symbolic link).
  for (const char* rel :
       {"local/Microsoft", "win/Prefetch", "win/SoftwareDistribution", "mount/$Recycle.Bin"}) {
    ASSERT_NE(t.junction(rel, t.at("precious")), Link::none) << rel;
  }

  SystemCleaner c;
  c.list_partitions = [&] {
    return std::vector<Partition>{{"/dev/x", t.text("mount"), "tmpfs", "rw"}};
  };
  env.set("TEMP", std::nullopt);
  // Each of the seven tasks meets a link on its way. win/Prefetch, for one, leads straight to
  // b.pf, so following it would raise the total above 0.
  const uint64_t total = c.clean_temp_files() + c.clean_recycle_bin() + c.clean_browser_cache() +
                         c.clean_prefetch() + c.clean_system_temp() + c.clean_thumbnails() +
                         c.clean_software_distribution();
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(SystemCleaner::get_size(t.text("precious")), 60u);
}

TEST(UnsetVariablesTest, NoFolderIsBuiltFromAnUnsetVariable) {
  JunkTree t;
  ScopedEnv env;
  t.point_environment(env);
  env.set("TEMP", std::nullopt);
  env.set("SystemRoot", std::nullopt);
#ifdef _WIN32
  // Unset, it names the system's own folder (SystemRootTest); here it stays in the tree.
  env.set("SystemRoot", t.text("win"));
#endif
  env.set("LOCALAPPDATA", std::nullopt);
  // Empty and not unset, so that both forms of a missing variable are covered in one run.
  env.set("APPDATA", "");
  // What the tasks would reach relative to the working folder if they built paths from nothing.
  t.file("cwd/Prefetch/x.pf", 1);
  t.file("cwd/Temp/a.tmp", 2);
  t.file("cwd/SoftwareDistribution/Download/u", 3);
  t.file("cwd/Microsoft/Windows/Explorer/thumbcache_1.db", 4);
  t.file("cwd/Google/Chrome/User Data/Default/Cache/c", 5);
  t.file("cwd/Mozilla/Firefox/Profiles/p/cache/f", 6);
  const fs::path before = fs::current_path();
  // The working folder belongs to the whole process, so it is changed only around the tasks and
  // put back before the checks; Windows also cannot remove a folder that is still the current one.
  fs::current_path(t.at("cwd"));
  SystemCleaner c;
  const uint64_t total = c.clean_temp_files() + c.clean_prefetch() + c.clean_system_temp() +
                         c.clean_software_distribution() + c.clean_thumbnails() +
                         c.clean_browser_cache();
  fs::current_path(before);
  EXPECT_EQ(total, 0u);
  // 1 + 2 + 3 + 4 + 5 + 6 = 21, so every bait file is still there. The total of 0 alone would not
  // show a file that was deleted but not counted.
  EXPECT_EQ(SystemCleaner::get_size(t.text("cwd")), 21u);
}

}  // namespace
}  // namespace qorva::tools
