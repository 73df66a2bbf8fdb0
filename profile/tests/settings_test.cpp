/*
 * Checks how saved settings and the last scan's summary are read, written and recovered when their
 * files are damaged. A table of prepared files drives two parameterised tests: one loads each
 * through SettingsStore and expects a log line, the other takes the read-only path and expects
 * silence and an untouched folder. The remaining tests save through a store, then read the result
 * back from disk or through a second store, so that nothing held in memory can hide a bad write.
 * Each test works in its own temporary folder, and values are compared through to_json(), which
 * covers the whole record at once.
 */
#include "profile/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/install_paths.h"
#include "profile/record_file.h"
#include "testing/test_support.h"

namespace qorva {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TempFolder;

// Must stay in step with valid_settings(), which gives the same values as a struct. Several differ
// from the defaults, so a load that silently fell back to the defaults could not pass for a good
// one.
constexpr const char* VALID = R"({
  "theme": "dark", "accent": "#ff8800", "language": "en",
  "protection": {"p_proc": false, "p_dl": true, "p_file": false},
  "settings": {"s_ai": false, "s_cloud": true, "s_boot": false, "s_menu": true}
})";

// The arrays are positional: protection is p_proc, p_dl, p_file and settings is s_ai, s_cloud,
// s_boot, s_menu, the order in which VALID lists them.
Settings valid_settings() {
  Settings s;
  s.theme = "dark";
  s.accent = "#ff8800";
  s.language = "en";
  s.protection = {false, true, false};
  s.settings = {false, true, false, true};
  return s;
}

// A JSON object of exactly `bytes` bytes whose theme is dark.
std::string record_of_size(size_t bytes) {
  // The head is 26 bytes and the tail 2, so `bytes` must be at least 28 or the unsigned
  // subtraction below wraps. For 1048577 bytes the padding is 1048549 characters.
  const std::string head = R"({"theme": "dark", "pad": ")", tail = "\"}";
  return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
}

// Matches on the prefix alone, so a user's own file with such a name is listed too; a test that
// plants one has to filter it out.
std::vector<std::string> kept_aside_in(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& name : testing::list_folder(folder)) {
    if (name.starts_with("settings.json.bad-")) out.push_back(name);
  }
  return out;
}

// Narrowing to this tag keeps lines logged under other tags out of the counts.
std::vector<std::string> config_lines(const LogCapture& log) {
  return log.starting_with("[配置] ");
}

// One row of the fault table. Both parameterised tests use `expected`; `line` and `kept_aside`
// matter only to the one that loads through a store.
struct FaultCase {
  const char* name;
  // Puts the case at the settings file's path (in a folder that exists).
  std::function<void(const std::string& path, const TempFolder& tmp)> make;
  Settings expected;
  // Matched as a substring, so the tag, paths and other varying text around it need not be spelled
  // out here.
  const char* line;  // what the one line of the load says
  bool kept_aside;   // the file moved aside, its bytes kept
};

// Becomes the last part of the gtest test name, so each case name must be unique and hold only
// letters, digits and underscores.
std::string to_print(const FaultCase& c) {
  return c.name;
}
// Found by gtest through argument-dependent lookup. Without it a failing case would be shown as a
// dump of the struct's raw bytes.
void PrintTo(const FaultCase& c, std::ostream* out) {
  *out << c.name;
}

// Each case put in a settings folder of its own.
class SettingsFaults : public ::testing::TestWithParam<FaultCase> {
 protected:
  // The folder has to exist before the case's function runs, because that function only creates
  // what stands at `path`. A failed ASSERT inside it leaves just that function, but gtest then
  // skips the test body since a fatal failure was recorded during SetUp.
  void SetUp() override {
    testing::make_folders(folder);
    GetParam().make(path, tmp);
    // symlink_status looks at the name itself and not at what a link points to. Links and FIFOs
    // therefore count as no file, and the read on the next line cannot block on a FIFO.
    a_file = fs::is_regular_file(fs::symlink_status(path));
    before = a_file ? testing::read_file(path) : "";
  }

  // Declaration order matters: `folder` is built from `tmp`, and `path` from `folder`.
  TempFolder tmp;
  const std::string folder = tmp / "qorva";
  const std::string path = join_path(folder, SettingsStore::SETTINGS_NAME);
  bool a_file = false;
  std::string before;  // the file's bytes, when it is one
};

