// The console's scan: the page calls and lines of a scan's start, steering and end, the results
// and what the user does with them, and scans that follow a cancelled one.
#include "scan/scanner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <set>

#include "common/text.h"
#include "engines/hash_database.h"
#include "platform/install_paths.h"
#include "quarantine/quarantine_manager.h"
#include "scan/tests/support/scan_fixtures.h"

namespace qorva {
namespace {

namespace fs = std::filesystem;
using namespace scan_testing;
using nlohmann::json;

// A command's answer as the console gives it, its members in their order.
nlohmann::ordered_json answer(const char* text) {
  return nlohmann::ordered_json::parse(text);
}

class ScannerTest : public ::testing::Test {
 protected:
  // A scanner of the tree, with the black list holding `black`.
  void make(const std::vector<std::string>& black = {}, bool model = false) {
    scanner.reset();
    engines = std::make_unique<ScanEngines>(dir, ScanEngines::Lists{black, {}, model}, &store_page);
    ScannerSettings s;
    s.quick_root = tree.path().string();
    s.full_root = tree.path().string();
    s.select_folder = [this] {
      ++chooser_calls;
      if (chooser_gate) chooser_gate->get_future().wait();
      return chosen;
    };
    s.exclusions = [this] { return exclusions; };
    scanner = std::make_unique<Scanner>(engines->engines, engines->store, page, s);
    page.take();
    log.clear();
  }
  std::string file(const std::string& name, size_t n = 2048) {
    return write_file(tree / name, unique_bytes(name, n));
  }
  // Scans to the end.
  void scan(const std::string& mode = "quick") {
    const size_t done = count("scanDone");
    scanner->start_scan(mode);
    ASSERT_TRUE(page.wait_for("scanDone", done + 1));
    ASSERT_TRUE(testing::eventually([&] { return !scanner->is_scanning(); }));
  }
  size_t count(const std::string& function) {
    size_t n = 0;
    for (const auto& c : page.calls()) n += c.function == function;
    return n;
  }
  // The page's table after every call so far: clearScan empties it, addScanRow adds.
  std::vector<std::string> table() {
    std::vector<std::string> rows;
    for (const auto& c : page.calls()) {
      if (c.function == "clearScan") rows.clear();
      if (c.function == "addScanRow")
        rows.push_back(c.args[3].get<std::string>() + " " + c.args[0].get<std::string>());
    }
    return rows;
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    const json state = scanner->state();
    for (const auto& r : state["results"]) out.push_back(r["id"]);
    return out;
  }

