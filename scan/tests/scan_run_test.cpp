// A scan run on temporary trees: what is counted, the order of checks, ids, progress, the
// workers, pause and cancel.
#include "scan/scan_run.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <filesystem>
#include <set>

#include "common/text.h"
#include "platform/install_paths.h"
#include "scan/tests/support/scan_fixtures.h"

namespace qorva {
namespace {

namespace fs = std::filesystem;
using namespace scan_testing;

// Records what the run tells, in order.
class Recorder : public ScanListener {
 public:
  void on_collected(size_t total) override { add("collected " + std::to_string(total)); }
  void on_progress(int percent, int scanned, size_t) override {
    add("progress " + std::to_string(percent) + " " + std::to_string(scanned));
  }
  bool wants_files() const override { return true; }
  void on_file(const std::string& path, SizeGate gate, const CheckResult* check) override {
    std::lock_guard lock(mutex_);
    gates_[file_name_of(path)] = gate;
    if (check) outcomes_[file_name_of(path)] = check->state;
  }
  void on_threat(const ScanResult& r) override {
    std::lock_guard lock(mutex_);
    threats_.push_back(r);
  }
  void on_empty() override { add("empty"); }
  void on_done(int scanned, int risks) override {
    add("done " + std::to_string(scanned) + " " + std::to_string(risks));
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<ScanResult> threats() const {
    std::lock_guard lock(mutex_);
    return threats_;
  }
  std::map<std::string, SizeGate> gates() const {
    std::lock_guard lock(mutex_);
    return gates_;
  }
  std::map<std::string, CheckState> outcomes() const {
    std::lock_guard lock(mutex_);
    return outcomes_;
  }

 private:
  void add(std::string e) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(e));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<ScanResult> threats_;
  std::map<std::string, SizeGate> gates_;
  std::map<std::string, CheckState> outcomes_;
};

// Gives each test its own tree to scan and a separate folder for the engines, so that nothing in
// the engine folder is collected or counted.
class ScanRunTest : public ::testing::Test {
 protected:
  // A file of `size` bytes that holds no data (sparse where the file system can), so 50 MiB
  // costs little.
  std::string sparse(const std::string& name, uintmax_t size) {
    const std::string path = write_file(tree.file(name), "");
    // resize_file needs an existing file, hence the empty write first.
    fs::resize_file(path, size);
    return path;
  }
  // The default of 2048 bytes lies inside the counted range, so a file made without a size passes
  // the gate.
  std::string file(const std::string& name, size_t n = 2048) {
    return write_file(tree / name, unique_bytes(name, n));
  }
  // Runs a scan of the tree to its end.
  void scan(ScanEngines& e, Recorder& rec, int workers = SCAN_WORKERS, FeatureScorer scorer = {}) {
    ScanRunSettings s;
    s.workers = workers;
    s.scorer = std::move(scorer);
    ScanRun run(e.engines, s, rec);
    run.start({tree.path().string()});
    run.join();
    EXPECT_FALSE(run.is_scanning());
    EXPECT_TRUE(run.finished());
    // The run is local to this function, so its results are copied out before it goes. Each call
    // replaces those of the scan before.
    results = run.results();
  }