// Loads the prepared file through a store, then checks three things together: the resulting
// values, the single log line, and whether the file was moved aside or left alone.
TEST_P(SettingsFaults, TheDefaultsStandAndOneLineSaysWhy) {
  const FaultCase& c = GetParam();

  LogCapture log;
  SettingsStore store(folder);
  store.load();
  // Comparing the whole record also catches a member that a partly read file changed by mistake.
  EXPECT_EQ(store.settings().to_json(), c.expected.to_json());
  const auto lines = config_lines(log);
  // Fatal, because lines[0] is indexed right after it.
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];

  const auto aside = kept_aside_in(folder);
  if (c.kept_aside) {
    ASSERT_EQ(aside.size(), 1u);
    // The dangling link of the "unreadable" case is moved aside as well but has no bytes to
    // compare, so for it only the new name and the empty old place are checked.
    if (a_file) {
      EXPECT_EQ(testing::read_file(join_path(folder, aside[0])), before);
    }
    // The log line has to give the new name, so that a user can find what was moved.
    EXPECT_NE(lines[0].find(aside[0]), std::string::npos) << lines[0];
    // A plain exists() follows links and would call a dangling link absent even if it had never
    // been moved. Asking for the link's own status avoids that.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  } else {
    EXPECT_TRUE(aside.empty()) << ::testing::PrintToString(aside);
  }
}

// The programs beside the console read the same file and take the same values, but write
// nothing: no line, and whatever stands at the name stays there as it was.
TEST_P(SettingsFaults, OnlyReadTheyGiveTheSameValuesAndLeaveEverythingAsItWas) {
  const FaultCase& c = GetParam();

  LogCapture log;
  // Reads by folder with no store involved, and must agree with the values that the store's load
  // gives for the same case.
  EXPECT_EQ(read_saved_settings(folder).to_json(), c.expected.to_json());
  EXPECT_TRUE(log.lines().empty()) << ::testing::PrintToString(log.lines());
  EXPECT_TRUE(kept_aside_in(folder).empty());
  if (a_file) {
    // Bytes are compared as well as the name, so a rewrite in place would be noticed.
    EXPECT_EQ(testing::read_file(path), before);
  }
}

// An empty folder string stands for having no settings folder; the read then has nowhere to look
// and gives the defaults.
TEST(SettingsStore, NoFolderReadsTheDefaults) {
  EXPECT_EQ(read_saved_settings("").to_json(), Settings{}.to_json());
}