  TempFolder dir, tree;
  RecordingPage page, store_page;
  LogCapture log;
  std::unique_ptr<ScanEngines> engines;
  std::unique_ptr<Scanner> scanner;
  std::string chosen;
  Exclusions exclusions;  // asked at each scan's start
  std::unique_ptr<std::promise<void>> chooser_gate;
  std::atomic<int> chooser_calls{0};
};

// The end of a scan accounts for every file by reason, and while it checks, each progress
// call says where it is and how fast it goes; an ETA comes with the total.
TEST_F(ScannerTest, TheEndAccountsForEveryFileAndProgressTellsThePace) {
  for (int i = 0; i < 20; ++i) file("sub/f" + std::to_string(i) + ".exe");
  file("small.exe", 100);
  file(".hidden.exe");
  file("notes.txt");
  make();
  scan();
  const auto calls = page.calls();
  const auto& done = calls.back();
  ASSERT_EQ(done.function, "scanDone");
  const json account = done.args[1]["account"];
  EXPECT_EQ(account["checked"], 0);  // no model here: the lists alone judged them
  EXPECT_EQ(account["lists_only"], 20);
  EXPECT_EQ(account["too_small"], 1);
  EXPECT_EQ(account["dot_name"], 1);
  EXPECT_EQ(account["other_extension"], 1);
  size_t paced = 0;
  for (const auto& c : calls) {
    if (c.function != "setScanProgress" || c.args[0] == 0 || c.args[0] == 100) continue;
    ++paced;
    EXPECT_EQ(c.args[1]["folder"], tree.file("sub")) << c.args.dump();
    EXPECT_GE(c.args[1]["files_per_second"].get<int64_t>(), 0);
    EXPECT_TRUE(c.args[1]["eta_seconds"].is_number_integer()) << c.args.dump();
  }
  EXPECT_EQ(paced, 2u);  // the 10th and the 20th counted file, as before
}

// What the user's exclusions left out reaches the end's account and get_state's: each folder
// not entered once, each file of an excluded extension once.
TEST_F(ScannerTest, TheExcludedAreInTheAccount) {
  for (int i = 0; i < 3; ++i) file("kept/f" + std::to_string(i) + ".exe");
  file("mine/a.exe");
  file("mine/deeper/b.exe");
  file("other/mine/c.exe");
  file("tool.scr");
  file("kept/tool.SCR");
  UserLists lists;
  lists.folders = {tree.file("mine"), tree.file("other")};
  lists.extensions = {"scr"};
  exclusions = Exclusions(lists, {});
  make();
  scan();
  const json account = page.calls().back().args[1]["account"];
  EXPECT_EQ(account["excluded"], 4) << account.dump();
  EXPECT_EQ(account["lists_only"], 3) << account.dump();
  const json state = scanner->state();
  EXPECT_EQ(state["account"], account);
}

TEST_F(ScannerTest, AScanStartsReportsAndEndsWithItsCallsAndLines) {
  std::vector<std::string> black;
  for (int i = 0; i < 25; ++i) {
    const std::string f = file("f" + std::to_string(i) + ".exe");
    if (i == 3) black.push_back(f);
  }
  make(black);
  scan();
  const auto calls = page.calls();
  std::vector<std::string> progress;
  for (const auto& c : calls) {
    if (c.function == "setScanProgress") progress.push_back(c.args[0].dump());
  }
  EXPECT_EQ(progress, (std::vector<std::string>{"0", "40", "80", "100"}));
  EXPECT_EQ(calls.front().function, "clearScan");
  EXPECT_EQ(calls.back().function, "scanDone");
  EXPECT_EQ(calls.back().args[0], 1);
  EXPECT_EQ(calls.back().args[1]["scanned"], 25);
  EXPECT_EQ(calls.back().args[1]["cancelled"], false);
  EXPECT_EQ(calls.back().args[1]["links_not_followed"], 0);
  EXPECT_EQ(table(), std::vector<std::string>{"s1 f3.exe"});
  const auto row = std::find_if(calls.begin(), calls.end(),
                                [](const PageCall& c) { return c.function == "addScanRow"; });
  EXPECT_EQ(row->args[1], tree.file("f3.exe"));
  EXPECT_EQ(row->args[2], "risk");
  EXPECT_EQ(row->args[4]["engine"], "hash_db");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[扫描] 开始扫描: " + tree.path().string(),
                                                   "[病毒库] 发现病毒: f3.exe",
                                                   "[扫描] 完成，扫描 25 个文件，发现 1 个威胁"}));
  const json state = scanner->state();
  EXPECT_EQ(state["is_scanning"], false);
  EXPECT_EQ(state["phase"], "idle");
  EXPECT_EQ(state["scanned_count"], 25);
  EXPECT_EQ(state["total"], 25);
  EXPECT_EQ(state["percent"], 100);
  EXPECT_EQ(state["results"][0]["file_name"], "f3.exe");
  EXPECT_EQ(state["last_scan"]["risks"], 1);
  EXPECT_EQ(state["account"], calls.back().args[1]["account"]);
  EXPECT_EQ(state["account"]["checked"], 1);  // f3.exe; no model here
  EXPECT_EQ(state["account"]["lists_only"], 24);
  EXPECT_EQ(state["eta_seconds"], 0);  // nothing left
  EXPECT_EQ(state["last_scan"]["mode"], "quick");
}