  TempFolder dir;
  TempFolder tree;
  LogCapture log;
  std::vector<ScanResult> results;
};

TEST_F(ScanRunTest, OnlyFilesOf1024To52428800BytesAreCountedAndNoneOtherIsRead) {
  sparse("small.exe", 1023);
  sparse("least.exe", 1024);
  sparse("most.exe", 52428800);
  sparse("big.exe", 52428801);
  fs::create_directory(tree / "folder.exe");
#ifndef _WIN32
  // Neither a FIFO nor a symbolic link can be made under Wine.
  ASSERT_EQ(::mkfifo(tree.file("pipe.exe").c_str(), 0644), 0);  // would block a read
  fs::create_symlink(tree / "gone", tree / "dangling.exe");
#endif
  ScanEngines e(dir, {});
  Recorder rec;
  scan(e, rec);
  const auto gates = rec.gates();
  EXPECT_EQ(gates.at("small.exe"), SizeGate::too_small);
  EXPECT_EQ(gates.at("least.exe"), SizeGate::counted);
  EXPECT_EQ(gates.at("most.exe"), SizeGate::counted);
  EXPECT_EQ(gates.at("big.exe"), SizeGate::too_large);
#ifndef _WIN32
  EXPECT_EQ(gates.at("pipe.exe"), SizeGate::not_regular);
  // A link is not followed: never collected, only counted.
  EXPECT_EQ(gates.count("dangling.exe"), 0u);
#endif
  EXPECT_EQ(gates.count("folder.exe"), 0u);  // a folder is never collected
  EXPECT_EQ(rec.events().back(), "done 2 0");
}

// Every path met is accounted for once, by what became of it: the collection's reasons and
// the workers' alike. qorva-scan's order judges a listed file of any size and leaves the model
// to its window.
TEST_F(ScanRunTest, EveryPathIsAccountedForOnceByItsReason) {
  const std::string tiny = file("tiny.exe", 68);
  sparse("small.exe", 1023);
  sparse("big.exe", 52428801);
  file("ok.exe");
  const std::string white = file("white.dll");
  file(".dot.exe");
  file("notes.txt");
  file("sub/deeper.scr");
  size_t specials = 0;
#ifndef _WIN32
  ASSERT_EQ(::mkfifo(tree.file("pipe.exe").c_str(), 0644), 0);
  fs::create_symlink(tree / "ok.exe", tree / "link.exe");
  specials = 1;
#endif
  ScanEngines e(dir, {{tiny}, {white}, /*model=*/true});
  struct Case {
    const CheckOrder* order;
    ScanAccount want;
  };
  ScanAccount console;
  console.checked = 3;  // ok.exe, white.dll, sub/deeper.scr
  console.too_small = 2;
  console.too_large = 1;
  console.dot_name = 1;
  console.other_extension = 1;
  console.not_regular = specials;
  console.link_not_followed = specials;
  ScanAccount folder = console;
  folder.checked = 4;     // and tiny.exe, a threat by the black list
  folder.lists_only = 2;  // small.exe and big.exe: outside the model's window
  folder.too_small = folder.too_large = 0;
  for (const Case& c : {Case{&SCAN_ORDER, console}, Case{&FOLDER_ORDER, folder}}) {
    SCOPED_TRACE(c.order->name);
    Recorder rec;
    ScanRunSettings settings;
    settings.order = c.order;
    ScanRun run(e.engines, settings, rec);
    run.start({tree.path().string()});
    run.join();
    EXPECT_EQ(run.account().to_json(), c.want.to_json());
    EXPECT_EQ(run.counters().processed, run.counters().total);
    const auto threats = run.results();
    EXPECT_EQ(threats.size(), c.order == &FOLDER_ORDER ? 1u : 0u);
  }
}

// Paths given instead of a collection: each is checked as named; one not there has vanished.
TEST_F(ScanRunTest, GivenPathsAreCheckedAsNamedAndTheShardApplies) {
  std::vector<std::string> given;
  for (int i = 0; i < 20; ++i) given.push_back(file("g" + std::to_string(i) + ".bin"));
  given.push_back(tree.file("missing.exe"));
  ScanEngines e(dir, {{given[3]}, {}, /*model=*/false});
  size_t checked = 0, vanished = 0, other = 0, threats = 0;
  for (uint64_t i = 0; i < 3; ++i) {
    Recorder rec;
    ScanRunSettings settings;
    settings.order = &FOLDER_ORDER;
    settings.collect.shard = {i, 3};
    ScanRun run(e.engines, settings, rec);
    run.start_paths(given);
    run.join();
    const ScanAccount a = run.account();
    EXPECT_EQ(a.lists_only + a.checked + a.vanished + a.other_shard, given.size());
    checked += a.lists_only + a.checked;
    vanished += a.vanished;
    other += a.other_shard;
    threats += run.results().size();
  }
  EXPECT_EQ(checked, 20u);
  EXPECT_EQ(vanished, 1u);
  EXPECT_EQ(other, 2 * given.size());
  EXPECT_EQ(threats, 1u);
}

TEST_F(ScanRunTest, TheOrderOfChecksDecidesLabelsAndTheModelIsAskedLast) {
  const std::string white_msi = file("white.msi");
  const std::string black_msi = file("black.msi");
  const std::string black_exe = file("black.exe");
  const std::string white_black = file("both.dll");  // on both lists: the white list wins
  file("plain.msi");
  file("plain.exe");
  ScanEngines e(dir, {{black_msi, black_exe, white_black}, {white_msi, white_black}});
  CountingScorer model(0.2);
  Recorder rec;
  scan(e, rec, SCAN_WORKERS, model.scorer());

  std::map<std::string, ScanResult> by_name;
  for (const auto& r : results) by_name[r.file_name] = r;
  ASSERT_EQ(by_name.size(), 3u);
  EXPECT_EQ(by_name.at("black.msi").threat_name, "MSI文件 (直接判毒)");
  EXPECT_EQ(by_name.at("black.msi").engine, "msi");
  EXPECT_EQ(by_name.at("plain.msi").engine, "msi");
  EXPECT_EQ(by_name.at("black.exe").threat_name, "病毒库匹配 (SHA-256)");
  EXPECT_EQ(by_name.at("black.exe").engine, "hash_db");
  EXPECT_FALSE(by_name.at("black.exe").score);
  EXPECT_EQ(rec.outcomes().at("white.msi"), CheckState::white);
  EXPECT_EQ(rec.outcomes().at("both.dll"), CheckState::white);
  // Only plain.exe reached the model.
  EXPECT_EQ(model.calls.load(), 1);
  EXPECT_TRUE(log.contains("[扫描] MSI文件直接判毒: black.msi"));
  EXPECT_TRUE(log.contains("[病毒库] 发现病毒: black.exe"));
}

// Switched off, the model is never asked in a scan: the lists still find theirs, and what only
// the model would flag is checked by the lists only.
TEST_F(ScanRunTest, WithTheModelSwitchedOffOnlyTheListsJudge) {
  const std::string black = file("black.exe");
  file("plain.exe");
  ScanEngines e(dir, {{black}, {}});
  e.engines.set_model_switched_off(true);
  CountingScorer model(0.9);
  Recorder rec;
  scan(e, rec, SCAN_WORKERS, model.scorer());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].file_name, "black.exe");
  EXPECT_EQ(model.calls.load(), 0);
  EXPECT_EQ(rec.outcomes().at("plain.exe"), CheckState::lists_only);