std::vector<FaultCase> fault_cases() {
  const Settings defaults;
  // The returned function captures `bytes` by value because it runs in SetUp, long after this call
  // has returned.
  auto content = [](std::string bytes) {
    return
        [bytes](const std::string& path, const TempFolder&) { testing::write_file(path, bytes); };
  };
  // What the "partial" case should give: theme and p_proc are valid and taken. p_dl holds the
  // string "false" and not a boolean, so it keeps its default, as do accent, language and the
  // whole settings group.
  Settings partial;
  partial.theme = "dark";
  partial.protection[0] = false;
  // The two size cases stand on either side of the limit: 1048576 bytes load normally, while
  // 1048577 are refused and moved aside. An empty file or a folder at the name yields the defaults
  // but stays where it is.
  std::vector<FaultCase> cases = {
      {"missing", [](const std::string&, const TempFolder&) {}, defaults, "未找到已保存的设置",
       false},
      {"empty", content(""), defaults, "设置文件为空", false},
      {"a_folder", [](const std::string& path, const TempFolder&) { testing::make_folders(path); },
       defaults, "设置文件不是普通文件", false},
      {"over_1_MiB", content(record_of_size(RECORD_MAX_BYTES + 1)), defaults,
       "设置文件过大 (1048577 字节, 上限 1048576 字节)", true},
      {"exactly_1_MiB", content(record_of_size(RECORD_MAX_BYTES)),
       [] {
         // Only the theme differs from the defaults. The unknown "pad" member that fills the file
         // up to the limit brings no complaint in the expected line.
         Settings s;
         s.theme = "dark";
         return s;
       }(),
       "已读取保存的设置", false},
      {"malformed", content(R"({"theme": "dark",)"), defaults, "设置文件格式错误", true},
      {"byte_order_mark", content("\xEF\xBB\xBF" + std::string(VALID)), defaults,
       "设置文件格式错误", true},
      {"too_deep", content(std::string(100, '[') + std::string(100, ']')), defaults,
       "设置文件格式错误", true},
      {"not_an_object", content(R"(["dark", "#ff8800"])"), defaults, "设置文件不是一个记录", true},
      // Each valid member is taken; each wrong one is named and keeps its default.
      {"partial", content(R"({"theme": "dark", "accent": 7, "language": null,
                   "protection": {"p_proc": false, "p_dl": "false"}, "settings": "off"})"),
       partial,
       R"(其中无效的项使用默认值: accent = 7, language = null, protection.p_dl = "false", settings = "off")",
       false},
      {"valid", content(VALID), valid_settings(), "已读取保存的设置", false},
  };
#ifndef _WIN32
  // A FIFO would block an open for reading until a writer came.
  cases.push_back(
      {"fifo",
       [](const std::string& path, const TempFolder&) { ASSERT_TRUE(testing::make_fifo(path)); },
       defaults, "设置文件不是普通文件", false});
  // Checking the name alone would see a link here, so the kind of the link's target has to be
  // found out before a read could block on it.
  cases.push_back({"link_to_a_fifo",
                   [](const std::string& path, const TempFolder& tmp) {
                     ASSERT_TRUE(testing::make_fifo(tmp / "fifo"));
                     ASSERT_TRUE(testing::make_link(tmp / "fifo", path));
                   },
                   defaults, "设置文件不是普通文件", false});
  // The user's own folder may hold a link to where they keep their settings.
  cases.push_back({"link_to_a_file",
                   [](const std::string& path, const TempFolder& tmp) {
                     // The target lies outside the settings folder and holds valid content, so the
                     // load must follow the link and take the values as from an ordinary file.
                     testing::write_file(tmp / "elsewhere.json", VALID);
                     ASSERT_TRUE(testing::make_link(tmp / "elsewhere.json", path));
                   },
                   valid_settings(), "已读取保存的设置", false});
  // Something stands at the name and cannot be opened: it is moved aside, not written over.
  cases.push_back({"unreadable",
                   [](const std::string& path, const TempFolder& tmp) {
                     // The target is never created. This differs from "missing": the name is
                     // taken, so a later save would replace something that the user put there.
                     ASSERT_TRUE(testing::make_link(tmp / "gone", path));
                   },
                   defaults, "设置文件无法读取", true});
#endif
  return cases;
}

// Runs every row through both TEST_P bodies above, with the case name in place of gtest's running
// number, so that one row can be picked with a test filter.
INSTANTIATE_TEST_SUITE_P(Table, SettingsFaults, ::testing::ValuesIn(fault_cases()),
                         [](const auto& info) { return to_print(info.param); });

#ifndef _WIN32
// A file of another user's that this one may not read: its read fails without a hang.
TEST(RecordFile, AFileThisUserMayNotReadIsUnreadable) {
  // Another user's view can only be tried by a process that is able to change its user, so
  // elsewhere the test is skipped and not failed.
  if (!testing::can_drop_privileges()) GTEST_SKIP() << testing::cannot_drop_reason();
  TempFolder tmp;
  const std::string path = testing::write_file(tmp / "settings.json", VALID);
  // Mode 0600 leaves the file readable to its owner only, which is what makes the read as nobody
  // fail.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  const auto outcome = testing::result_as_nobody<RecordRead::Outcome>(
      [&] { return read_record_file(path).outcome; });
  // Tested before it is dereferenced, since the attempt as the other user may bring back no
  // outcome.
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, RecordRead::Outcome::unreadable);
}
#endif

// Walks a store through its whole life: a load with nothing saved, a series of edits, then the
// file, its modes and a fresh load.
TEST(SettingsStore, EverySetIsSavedWholeAndOnlyTheUsersToRead) {
  TempFolder tmp;
  // Neither `config` nor `qorva` exists yet, so the first save has to create both levels.
  const std::string folder = join_path(tmp / "config", "qorva");
  {
    // The store lives only in this block, so what is checked after it comes from the disk.
    SettingsStore store(folder);
    store.load();
    EXPECT_EQ(store.settings().to_json(), Settings().to_json());
    EXPECT_FALSE(testing::exists(folder)) << "a load writes nothing";
    EXPECT_TRUE(store.set_text("theme", "dark"));
    EXPECT_TRUE(store.set_text("accent", "#ff8800"));
    EXPECT_TRUE(store.set_text("language", "en"));
    EXPECT_TRUE(store.set_switch(PROTECTION_GROUP, "p_proc", false));
    EXPECT_TRUE(store.set_switch(PROTECTION_GROUP, "p_file", false));
    EXPECT_TRUE(store.set_switch(SETTINGS_GROUP, "s_ai", false));
    EXPECT_TRUE(store.set_switch(SETTINGS_GROUP, "s_boot", false));
    // Keys outside the record are nobody's: nothing changes.
    EXPECT_FALSE(store.set_text("font", "x"));
    // s_ai is a real key, but of the other group. A key is looked up within its group, so a name
    // that is valid elsewhere is still refused.
    EXPECT_FALSE(store.set_switch(PROTECTION_GROUP, "s_ai", true));
    EXPECT_FALSE(store.set_switch("other", "p_proc", true));
  }
  const std::string path = join_path(folder, SettingsStore::SETTINGS_NAME);
  // The file is the record itself, in its order, and nothing else stands beside it.
  EXPECT_EQ(nlohmann::ordered_json::parse(testing::read_file(path)), valid_settings().to_json());
  // Equality on the whole listing also shows that saving left no temporary file behind.
  EXPECT_EQ(testing::list_folder(folder), std::vector<std::string>{SettingsStore::SETTINGS_NAME});
#ifndef _WIN32
  // The file is 0600 and the folder that the save created is 0700, so other users can neither read
  // nor list them.
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
#endif
  SettingsStore again(folder);
  again.load();
  EXPECT_EQ(again.settings().to_json(), valid_settings().to_json());
}