TEST_F(ScannerTest, RootsByModeAndTheirEmptyEnds) {
  make();
  // Nothing at the root: scanDone(0) alone after the start, no completion line.
  chosen = tree.file("missing");
  scan("custom");
  EXPECT_EQ(page.functions(),
            (std::vector<std::string>{"clearScan", "setScanProgress", "scanDone"}));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[扫描] 开始扫描: " + chosen});
  EXPECT_EQ(chooser_calls.load(), 1);

  // The mode is compared exactly: "Quick" is a custom scan, and a cancelled chooser clears the
  // page's table and the results and writes nothing.
  file("a.exe");
  make({tree.file("a.exe")});
  scan("quick");
  ASSERT_EQ(ids(), std::vector<std::string>{"s1"});
  page.take();
  log.clear();
  chosen = "";
  EXPECT_EQ(scanner->start_scan("Quick"),
            answer(R"({"ok":false,"reason":"no_folder","scan_id":2})"));
  EXPECT_EQ(chooser_calls.load(), 2);
  EXPECT_EQ(page.functions(), std::vector<std::string>{"clearScan"});
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(ids().empty());
  EXPECT_FALSE(scanner->is_scanning());

  // With no quick root given, the profile folder at the time of the scan.
  testing::ScopedEnv profile("USERPROFILE", tree.path().string());
  ScannerSettings s;
  Scanner quick(engines->engines, engines->store, page, s);
  quick.start_scan("quick");
  ASSERT_TRUE(testing::eventually([&] { return !quick.is_scanning(); }));
  EXPECT_TRUE(log.contains("[扫描] 开始扫描: " + tree.path().string()));
}

TEST_F(ScannerTest, StartWhileRunningChangesNothingAndSteeringWritesItsLines) {
  for (int i = 0; i < 200; ++i) file("f" + std::to_string(i) + ".exe");
  make();
  // No scan: pause and resume do nothing and write nothing; cancel still writes. Each says so.
  EXPECT_EQ(scanner->pause_scan(),
            answer(R"({"ok":false,"reason":"not_scanning","scan_id":0,"paused":false})"));
  EXPECT_EQ(scanner->resume_scan(),
            answer(R"({"ok":false,"reason":"not_scanning","scan_id":0,"paused":false})"));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(scanner->cancel_scan(), answer(R"({"ok":false,"reason":"not_scanning","scan_id":0})"));
  EXPECT_EQ(log.take(), std::vector<std::string>{"[扫描] 取消"});

  // A paused chooser keeps the scan accepted: a second start is refused in silence.
  chooser_gate = std::make_unique<std::promise<void>>();
  chosen = tree.path().string();
  auto first = std::async(std::launch::async, [&] { return scanner->start_scan("custom"); });
  ASSERT_TRUE(testing::eventually([&] { return chooser_calls.load() == 1; }));
  page.take();
  EXPECT_EQ(scanner->start_scan("quick"),
            answer(R"({"ok":false,"reason":"scanning","scan_id":1})"));
  EXPECT_TRUE(page.calls().empty());
  EXPECT_TRUE(log.lines().empty());

  const auto paused = [](const json& answer) { return answer["paused"].get<bool>(); };
  const json not_paused = scanner->resume_scan();  // running, not paused
  EXPECT_EQ(not_paused["reason"], "not_paused");
  EXPECT_EQ(not_paused["scan_id"], 1);
  const json pause = scanner->pause_scan();
  EXPECT_EQ(pause["ok"], true);
  EXPECT_EQ(pause["scan_id"], 1);
  EXPECT_TRUE(paused(pause));
  EXPECT_EQ(pause["scanned_count"], 0);
  EXPECT_FALSE(paused(scanner->pause_scan()));
  EXPECT_TRUE(paused(scanner->pause_scan()));
  const json resumed = scanner->resume_scan();
  EXPECT_EQ(resumed["ok"], true);
  EXPECT_FALSE(paused(resumed));
  EXPECT_EQ(log.take(),
            (std::vector<std::string>{"[扫描] 暂停", "[扫描] 继续", "[扫描] 暂停", "[扫描] 继续"}));
  EXPECT_TRUE(paused(scanner->pause_scan()));
  chooser_gate->set_value();
  const json started = first.get();
  EXPECT_EQ(started["ok"], true);
  EXPECT_EQ(started["scan_id"], 1);
  EXPECT_EQ(started["mode"], "custom");
  EXPECT_EQ(started["root"], tree.path().string());
  ASSERT_TRUE(testing::eventually([&] { return scanner->state()["phase"] == "checking"; }));
  EXPECT_EQ(scanner->state()["scan_paused"], true);
  EXPECT_EQ(scanner->state()["scanned_count"], 0);  // paused workers wait at once
  log.clear();
  // During the pause: the workers leave their wait and end.
  EXPECT_EQ(scanner->cancel_scan(), answer(R"({"ok":true,"scan_id":1})"));
  ASSERT_TRUE(page.wait_for("scanDone"));
  EXPECT_FALSE(scanner->is_scanning());
  const auto calls = page.calls();
  EXPECT_EQ(calls.back().args[1]["cancelled"], true);
  EXPECT_EQ(calls[calls.size() - 2].function, "setScanProgress");
  EXPECT_EQ(calls[calls.size() - 2].args[0], 100);
  ASSERT_TRUE(testing::eventually([&] { return log.lines().size() == 2; }));
  EXPECT_EQ(log.lines()[0], "[扫描] 取消");
  EXPECT_EQ(log.lines()[1].rfind("[扫描] 完成，扫描 ", 0), 0u);
}