  e.engines.set_model_switched_off(false);
  Recorder again;
  scan(e, again, SCAN_WORKERS, model.scorer());
  EXPECT_EQ(results.size(), 2u);
  EXPECT_EQ(model.calls.load(), 1);
}

TEST_F(ScanRunTest, TheModelFlagsOnlyScoresAboveOneHalf) {
  struct Case {
    double score;
    bool threat;
  };
  for (const Case& c :
       std::vector<Case>{{0.5, false}, {0.50001, true}, {0.73, true}, {0.1, false}}) {
    // A fresh tree for each case keeps x.exe the only file scanned. The fixture's scan() walks the
    // shared tree, so the run is built by hand here.
    TempFolder t;
    write_file(t / "x.exe", unique_bytes("x", 4096));
    ScanEngines e(dir, {});
    CountingScorer model(c.score);
    Recorder rec;
    ScanRunSettings s;
    s.scorer = model.scorer();
    ScanRun run(e.engines, s, rec);
    run.start({t.path().string()});
    run.join();
    const auto r = run.results();
    // Fatal on a mismatch, because r[0] is read below.
    ASSERT_EQ(r.size(), c.threat ? 1u : 0u) << c.score;
    if (c.threat) {
      EXPECT_EQ(r[0].engine, "heuristic");
      EXPECT_EQ(r[0].threat_name, "AI检测 (分数: " + format_score(c.score) + ")");
      EXPECT_TRUE(log.contains("[AI引擎] 检测到威胁: x.exe 分数: " + format_score(c.score)));
    }
  }
  // A failing model counts as no threat.
  file("y.exe");
  ScanEngines e(dir, {});
  Recorder rec;
  scan(e, rec, 2, [](const std::vector<double>&) -> std::optional<double> {
    throw std::runtime_error("model failed");
  });
  EXPECT_TRUE(results.empty());
  // The file still counts as scanned although its scorer threw, so the exception neither ends the
  // run nor loses the count.
  EXPECT_EQ(rec.events().back(), "done 1 0");
}