#ifndef _WIN32
// Only a folder that the store creates gets the private mode. One that already exists may have
// been opened up on purpose, so its mode stays as found, while the file inside is still 0600.
TEST(SettingsStore, AFolderThatExistsKeepsItsModes) {
  TempFolder tmp;
  const std::string folder = tmp / "qorva";
  testing::make_folders(folder);
  // Mode 0750, which differs from the 0700 that a new folder receives, so a reset would show.
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  SettingsStore store(folder);
  EXPECT_TRUE(store.set_text("theme", "dark"));
  EXPECT_EQ(fs::status(folder).permissions(),
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_EQ(fs::status(join_path(folder, SettingsStore::SETTINGS_NAME)).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
}
#endif

// What a newer version wrote stays; what was wrong is written over with what this run holds.
TEST(SettingsStore, MembersItDoesNotKnowAreWrittenBackAsTheyWere) {
  TempFolder tmp;
  // Mixes the kinds a save must tell apart: a known valid member, a known one of the wrong type
  // (accent), and unknown ones both at the top level (exclusions) and inside a group (p_exec).
  const std::string path =
      testing::write_file(tmp / "settings.json",
                          R"({"theme": "dark", "accent": 7, "exclusions": ["/data"],
          "protection": {"p_proc": false, "p_exec": true}})");
  SettingsStore store(tmp.path().string());
  store.load();
  // Changing one switch rewrites the whole record, which is when unknown members could get lost.
  EXPECT_TRUE(store.set_switch(SETTINGS_GROUP, "s_menu", false));
  const auto saved = nlohmann::ordered_json::parse(testing::read_file(path));
  // Members already in the file keep their places, and those it lacked follow at the end of their
  // object: p_dl and p_file come after p_exec, language and settings after protection. The wrong
  // accent 7 becomes the default "#0067c0".
  const auto expected = nlohmann::ordered_json::parse(R"({
    "theme": "dark", "accent": "#0067c0", "exclusions": ["/data"],
    "protection": {"p_proc": false, "p_exec": true, "p_dl": true, "p_file": true},
    "language": "zh",
    "settings": {"s_ai": true, "s_cloud": true, "s_boot": true, "s_menu": false}})");
  EXPECT_EQ(saved, expected);
}

TEST(SettingsStore, AtMostThreeBrokenFilesAreKeptTheNewest) {
  TempFolder tmp;
  const std::string folder = tmp.path().string();
  const std::string path = join_path(folder, SettingsStore::SETTINGS_NAME);
  // Shares the prefix of the files set aside but was not made by the store, so it must neither
  // count towards the three nor be deleted.
  testing::write_file(tmp / "settings.json.bad-notes", "the user's own");
  for (int i = 1; i <= 5; ++i) {
    // Each round writes different bytes, so the survivors can be told apart by content without
    // relying on how their names are formed.
    testing::write_file(path, "broken " + std::to_string(i));
    SettingsStore store(folder);
    store.load();
    // Saved at once: the broken file is not what gets written over.
    EXPECT_TRUE(store.set_text("theme", "dark"));
    // Clears away the file just saved, so the next round starts with nothing but its own broken
    // one at the name.
    testing::remove_tree(path);
  }
  std::vector<std::string> kept;
  for (const auto& name : kept_aside_in(folder)) {
    if (name != "settings.json.bad-notes")
      kept.push_back(testing::read_file(join_path(folder, name)));
  }
  // Sorted because the order of the listing is not what is tested. Of the five rounds, 1 and 2
  // must be gone.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"broken 3", "broken 4", "broken 5"}));
  EXPECT_EQ(testing::read_file(tmp / "settings.json.bad-notes"), "the user's own");
}