// A pause answers once its workers hold: the counts it tells are those the scan then stands at,
// though each worker first counts the file in its hand. The files lie deep, so that a worker
// spends most of its time opening the next one (one name at a time from the root).
TEST_F(ScannerTest, APauseAnswersWithTheCountsItHolds) {
#ifdef _WIN32
  constexpr int DEPTH = 20;  // under Wine every open resolves the whole path
#else
  constexpr int DEPTH = 150;
#endif
  fs::path deep = tree.path();
  for (int i = 0; i < DEPTH; ++i) deep /= "d";
  const std::string content(1024, 'x');
  for (int i = 0; i < 6000; ++i) write_file(deep / ("f" + std::to_string(i) + ".exe"), content);
  make();
  const auto scanned = [&] { return scanner->state()["scanned_count"].get<int>(); };
  scanner->start_scan("quick");
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(testing::eventually([&] { return scanned() >= 100 * round; }));
    const nlohmann::ordered_json pause = scanner->pause_scan();
    ASSERT_EQ(pause["paused"], true);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(pause["scanned_count"], scanned());
    EXPECT_EQ(pause["scanned_count"], scanner->state()["scanned_count"]);
    ASSERT_EQ(scanner->resume_scan()["ok"], true);
  }
  scanner->cancel_scan();
  ASSERT_TRUE(page.wait_for("scanDone"));
}

// A folder chosen after a cancel starts the scan and ends it at once, as a scan cancelled then
// would: a page that waits for the end hears of it, and nothing is checked.
TEST_F(ScannerTest, CancelWhileTheChooserIsOpenEndsTheScanAtOnce) {
  make({"a.exe"});
  file("a.exe");
  chooser_gate = std::make_unique<std::promise<void>>();
  chosen = tree.path().string();
  auto first = std::async(std::launch::async, [&] { return scanner->start_scan("custom"); });
  ASSERT_TRUE(testing::eventually([&] { return chooser_calls.load() == 1; }));
  scanner->cancel_scan();
  chooser_gate->set_value();
  EXPECT_EQ(first.get(), answer(R"({"ok":false,"reason":"cancelled","scan_id":1})"));
  ASSERT_TRUE(page.wait_for("scanDone"));
  ASSERT_TRUE(testing::eventually([&] { return !scanner->is_scanning(); }));
  EXPECT_EQ(page.functions(),
            (std::vector<std::string>{"clearScan", "setScanProgress", "scanDone"}));
  EXPECT_EQ(page.calls()[1].args[0], 0);
  EXPECT_EQ(page.calls()[2].args[0], 0);
  EXPECT_EQ(page.calls()[2].args[1]["cancelled"], true);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[扫描] 取消", "[扫描] 开始扫描: " + chosen}));
  EXPECT_EQ(scanner->state()["account"]["checked"], 0);
  EXPECT_EQ(scanner->state()["phase"], "idle");
}