TEST_F(ScanRunTest, ProgressOnEveryTenthCountedFileInOrder) {
  for (int i = 0; i < 25; ++i) file("f" + std::to_string(i) + ".exe");
  sparse("tiny.exe", 10);  // collected, never counted: 26 paths, 25 counted
  ScanEngines e(dir, {});
  Recorder rec;
  scan(e, rec);
  // The percentage is taken of the collected paths, not the counted files, and is cut down to a
  // whole number: 10 of 26 is 38.46, told as 38, and 20 of 26 is 76.9, told as 76. The last five
  // files complete no ten and bring no further progress.
  EXPECT_EQ(rec.events(), (std::vector<std::string>{"collected 26", "progress 38 10",
                                                    "progress 76 20", "done 25 0"}));
}

TEST_F(ScanRunTest, IdsFollowDetectionOrderAndOneWorkerFindsWhatEightFind) {
  std::vector<std::string> black;
  for (int i = 0; i < 120; ++i) {
    const std::string f =
        file("d" + std::to_string(i % 7) + "/f" + std::to_string(i) + (i % 3 ? ".exe" : ".dll"));
    // Every fifth of the 120 files is listed, which makes 24 expected threats.
    if (i % 5 == 0) black.push_back(f);
  }
  ScanEngines e(dir, {black, {}, false});
  std::set<std::string> found[2];
  int slot = 0;
  for (int workers : {1, 8}) {
    // A new recorder for each pass, since threats pile up in it and the index below must start at
    // the first of this run.
    Recorder rec;
    scan(e, rec, workers);
    for (size_t i = 0; i < results.size(); ++i) {
      EXPECT_EQ(results[i].id, "s" + std::to_string(i + 1));
      EXPECT_EQ(rec.threats()[i].id, results[i].id);  // told in the order the ids were given
      // Paths go into a set because eight workers may find them in another order than one; only
      // the content must agree.
      found[slot].insert(results[i].file_path);
    }
    ++slot;
  }
  EXPECT_EQ(found[0].size(), black.size());
  EXPECT_EQ(found[0], found[1]);
}