TEST(SettingsStore, AFailedSaveIsSaidAndTheValueHoldsForTheRun) {
  TempFolder tmp;
  // A regular file stands where the store needs a folder, so the folder cannot be created and the
  // save must fail.
  testing::write_file(tmp / "qorva", "a file where the folder would be");
  LogCapture log;
  SettingsStore store(tmp / "qorva");
  store.load();
  // False reports only that nothing reached the disk; the next check shows that the value in
  // memory changed all the same.
  EXPECT_FALSE(store.set_text("language", "en"));
  EXPECT_EQ(store.settings().language, "en");
  const auto lines = log.starting_with("[配置] 设置保存失败: ");
  EXPECT_EQ(lines.size(), 1u) << ::testing::PrintToString(log.lines());
  // No folder at all: nothing is kept beyond the run, and that is said once.
  LogCapture none;
  SettingsStore nowhere("");
  nowhere.load();
  EXPECT_FALSE(nowhere.set_switch(PROTECTION_GROUP, "p_proc", false));
  EXPECT_FALSE(nowhere.settings().protection[0]);
  // Compares everything captured, so the load and the failed set together may give this one line
  // and no other.
  EXPECT_EQ(none.lines(),
            std::vector<std::string>{"[配置] 找不到用户的设置文件夹, 设置只在本次运行中有效"});
}

// Page commands overlap: every change is in the file at the end, none lost to another's write.
TEST(SettingsStore, OverlappingSetsAreAllSaved) {
  TempFolder tmp;
  const std::string folder = tmp.path().string();
  {
    // Declared before the threads on purpose: locals are destroyed in reverse order, so each
    // jthread joins before the store it refers to goes away.
    SettingsStore store(folder);
    std::vector<std::jthread> threads;
    for (const auto key : SETTING_KEYS) {
      // The key is captured by value because the loop variable ends with each iteration; the store
      // is shared by reference.
      threads.emplace_back([&store, key] {
        // Alternates and ends on i = 9, where 9 % 2 == 1, so the last value of each key here is
        // true.
        for (int i = 0; i < 10; ++i) store.set_switch(SETTINGS_GROUP, key, i % 2 == 1);
      });
    }
    for (const auto key : PROTECTION_KEYS) {
      threads.emplace_back([&store, key] {
        // The opposite parity: i = 9 ends on false. The two groups thus finish on different
        // values, and a write that carried stale values of the other group would show.
        for (int i = 0; i < 10; ++i) store.set_switch(PROTECTION_GROUP, key, i % 2 == 0);
      });
    }
  }
  SettingsStore again(folder);
  again.load();
  Settings expected;
  expected.protection = {false, false, false};
  expected.settings = {true, true, true, true};
  EXPECT_EQ(again.settings().to_json(), expected.to_json());
}

// The last scan is kept in a file of its own beside the settings and goes through the same cycle
// of save, reload and damage.
TEST(SettingsStore, TheLastScanOutlivesTheRun) {
  TempFolder tmp;
  const std::string folder = tmp.path().string();
  const nlohmann::ordered_json summary{{"time", "2027-01-03 19:00:00"},
                                       {"mode", "quick"},
                                       {"scanned", 12},
                                       {"risks", 2},
                                       {"cancelled", true},
                                       {"not_searched", {".msi"}},
                                       {"links_not_followed", 1}};
  {
    SettingsStore store(folder);
    store.load();
    // Null means that no scan has been recorded, which the broken records further down must also
    // give.
    EXPECT_TRUE(store.last_scan().is_null());
    EXPECT_TRUE(store.set_last_scan(summary));
  }
  SettingsStore again(folder);
  again.load();
  EXPECT_EQ(again.last_scan(), summary);

  // A record without what the page shows is none, and says so; so is a broken one, kept aside.
  const std::string path = join_path(folder, SettingsStore::LAST_SCAN_NAME);
  // The first record parses but carries a count of -1 and is treated as no scan. The second does
  // not parse, and its line also says that the file was moved.
  struct Case {
    const char* content;
    const char* line;
  };
  for (const Case& c : {Case{R"({"time": "x", "mode": "quick", "scanned": -1, "risks": 0,
                                  "cancelled": false})",
                             "上次扫描记录不完整, 视为尚未扫描"},
                        Case{"{", "上次扫描记录格式错误, 已移至 "}}) {
    // Replaces whatever the previous step left at the name, so each case meets only its own
    // content.
    testing::write_file(path, c.content);
    LogCapture log;
    SettingsStore broken(folder);
    broken.load();
    EXPECT_TRUE(broken.last_scan().is_null());
    const auto lines = log.starting_with(std::string("[配置] ") + c.line);
    EXPECT_EQ(lines.size(), 1u) << ::testing::PrintToString(log.lines());
  }
}

}  // namespace
}  // namespace qorva