// A scan is over only when its workers are: after a cancel the console is not idle while a
// worker still checks its file, and a new scan asked for then begins only once it has ended,
// after the cancelled scan's end.
TEST_F(ScannerTest, ACancelledScanIsOverOnlyWhenItsWorkersAre) {
  for (int i = 0; i < 4; ++i) file("f" + std::to_string(i) + ".exe");
  make({}, /*model=*/true);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> scoring{0};
  ScannerSettings s;
  s.quick_root = tree.path().string();
  s.workers = 1;
  s.scorer = [&](const std::vector<double>&) -> std::optional<double> {
    ++scoring;
    released.wait();  // a worker busy with its file
    return 0.1;
  };
  scanner = std::make_unique<Scanner>(engines->engines, engines->store, page, s);
  scanner->start_scan("quick");
  ASSERT_TRUE(testing::eventually([&] { return scoring.load() == 1; }));
  scanner->cancel_scan();
  EXPECT_TRUE(scanner->is_scanning());
  EXPECT_NE(scanner->state()["phase"], "idle");
  // A cancelled scan is not paused any more.
  EXPECT_EQ(scanner->pause_scan()["reason"], "cancelled");

  page.take();
  auto again = std::async(std::launch::async, [&] { scanner->start_scan("quick"); });
  EXPECT_EQ(again.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_TRUE(page.calls().empty());  // nothing of the new scan yet
  release.set_value();
  again.get();
  ASSERT_TRUE(page.wait_for("scanDone", 2));
  const auto calls = page.functions();
  // The cancelled scan's end, then the new scan whole.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], "setScanProgress");
  EXPECT_EQ(calls[1], "scanDone");
  EXPECT_EQ(calls[2], "clearScan");
  EXPECT_EQ(page.calls()[1].args[1]["cancelled"], true);
  EXPECT_EQ(page.calls().back().args[1]["scanned"], 4);
}

#ifndef _WIN32
// A file grown to 1 TiB the moment a worker opens it: a cancel while it is read ends the scan
// at once (its end told to the page), and the scan asked for next starts only after.
TEST_F(ScannerTest, ACancelWhileAGrowingFileIsReadEndsTheScanAtOnce) {
  const std::string big = file("big.exe", 4096);
  fs::resize_file(big, CHECK_MAX_BYTES);
  make({}, /*model=*/true);
  testing::GrowOnOpen grows(big, uint64_t{1} << 40);
  scanner->start_scan("quick");
  ASSERT_TRUE(grows.wait());
  scanner->cancel_scan();
  ASSERT_TRUE(page.wait_for("scanDone", 1, std::chrono::seconds(10)));
  EXPECT_FALSE(scanner->is_scanning());
  EXPECT_EQ(scanner->state()["phase"], "idle");
  page.take();
  fs::resize_file(big, 4096);
  scan();
  EXPECT_EQ(page.functions().front(), "clearScan");
  EXPECT_EQ(page.calls().back().args[1]["scanned"], 1);
}
#endif

class ScanActions : public ScannerTest {
 protected:
  void SetUp() override {
    for (const char* name : {"a.exe", "b.exe", "c.exe"}) black.push_back(file(name));
    make(black);
    // One worker: ids in path order, so each test knows which file is s1.
    ScannerSettings s;
    s.quick_root = tree.path().string();
    s.workers = 1;
    scanner = std::make_unique<Scanner>(engines->engines, engines->store, page, s);
    scan();
    ASSERT_EQ(ids().size(), 3u);
    const json state = scanner->state();
    for (const auto& r : state["results"]) name_of[r["id"]] = r["file_name"];
    page.take();
    log.clear();
  }
  std::vector<std::string> black;
  std::map<std::string, std::string> name_of;
};

TEST_F(ScanActions, ProcessAndSkipOneResult) {
  const std::string s2 = name_of["s2"];
  scanner->handle_scan_item("s2", "process");
  EXPECT_EQ(log.take(), (std::vector<std::string>{
                            "[扫描] 处理项目: s2, 动作: process",
                            log.lines().empty() ? "" : log.lines()[1],  // the store's own line
                            "[扫描] 已隔离: " + s2}));
  EXPECT_FALSE(fs::exists(tree / s2));
  EXPECT_EQ(engines->store->get_items().size(), 1u);
  EXPECT_EQ(engines->store->get_items()[0]["reason"], "病毒库匹配 (SHA-256)");
  // The redraw shows the first and the third.
  EXPECT_EQ(table(), (std::vector<std::string>{"s1 " + name_of["s1"], "s3 " + name_of["s3"]}));
  EXPECT_EQ(page.functions().front(), "clearScan");

  page.take();
  scanner->handle_scan_item("s1", "skip");
  EXPECT_EQ(log.take(), (std::vector<std::string>{"[扫描] 处理项目: s1, 动作: skip",
                                                  "[扫描] 已跳过: " + name_of["s1"]}));
  EXPECT_EQ(table(), std::vector<std::string>{"s3 " + name_of["s3"]});
  EXPECT_TRUE(fs::exists(tree / name_of["s1"]));

  // Unknown ids, actions and a deleted file.
  page.take();
  scanner->handle_scan_item("s2", "process");
  scanner->handle_scan_item("s3", "Process");
  EXPECT_EQ(log.take(),
            (std::vector<std::string>{"[扫描] 处理项目: s2, 动作: process", "[扫描] 未找到项目: s2",
                                      "[扫描] 处理项目: s3, 动作: Process"}));
  fs::remove(tree / name_of["s3"]);
  scanner->handle_scan_item("s3", "process");
  const auto lines = log.take();
  EXPECT_EQ(lines.front(), "[扫描] 处理项目: s3, 动作: process");
  EXPECT_EQ(lines.back(), "[扫描] 隔离失败: " + name_of["s3"]);
  EXPECT_TRUE(page.calls().empty());  // no redraw
  EXPECT_EQ(ids(), std::vector<std::string>{"s3"});
  scanner->handle_scan_item("s3", "skip");
  EXPECT_TRUE(ids().empty());
}

TEST_F(ScanActions, BatchesWriteTheirLinesAndRedrawOnce) {
  scanner->handle_scan_items({}, "skip");
  EXPECT_EQ(log.take(), std::vector<std::string>{"[扫描] 批量处理 0 个项目, 动作: skip"});
  scanner->handle_scan_items({"s1", "s9"}, "delete");
  EXPECT_EQ(log.take(), (std::vector<std::string>{"[扫描] 批量处理 2 个项目, 动作: delete",
                                                  "[扫描] 未找到项目: s9"}));
  EXPECT_TRUE(page.calls().empty());

  scanner->handle_scan_items({"s1", "s1", "s3"}, "skip");
  EXPECT_EQ(log.take(),
            (std::vector<std::string>{"[扫描] 批量处理 3 个项目, 动作: skip",
                                      "[扫描] 已跳过: " + name_of["s1"], "[扫描] 未找到项目: s1",
                                      "[扫描] 已跳过: " + name_of["s3"],
                                      "[扫描] 批量处理完成，已处理 2 个项目"}));
  EXPECT_EQ(count("clearScan"), 1u);
  EXPECT_EQ(table(), std::vector<std::string>{"s2 " + name_of["s2"]});

  // Every quarantine failing: one line each, no redraw, no summary.
  fs::remove(tree / name_of["s2"]);
  page.take();
  scanner->handle_scan_items({"s2"}, "process");
  const auto lines = log.take();
  EXPECT_EQ(lines.front(), "[扫描] 批量处理 1 个项目, 动作: process");
  EXPECT_EQ(lines.back(), "[扫描] 隔离失败: " + name_of["s2"]);
  EXPECT_TRUE(page.calls().empty());
}

// A batch goes to the store at once, each file compared with what the scan read: a row whose
// file was put anew at its name since is not quarantined and stays, the others go.
TEST_F(ScanActions, ABatchQuarantinesTheFilesTheScanRead) {
  const fs::path swapped = tree / name_of["s2"];
  const std::string content = testing::read_file(swapped);
  fs::remove(swapped);
  testing::write_file(swapped, content);
  scanner->handle_scan_items({"s1", "s2", "s3", "s1"}, "process");
  const auto lines = log.take();
  const auto scan_lines = std::count_if(
      lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("[扫描] ", 0) == 0; });
  EXPECT_EQ(scan_lines, 6);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[扫描] 隔离失败: " + name_of["s2"]),
            lines.end());
  EXPECT_EQ(lines.back(), "[扫描] 批量处理完成，已处理 2 个项目");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[扫描] 未找到项目: s1"), 1);
  EXPECT_EQ(ids(), std::vector<std::string>{"s2"});
  EXPECT_TRUE(fs::exists(swapped));
  EXPECT_EQ(engines->store->get_items().size(), 2u);
}