TEST_F(ScanRunTest, PauseHoldsTheWorkersAndCancelEndsThemEvenWhilePaused) {
  for (int i = 0; i < 200; ++i) file("f" + std::to_string(i) + ".exe");
  ScanEngines e(dir, {{}, {}, false});
  Recorder rec;
  ScanRun run(e.engines, {}, rec);
  run.set_scanning(true);
  EXPECT_TRUE(run.toggle_pause());  // paused before the workers start: they wait at once
  run.start({tree.path().string()});
  // Collection goes on while paused. Waiting for its end makes the zero below mean that workers
  // are held, not that there was nothing to check yet.
  ASSERT_TRUE(testing::eventually([&] { return !run.counters().collecting; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(run.counters().scanned_count, 0);
  EXPECT_FALSE(run.toggle_pause());  // the second flip runs it again
  EXPECT_TRUE(run.toggle_pause());
  EXPECT_TRUE(run.resume());
  // resume() returns true only if it ended a pause, so a second call in a row gives false.
  EXPECT_FALSE(run.resume());
  EXPECT_TRUE(run.toggle_pause());
  const auto before = std::chrono::steady_clock::now();
  run.cancel();
  run.join();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  EXPECT_FALSE(run.is_paused());
  EXPECT_FALSE(run.is_scanning());
  // Workers could run between the flips above, so the number scanned varies and is read from the
  // counters instead of being fixed.
  EXPECT_EQ(rec.events().back(), "done " + std::to_string(run.counters().scanned_count) + " 0");
}

// Depth has no limit: a black-listed file 2,100 folders deep, its path far past what the
// system takes at once, is found and named by its whole path.
TEST_F(ScanRunTest, AThreatInADeepTreeIsFound) {
  const size_t depth = testing::deep_tree_depth();
  testing::DeepTree deep(tree.path().string(), depth);
  ASSERT_TRUE(deep.made());
  const std::string evil = deep.write(depth, "evil.exe", unique_bytes("deep evil"));
  ASSERT_FALSE(evil.empty());
  ScanEngines e(dir, {{evil}, {}, false});
  Recorder rec;
  scan(e, rec);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].file_path, evil);
  EXPECT_EQ(results[0].engine, "hash_db");
  EXPECT_EQ(rec.events().back(), "done 1 1");
}

// The run's cancel reaches the read of the file being checked: cancelled once the tenth file
// is counted, that file is read no further and judged by no engine.
TEST_F(ScanRunTest, ACancelEndsTheReadOfTheFileBeingChecked) {
  std::vector<std::string> black;
  for (int i = 0; i < 12; ++i) black.push_back(file("f" + std::to_string(i) + ".exe", 1 << 20));
  ScanEngines e(dir, {black, {}, false});
  class Canceller : public Recorder {
   public:
    ScanRun* run = nullptr;
    void on_progress(int percent, int scanned, size_t total) override {
      Recorder::on_progress(percent, scanned, total);
      run->cancel();  // under the report lock, before the tenth file's check
    }
  } rec;
  ScanRunSettings s;
  s.workers = 1;
  ScanRun run(e.engines, s, rec);
  rec.run = &run;
  run.start({tree.path().string()});
  run.join();
  EXPECT_EQ(run.counters().scanned_count, 10);
  EXPECT_EQ(run.results().size(), 9u);
  size_t unread = 0;
  for (const auto& [name, outcome] : rec.outcomes()) unread += outcome == CheckState::unreadable;
  EXPECT_EQ(unread, 1u);
  EXPECT_FALSE(run.is_scanning());
}

#ifndef _WIN32
// A folder scan never reads through a link: links met by the walk are counted, not collected,
// and a file swapped for a link after the walk is not opened through it.
TEST_F(ScanRunTest, LinksToFilesAreCountedNotFollowed) {
  TempFolder outside;
  const std::string secret = write_file(outside / "secret.exe", unique_bytes("secret"));
  const std::string swapped = file("swapped.exe");
  fs::create_symlink(secret, tree / "link.exe");
  ScanEngines e(dir, {{secret}, {}, false});
  class Swapper : public Recorder {
   public:
    std::string swapped, secret;
    void on_collected(size_t total) override {
      Recorder::on_collected(total);
      fs::remove(swapped);  // between the collection and the check
      fs::create_symlink(secret, swapped);
    }
  } rec;
  rec.swapped = swapped;
  rec.secret = secret;
  for (const bool follow : {false, true}) {
    if (follow) {
      fs::remove(swapped);
      write_file(swapped, unique_bytes("swapped"));
    }
    ScanRunSettings s;
    s.collect.follow_links = follow;
    ScanRun run(e.engines, s, rec);
    run.start({tree.path().string()});
    run.join();
    std::set<std::string> found;
    for (const auto& r : run.results()) found.insert(r.file_name);
    if (follow) {
      EXPECT_EQ(found, (std::set<std::string>{"link.exe", "swapped.exe"}));
      EXPECT_EQ(run.counters().links_not_followed, 0u);
    } else {
      EXPECT_TRUE(found.empty());
      EXPECT_EQ(rec.gates().at("swapped.exe"), SizeGate::link);
      EXPECT_EQ(run.counters().links_not_followed, 2u);
    }
  }
}
#endif

TEST_F(ScanRunTest, CancelDuringCollectionChecksNothing) {
  for (int i = 0; i < 300; ++i)
    file("d" + std::to_string(i % 30) + "/f" + std::to_string(i) + ".exe");
  ScanEngines e(dir, {{}, {}, false});
  Recorder rec;
  ScanRun run(e.engines, {}, rec);
  // The cancel must survive start(): if starting cleared it, all 300 files would be checked.
  run.cancel();  // before the coordinator looks: the walk stops at its first entry
  run.start({tree.path().string()});
  run.join();
  const auto events = rec.events();
  ASSERT_FALSE(events.empty());
  // Either ending is accepted: nothing collected, or paths collected but none scanned.
  EXPECT_TRUE(events.back() == "empty" || events.back() == "done 0 0") << events.back();
  EXPECT_EQ(run.counters().scanned_count, 0);
}

}  // namespace
}  // namespace qorva