TEST_F(ScanActions, ANewScanNumbersAgainFromOneAndOldIdsActOnIt) {
  file("d.exe");  // not black-listed
  scan();
  EXPECT_EQ(ids(), (std::vector<std::string>{"s1", "s2", "s3"}));
  scanner->handle_scan_item("s2", "skip");
  EXPECT_EQ(ids(), (std::vector<std::string>{"s1", "s3"}));
}

TEST_F(ScannerTest, WithoutAStoreQuarantiningFails) {
  const std::string a = file("a.exe");
  EngineSet lists;
  init_databases(lists, write_file(dir / "b.json", "[\"" + hex_upper(*sha256_file(a)) + "\"]"),
                 dir.file("none.json"));
  const EngineHolder bare(std::move(lists));
  const QuarantineHolder no_store;
  ScannerSettings s;
  s.quick_root = tree.path().string();
  Scanner lone(bare, no_store, page, s);
  lone.start_scan("quick");
  ASSERT_TRUE(page.wait_for("scanDone"));
  ASSERT_TRUE(testing::eventually([&] { return !lone.is_scanning(); }));
  log.clear();
  lone.handle_scan_item("s1", "process");
  EXPECT_EQ(log.lines().back(), "[扫描] 隔离失败: a.exe");
  EXPECT_TRUE(fs::exists(a));
}

#ifndef _WIN32
// Windows names are UTF-16: a name that is not UTF-8 is Linux's alone.
TEST_F(ScannerTest, ANameThatIsNotUtf8StillShowsItsRow) {
  const std::string bad = file("bad\xff.exe");
  make({bad});
  scan();
  // Every byte shows: the ill-formed one marked.
  EXPECT_EQ(table(), std::vector<std::string>{"s1 bad\\xff.exe"});
  EXPECT_EQ(scanner->state()["results"][0]["file_path"], tree.file("bad\\xff.exe"));
  EXPECT_TRUE(log.starting_with("[JS调用]").empty());
  // The quarantine takes such a path too: the list shows its marked form and keeps its bytes.
  scanner->handle_scan_item("s1", "process");
  EXPECT_FALSE(fs::exists(bad));
  EXPECT_EQ(log.lines().back(), "[扫描] 已隔离: " + file_name_of(bad));
  EXPECT_TRUE(ids().empty());
  const auto items = engines->store->get_items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["name"], "bad\\xff.exe");
}
#endif

#ifndef _WIN32
// Every byte a Linux name may hold is scanned and shown (the ill-formed ones marked); a link in
// the tree is left alone, and the scan's end counts it.
TEST_F(ScannerTest, EveryByteOfANameIsScannedAndLinksAreCountedAtTheEnd) {
  std::vector<std::string> black;
  std::set<std::string> shown;
  for (int b = 0x80; b <= 0xFF; ++b) {
    const std::string name = "n" + std::string(1, static_cast<char>(b)) + ".exe";
    black.push_back(file(name));
    shown.insert(shown_text(name));
  }
  TempFolder outside;
  const std::string secret = write_file(outside / "secret.exe", unique_bytes("secret"));
  black.push_back(secret);
  fs::create_symlink(secret, tree / "link.exe");
  make(black);
  scan();
  std::set<std::string> rows;
  for (const std::string& row : table()) rows.insert(row.substr(row.find(' ') + 1));
  EXPECT_EQ(rows, shown);
  EXPECT_EQ(rows.size(), 128u);
  const auto done = page.calls().back();
  EXPECT_EQ(done.args[0], 128);
  EXPECT_EQ(done.args[1]["links_not_followed"], 1);
  EXPECT_TRUE(log.starting_with("[JS调用]").empty());
}
#endif

// A scan accepted right after a cancel shares nothing with the cancelled one: its table, ids
// and results hold only its own files, whatever the old workers still finish.
TEST_F(ScannerTest, ANewScanAfterACancelSharesNothingWithTheOldOne) {
  TempFolder old_tree, new_tree;
  std::vector<std::string> black;
  for (int i = 0; i < 400; ++i) {
    black.push_back(write_file(old_tree / ("old" + std::to_string(i) + ".exe"),
                               unique_bytes("old" + std::to_string(i))));
  }
  for (int i = 0; i < 40; ++i) {
    black.push_back(write_file(new_tree / ("new" + std::to_string(i) + ".exe"),
                               unique_bytes("new" + std::to_string(i))));
  }
  make(black);
  for (int round = 0; round < 20; ++round) {
    chosen = old_tree.path().string();
    scanner->start_scan("custom");
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
    scanner->cancel_scan();
    page.take();
    chosen = new_tree.path().string();
    scanner->start_scan("custom");
    ASSERT_TRUE(page.wait_for("scanDone", 1, std::chrono::seconds(30)));
    ASSERT_TRUE(testing::eventually([&] { return !scanner->is_scanning(); }));
    // The old scan may still end before the new one is accepted; from the new scan's
    // clearScan on, only the new scan speaks.
    auto calls = page.calls();
    const auto start = std::find_if(calls.begin(), calls.end(),
                                    [](const PageCall& c) { return c.function == "clearScan"; });
    ASSERT_NE(start, calls.end());
    calls.erase(calls.begin(), start);
    std::set<std::string> shown;
    for (const auto& c : calls) {
      ASSERT_EQ(c.function == "scanDone", &c == &calls.back()) << round;
      if (c.function == "addScanRow") {
        ASSERT_EQ(c.args[0].get<std::string>().rfind("new", 0), 0u) << round;
        shown.insert(c.args[3].get<std::string>());
      }
    }
    EXPECT_EQ(shown.size(), 40u);
    const auto state = scanner->state();
    ASSERT_EQ(state["results"].size(), 40u);
    for (size_t i = 0; i < 40; ++i) {
      EXPECT_EQ(state["results"][i]["id"], "s" + std::to_string(i + 1));
    }
    EXPECT_EQ(state["risk_count"], 40);
    EXPECT_EQ(state["scanned_count"], 40);
    EXPECT_EQ(calls.back().args[0], 40);
  }
}

}  // namespace
}  // namespace qorva
