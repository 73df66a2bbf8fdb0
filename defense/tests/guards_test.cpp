// File, download and exec protection over real lists and a real quarantine store in a
// temporary folder, fed by a watch of the test's own, then by the system's watches.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "defense/exec_guard.h"
#include "defense/file_guard.h"
#include "engines/hash_database.h"
#include "engines/tests/engine_fixtures.h"
#include "platform/digest.h"
#include "platform/file_events.h"
#include "platform/install_paths.h"
#include "quarantine/quarantine_manager.h"
#include "support/fake_watch.h"
#include "support/fixtures.h"
#include "support/spawn_child.h"

namespace qorva {
namespace {

using namespace defense_testing;
using namespace std::chrono_literals;
using engine_testing::add_engine;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Opens while the test holds it: a check waits in its read until then.
class Hold {
 public:
  // The returned callable goes into a guard's options as its pace, so a check stops here in the
  // middle of its read. It keeps a bare pointer to this Hold: no check may still be calling it
  // once the Hold is gone. False lets the read go on, so a held check is delayed and not
  // cancelled.
  ReadCancelled pace() {
    return [this] {
      std::unique_lock lock(mutex_);
      ++reads_;
      changed_.notify_all();
      // Waiting gives the mutex back, which lets wait_reads() and release() get in while the check
      // stands here. Once released, held_ stays false, so later reads are counted and pass
      // straight through.
      changed_.wait(lock, [&] { return !held_; });
      return false;
    };
  }
  void release() {
    {
      // The flag changes under the mutex, so a reader between its test of held_ and its wait
      // cannot miss the change. The lock ends before the notify, so woken threads find the mutex
      // free.
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }
  // True once at least n calls of the pace have begun, false after ten seconds. It counts calls
  // and not files, so tests use it with 1, to know that a check has started and is stuck.
  bool wait_reads(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return reads_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Starts held, so the very first read blocks without any call from the test.
  bool held_ = true;
  int reads_ = 0;
};

// Shared ground for the fake-watch tests: a black list, a quarantine store and a feed through
// which the test plays the part of the system. Nothing reaches the guard by itself; a file written
// under watched/ is noticed when the test pushes an event for it or hands one to take().
class GuardTest : public ::testing::Test {
 protected:
  GuardTest() {
    evil = temp.sized("watched/evil.exe", 4096, "MZ evil");
    // Kept in memory because evil itself may be moved to the quarantine, while threat() must go on
    // making copies with the same digest.
    evil_bytes = testing::read_file(evil);
    // Two digests are listed: that of evil, which begins like a program, and that of the text "a
    // listed archive", which does not. Tests write that exact text to a.zip to get a listed file
    // that is no program.
    std::ofstream(temp.file("virus.json"))
        << "{\"file_hashes\": [\"" << hex_upper(sha256_file(evil).value()) << "\", \""
        << hex_upper(sha256("a listed archive")) << "\"]}";
    add_engine(engines, std::make_shared<VirusDatabase>(temp.file("virus.json")));
    store.publish(std::make_shared<QuarantineManager>(temp.file("quarantine")));
  }

  // A copy of the listed threat at `name` under the watched folder.
  std::string threat(const std::string& name) {
    return testing::write_file(watched(name), evil_bytes);
  }
  std::string watched(const std::string& name) const { return temp.file("watched/" + name); }

  FileGuard& guard(FileGuardOptions options = {}) {
    // Added to whatever own folders the test gave, so a test that sets its own list still has the
    // store left alone.
    options.own_folders.push_back(temp.file("quarantine"));
    // An earlier guard is destroyed by this assignment, so a reference from a previous guard()
    // call dangles afterwards.
    guard_ = std::make_unique<FileGuard>(engines, store, balloons.notifier(), std::move(options),
                                         [this] { return open_fake_watch(feed); });
    // Set before the guard is enabled, so no interception can come before there is something to
    // record it. Checks run beside the test, hence the mutex around told.
    guard_->response().set_interception_callback([this](const Interception& i) {
      std::lock_guard lock(told_mutex);
      told.push_back(i);
    });
    EXPECT_TRUE(guard_->set_enabled(true));
    return *guard_;
  }

  // A guard whose checks wait in their read until `hold` is released.
  FileGuard& held_guard(Hold& hold, CheckLimits limits, size_t spill_limit = 65536) {
    // The spill limit is how many paths may be set aside once the waiting queue in `limits` is
    // full. Hold and guard end at different times: the Hold is a local of the test and the guard a
    // member of the fixture, so release the Hold and let the checks finish before the test
    // returns.
    FileGuardOptions options;
    options.limits = limits;
    options.spill_limit = spill_limit;
    options.pace = hold.pace();
    return guard(options);
  }

  std::vector<std::string> quarantined_paths() const {
    std::vector<std::string> paths;
    // The order of get_items() is kept, and the overflow test relies on it. An item without a path
    // shows up as an empty string instead of being dropped.
    for (const auto& item : store.get()->get_items()) paths.push_back(item.value("path", ""));
    return paths;
  }
  std::vector<Interception> records() {
    // Returns a copy taken under the lock, so the test can index it while a check adds another
    // record.
    std::lock_guard lock(told_mutex);
    return told;
  }

  TempFolder temp;
  testing::LogCapture lines;
  Balloons balloons;
  EngineHolder engines;
  QuarantineHolder store;
  std::shared_ptr<FakeFeed> feed = std::make_shared<FakeFeed>();
  std::string evil, evil_bytes;
  std::mutex told_mutex;
  std::vector<Interception> told;
  // Declared last and so destroyed first: its callbacks use told, told_mutex and feed, and it was
  // given the engines and the store, all of which must outlive it.
  std::unique_ptr<FileGuard> guard_;
};

TEST_F(GuardTest, AThreatWrittenOrMovedInIsQuarantinedAtOnceAndTold) {
  struct Case {
    FileEventKind kind;
    const char* name;  // with no program extension: known by its first bytes
  };
  FileGuard& g = guard();
  for (const Case& c : {Case{FileEventKind::closed_written, "dropped.exe"},
                        Case{FileEventKind::moved_in, "renamed.bin"},
                        Case{FileEventKind::closed_written, "no-extension"}}) {
    SCOPED_TRACE(c.name);
    const std::string path = threat(c.name);
    // One file at a time, with the guard idle before the next is pushed. That fixes the order of
    // records and balloons, so index 0 below is surely dropped.exe.
    feed->push(c.kind, path);
    ASSERT_TRUE(eventually([&] { return !testing::exists(path); }));
    ASSERT_TRUE(g.wait_idle(10s));  // the check's lines and record come after the move
    EXPECT_THAT(quarantined_paths(), Contains(path));
    EXPECT_EQ(
        lines.count("[文件防护] 已隔离威胁: " + path + " - 病毒库匹配 (SHA-256) (引擎: hash_db)"),
        1u);
  }
  ASSERT_TRUE(g.wait_idle(10s));
  ASSERT_EQ(records().size(), 3u);
  EXPECT_EQ(records()[0].source, "file");
  EXPECT_EQ(records()[0].engine, "hash_db");
  EXPECT_TRUE(records()[0].quarantined);
  ASSERT_EQ(balloons.shown().size(), 3u);
  EXPECT_THAT(balloons.shown()[0].message, HasSubstr(watched("dropped.exe")));
}

TEST_F(GuardTest, FileProtectionChecksProgramsOnlyAndLeavesCleanFiles) {
  FileGuard& g = guard();
  const std::string clean = temp.sized("watched/clean.exe", 4096, "MZ clean");
  // The literal is split because a hex escape takes in all hex digits that follow: in "\x7fELF"
  // the E would become part of the escape.
  const std::string elf = temp.sized("watched/tool", 4096,
                                     "\x7f"
                                     "ELF clean");
  // A listed file that is no program: the scan would not take it, nor does file protection.
  const std::string archive = testing::write_file(watched("a.zip"), "a listed archive");
  const std::string small = testing::write_file(watched("small.exe"), "MZ");  // below the window
  for (const std::string& path : {clean, elf, archive, small}) {
    // Four events, two checks expected: clean.exe and tool. Since a.zip is on the black list, its
    // staying in place shows that it was passed over, not that it was checked and found harmless.
    feed->push(FileEventKind::closed_written, path);
  }
  ASSERT_TRUE(eventually([&] { return g.counts().checked == 2; }));
  // The count reaching 2 is not enough, as a third check could still be on its way. The count is
  // read again after the guard has gone idle.
  ASSERT_TRUE(g.wait_idle(10s));
  EXPECT_EQ(g.counts().checked, 2u);  // the two programs
  EXPECT_THAT(store.get()->get_items(), IsEmpty());
  for (const std::string& path : {clean, elf, archive, small}) EXPECT_TRUE(testing::exists(path));
}

TEST_F(GuardTest, ADownloadIsCheckedUnderItsFinalNameWhateverItsTypeAndSize) {
  FileGuardOptions options;
  options.source = "download";
  options.tag = "下载防护";
  // This makes the difference from file protection: the same a.zip that the test above sees passed
  // over is checked and quarantined here.
  options.every_type = true;
  FileGuard& g = guard(options);
  for (const char* suffix : {".crdownload", ".part", ".download", ".partial"}) {
    const std::string partial = threat(std::string("setup.exe") + suffix);
    // The file holds the threat's bytes, so if its in-progress name did not protect it, it would
    // be quarantined.
    feed->push(FileEventKind::closed_written, partial);
    ASSERT_TRUE(g.wait_idle(10s));
    EXPECT_TRUE(testing::exists(partial)) << suffix;  // still being written
    std::filesystem::remove(partial);
  }
  const std::string partial = threat("setup.exe.crdownload");
  const std::string final_name = watched("setup.exe");
  // A finished download as a browser leaves it: the bytes were there before, and what is new is
  // the name. The event therefore is a move and not a write.
  std::filesystem::rename(partial, final_name);
  feed->push(FileEventKind::moved_in, final_name);
  // A small archive the lists know: by its digest, below the scan's window.
  const std::string archive = testing::write_file(watched("a.zip"), "a listed archive");
  feed->push(FileEventKind::closed_written, archive);
  ASSERT_TRUE(eventually([&] { return quarantined_paths().size() == 2; }));
  ASSERT_TRUE(g.wait_idle(10s));
  // An exact match, so it also fails if one of the in-progress names above had been quarantined
  // after all.
  EXPECT_THAT(quarantined_paths(), UnorderedElementsAre(final_name, archive));
  EXPECT_EQ(records().at(0).source, "download");
  EXPECT_EQ(
      lines.count("[下载防护] 已隔离威胁: " + archive + " - 病毒库匹配 (SHA-256) (引擎: hash_db)"),
      1u);
}

TEST_F(GuardTest, QorvasOwnFoldersAndExcludedPathsAreNeverChecked) {
  FileGuardOptions options;
  // guard() adds the quarantine folder to this list, so two own folders are in force.
  options.own_folders = {temp.file("watched/settings")};
  FileGuard& g = guard(options);
  UserLists mine;
  mine.folders = {watched("mine")};
  // Written in lower case and without a dot, yet it must cover evil.SCR: the comparison ignores
  // case.
  mine.extensions = {"scr"};
  g.set_exclusions(Exclusions(mine, {}));
  const std::string in_own = threat("settings/evil.exe");
  const std::string excluded = threat("mine/evil.exe");
  const std::string by_extension = threat("evil.SCR");
  const std::string beside = threat("settings-other/evil.exe");  // a name that only begins alike
  // All four files hold the threat's bytes, so a survivor was left unchecked. Only
  // settings-other/evil.exe may go: comparing paths as plain text, without regard to where a
  // folder name ends, would take it for part of settings and spare it.
  for (const std::string& path : {in_own, excluded, by_extension, beside}) {
    feed->push(FileEventKind::closed_written, path);
  }
  ASSERT_TRUE(eventually([&] { return !testing::exists(beside); }));
  ASSERT_TRUE(g.wait_idle(10s));
  EXPECT_EQ(g.counts().checked, 1u);
  EXPECT_TRUE(testing::exists(in_own));
  EXPECT_TRUE(testing::exists(excluded));
  EXPECT_TRUE(testing::exists(by_extension));
}

// The user's allowed digests are the engines': every road meets them white.
TEST_F(GuardTest, AnAllowedDigestIsNeitherQuarantinedNorRefusedNorTold) {
  // The digest is now on the black list and on the user's allowed list at once, and the allowed
  // one must win.
  engines.set_user_allowed({sha256_file(evil).value()});
  FileGuard& g = guard();
  feed->push(FileEventKind::closed_written, evil);
  // Unlike an excluded path, an allowed file is still checked and counted: the digest has to be
  // known before it can be found allowed.
  ASSERT_TRUE(eventually([&] { return g.counts().checked == 1; }));
  ASSERT_TRUE(g.wait_idle(10s));
  ExecGuard refusal(engines, store, balloons.notifier());
  auto channel = std::make_shared<FakeChannel>();
  refusal.handle(exec_event(channel, 1, evil, 500));
  // True means that the program may run.
  EXPECT_EQ(channel->first_answer(1), true);
  EXPECT_TRUE(testing::exists(evil));
  EXPECT_THAT(records(), IsEmpty());
}

TEST_F(GuardTest, AFileThatCannotBeReadIsSaidNotCheckedNeverSafe) {
  if (!testing::can_drop_privileges()) GTEST_SKIP() << testing::cannot_drop_reason();
  const std::string secret = threat("secret.exe");
  std::filesystem::permissions(
      secret, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  testing::give_to_nobody(temp.file("watched"));
  const std::optional<size_t> not_checked = testing::result_as_nobody<size_t>([&] {
    // Built inside the callable, so that the guard itself works without the rights of the test's
    // user. It has no notifier and default options.
    FileGuard g(engines, store, {}, {}, [this] { return open_fake_watch(feed); });
    g.set_enabled(true);
    feed->push(FileEventKind::closed_written, secret);
    eventually([&] { return g.counts().not_checked == 1; });
    // Two counters packed into the one number that can be returned: one file not checked and none
    // checked gives 1 + 10 * 0 = 1, while a file that was read would give 10.
    return g.counts().not_checked + 10 * g.counts().checked;
  });
  ASSERT_TRUE(not_checked);
  EXPECT_EQ(*not_checked, 1u);
  EXPECT_TRUE(testing::exists(secret));
}

TEST_F(GuardTest, APathWaitingOrBeingCheckedIsCheckedOnceAndAgainWhenWrittenMeanwhile) {
  Hold hold;
  // One check at a time with room for eight waiting, so nothing spills here and second.exe cannot
  // be started while first.exe is held.
  FileGuard& g = held_guard(hold, {1, 8, true});
  const std::string first = temp.sized("watched/first.exe", 4096, "MZ first");
  const std::string second = temp.sized("watched/second.exe", 4096, "MZ second");
  feed->push(FileEventKind::closed_written, first);
  ASSERT_TRUE(hold.wait_reads(1));  // first is being read
  std::vector<FileEvent> batch;
  for (int i = 0; i < 3; ++i) {
    batch.push_back(notice(FileEventKind::closed_written, second));
    batch.push_back(notice(FileEventKind::closed_written, first));
  }
  // take() hands the events over directly instead of through the feed, so all six are known to the
  // guard before the Hold is released. Seven notices in all lead to three checks: the three for
  // second.exe become one, and the three for first.exe become one repeat.
  g.take(batch);
  hold.release();
  ASSERT_TRUE(eventually([&] { return g.counts().checked == 3; }));
  ASSERT_TRUE(g.wait_idle(10s));
  // first once, and once more for the writes during its read; second once.
  EXPECT_EQ(g.counts().checked, 3u);
}

TEST_F(GuardTest, AnOverflowKeepsEveryPathInTheSpillListAndSaysSoOnce) {
  Hold hold;
  FileGuard& g = held_guard(hold, {1, 2, true});
  std::vector<std::string> threats;
  std::vector<FileEvent> batch;
  for (int i = 0; i < 30; ++i) {
    threats.push_back(threat("burst/" + std::to_string(i) + ".exe"));
    batch.push_back(notice(FileEventKind::closed_written, threats.back()));
    // The first file is sent alone and waited for until it is in its read. Without that it would
    // be chance whether it was being read or still waiting when the rest arrive, and the spilled
    // count would vary.
    if (i == 0) {
      g.take(batch);
      ASSERT_TRUE(hold.wait_reads(1));  // the first is being read
      batch.clear();
    }
  }
  g.take(batch);
  // 30 files, less 1 being read and 2 waiting, leave 27. It is read before the release, while
  // nothing can leave the queue.
  EXPECT_EQ(g.counts().spilled, 27u);  // one read, two waiting
  hold.release();
  ASSERT_TRUE(g.wait_idle(20s));
  EXPECT_EQ(g.counts().threats, 30u);
  // The whole list is compared in order. That works because a single check runs at a time, so
  // files are quarantined in the order they were taken up.
  EXPECT_EQ(quarantined_paths(), threats);  // oldest first
  EXPECT_EQ(lines.count("[文件防护] 检查队列已满, 新文件暂存待查"), 1u);
  EXPECT_EQ(lines.count("[文件防护] 检查队列曾满: 27 个文件暂存后已交给检查"), 1u)
      << ::testing::PrintToString(lines.starting_with("[文件防护] 检查"));
}

TEST_F(GuardTest, ASpillListThatIsFullTooCountsAndSaysWhatWasLeft) {
  Hold hold;
  // One check, one waiting place and three spill places hold 5 of the 10 files; the other 5 are
  // lost and must be counted as such.
  FileGuard& g = held_guard(hold, {1, 1, true}, 3);
  std::vector<FileEvent> batch;
  for (int i = 0; i < 10; ++i) {
    batch.push_back(
        notice(FileEventKind::closed_written, threat("burst/" + std::to_string(i) + ".exe")));
    if (i == 0) {
      g.take(batch);
      ASSERT_TRUE(hold.wait_reads(1));
      batch.clear();
    }
  }
  g.take(batch);
  hold.release();
  ASSERT_TRUE(g.wait_idle(20s));
  EXPECT_EQ(g.counts().threats, 5u);  // one read, one waiting, three spilled
  EXPECT_EQ(g.counts().lost, 5u);
  // Said once although five files found the list full; the closing line below carries the numbers.
  EXPECT_EQ(lines.count("[文件防护] 暂存队列已满, 部分新文件将不被检查"), 1u);
  EXPECT_EQ(lines.count("[文件防护] 检查队列曾满: 3 个文件暂存后已交给检查, 5 个文件未能检查"), 1u);
}

TEST_F(GuardTest, AWatchThatFailsIsSaidOnceAndTheGuardStaysOff) {
  FileGuard failing(engines, store, {}, {}, []() -> Result<OpenedWatch> {
    return Error::of(std::errc::no_space_on_device, "cannot watch 'home'");
  });
  // Trouble shows with the first attempt to open the watch and not when the guard is built, so a
  // guard never switched on counts as available.
  EXPECT_TRUE(failing.available());
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(failing.set_enabled(true));
  EXPECT_FALSE(failing.is_enabled());
  EXPECT_FALSE(failing.available());
  EXPECT_THAT(failing.problem(), HasSubstr("cannot watch 'home'"));
  // problem() begins with the same words as the log line, so they are cut off before the two are
  // joined. Two failed attempts give the one line.
  EXPECT_EQ(lines.count("[文件防护] 无法监视: " +
                        failing.problem().substr(std::string("无法监视: ").size())),
            1u);

  // A watch's own trouble comes with its events, also said once; the guard goes on.
  FileGuard& g = guard();
  // Such an event names no file; its text goes into the log line and into problem().
  FileEvent trouble_event;
  trouble_event.kind = FileEventKind::problem;
  trouble_event.problem = "watch limit reached (8192)";
  const std::vector<FileEvent> trouble{trouble_event};
  feed->push(trouble);
  feed->push(trouble);
  // Pushed after both trouble events: its quarantine proves that the guard read past them and
  // still works, and that the lines checked below have had their time to appear.
  const std::string path = threat("after.exe");
  feed->push(FileEventKind::closed_written, path);
  ASSERT_TRUE(eventually([&] { return !testing::exists(path); }));
  EXPECT_EQ(lines.count("[文件防护] 监视出错: watch limit reached (8192)"), 1u);
  EXPECT_EQ(g.problem(), "监视出错: watch limit reached (8192)");
  EXPECT_EQ(g.road(), "inotify");
  // Off, the watch is closed and events are no longer read; on again, a new watch is opened.
  EXPECT_TRUE(g.set_enabled(false));
  EXPECT_TRUE(feed->closed);
  EXPECT_TRUE(g.set_enabled(true));
  // One opening by guard() and one by switching on again. The failing guard above had an opener of
  // its own and does not count here.
  EXPECT_EQ(feed->opened, 2);
}

// The exec refusal, with requests of the test's own.
class ExecTest : public GuardTest {
 protected:
  ExecGuard& exec(ExecGuardOptions options = {}) {
    // By default pid 1 stands for a process of QORVA's own, and run() uses 500 unless told
    // otherwise. A test that gives its own rule keeps it.
    if (!options.own_process) options.own_process = [](int pid) { return pid == 1; };
    exec_ = std::make_unique<ExecGuard>(engines, store, balloons.notifier(), std::move(options));
    // Records into the same list as the file guard's callback, so records() shows what either
    // guard did.
    exec_->response().set_interception_callback([this](const Interception& i) {
      std::lock_guard lock(told_mutex);
      told.push_back(i);
    });
    return *exec_;
  }
  // One exec asked of the refusal, and how it was answered.
  struct Asked {
    // All requests of a test share one channel and are told apart by `native`.
    std::shared_ptr<FakeChannel> channel;
    intptr_t native;
    // Gives the whole list of answers, so a request answered twice is seen. It takes no time
    // limit; where the answer may still be on its way, first_answer() is the one to wait with.
    std::vector<bool> answers() const { return channel->answers(native); }
    std::optional<bool> first_answer(std::chrono::milliseconds limit = 10s) const {
      return channel->first_answer(native, limit);
    }
    std::chrono::steady_clock::time_point answered_at() const {
      return channel->answered_at(native);
    }
  };
  std::optional<Asked> run(ExecGuard& g, const std::string& path, int pid = 500) {
    // The number goes up before use, so requests are numbered from 1. Events built by hand with a
    // number of their own should not be mixed with run() in one test, or two requests would share
    // their answers.
    const Asked asked{channel, ++requests};
    g.handle(exec_event(channel, asked.native, path, pid));
    return asked;
  }
  std::shared_ptr<FakeChannel> channel = std::make_shared<FakeChannel>();
  intptr_t requests = 0;
  std::unique_ptr<ExecGuard> exec_;
};

TEST_F(ExecTest, AThreatIsRefusedThenQuarantinedAndACleanProgramRuns) {
  ExecGuard& g = exec();
  const std::string clean = temp.sized("watched/clean", 4096,
                                       "\x7f"
                                       "ELF clean");
  const auto refused = run(g, evil);
  const auto allowed = run(g, clean);
  EXPECT_EQ(refused->first_answer(), false);
  EXPECT_EQ(allowed->first_answer(), true);
  // The answer comes before the quarantine, so the refusal seen above does not mean that the file
  // is gone yet. The record is what to wait for.
  ASSERT_TRUE(eventually([&] { return records().size() == 1; }));
  EXPECT_THAT(quarantined_paths(), ElementsAre(evil));
  EXPECT_EQ(records()[0].source, "exec");
  EXPECT_EQ(
      lines.count("[文件防护] 已阻止运行: " + evil + " - 病毒库匹配 (SHA-256) (引擎: hash_db)"),
      1u);
  EXPECT_THAT(refused->answers(), ElementsAre(false));  // once
  EXPECT_THAT(allowed->answers(), ElementsAre(true));
  EXPECT_EQ(g.counts().refused, 1u);
}

TEST_F(ExecTest, AnUnchangedProgramIsJudgedOnceAndAChangedOneAgain) {
  ExecGuard& g = exec();
  const std::string program = temp.sized("watched/program", 4096,
                                         "\x7f"
                                         "ELF program");
  EXPECT_EQ(run(g, program)->first_answer(), true);
  // answers() is read straight after handle() returns, without waiting: a known program has to be
  // answered within the call itself.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run(g, program)->answers(), std::vector<bool>{true});
  EXPECT_EQ(g.counts().from_cache, 3u);
  // Written anew with the threat's bytes: another identity, judged again.
  testing::write_file(program, evil_bytes);
  EXPECT_EQ(run(g, program)->first_answer(), false);
  // Still 3, so the rewritten file was not answered from the memory of its old content, although
  // its path is the same.
  EXPECT_EQ(g.counts().from_cache, 3u);
}

TEST_F(ExecTest, TheOwnProcessesAndWhatTheUserExcludedRunUnread) {
  ExecGuard& g = exec();
  UserLists mine;
  mine.folders = {watched("mine")};
  g.set_exclusions(Exclusions(mine, {}));
  // The file holds the threat's bytes: being judged at all would get it refused.
  EXPECT_EQ(run(g, threat("mine/evil.exe"))->first_answer(), true);
  // The same file that other tests see refused runs here because of the pid that asks, and it is
  // answered before handle() returns.
  const auto own = run(g, evil, 1);
  EXPECT_THAT(own->answers(), ElementsAre(true));
  EXPECT_EQ(g.counts().from_cache, 0u);
  EXPECT_TRUE(testing::exists(evil));
}

TEST_F(ExecTest, ACheckNotDoneInTheBoundIsAllowedInTheBound) {
  Hold hold;
  ExecGuardOptions options;
  options.pace = hold.pace();
  ExecGuard& g = exec(options);
  const auto start = std::chrono::steady_clock::now();
  const auto request = run(g, evil);
  // The Hold is still closed, so this answer cannot come from a finished check. It comes from the
  // time limit, which lets the program run.
  ASSERT_EQ(request->first_answer(2s), true);
  const auto waited = request->answered_at() - start;
  // The lower limit shows that the exec was really held for a while and not simply let through.
  EXPECT_GE(waited, 240ms);
  EXPECT_LT(waited, 1s);  // the bound, with room for a loaded machine
  hold.release();
  // The late verdict is the active defense's to act on: nothing is quarantined here.
  ASSERT_TRUE(eventually([&] { return g.counts().timed_out == 1; }));
  // That something does not happen cannot be waited for, so a guard that wrongly acted on the late
  // verdict gets a moment to do it.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(testing::exists(evil));
  // The late verdict must not add a second answer to a request already settled.
  EXPECT_THAT(request->answers(), ElementsAre(true));
  EXPECT_EQ(lines.count("[文件防护] 检查未在时限内完成, 已放行, 交给进程防护: " + evil), 1u);
}

TEST_F(ExecTest, CloseAnswersEveryHeldRequestAllowedBeforeItReturns) {
  Hold hold;
  ExecGuardOptions options;
  options.pace = hold.pace();
  // Far longer than the test runs, so the time limit cannot be what answers the requests: close()
  // has to.
  options.bound = 60s;
  ExecGuard& g = exec(options);
  const auto first = run(g, evil);
  const auto second = run(g, evil, 501);  // the same file, waiting on the same check
  ASSERT_TRUE(hold.wait_reads(1));
  g.close();
  // Read without waiting, which is the point: an exec left unanswered when close() returns would
  // stay blocked.
  EXPECT_THAT(first->answers(), ElementsAre(true));
  EXPECT_THAT(second->answers(), ElementsAre(true));
  EXPECT_EQ(run(g, evil, 502)->answers(), std::vector<bool>{true});  // after the close, at once
  // The order matters: the release lets the stuck check finish, and the guard goes before the Hold
  // its pace points into. Left to the fixture, the guard would outlive the Hold.
  hold.release();
  exec_.reset();
  // The check has now run to its end with a threat as its subject, and still there is neither a
  // second answer nor a quarantine.
  EXPECT_THAT(first->answers(), ElementsAre(true));
  EXPECT_TRUE(testing::exists(evil));
}

TEST_F(ExecTest, FileProtectionHandsItsWatchsExecRequestsOn) {
  ExecGuard& refusal = exec();
  FileGuardOptions options;
  // Holds the refusal by reference. exec_ belongs to the derived fixture and would be destroyed
  // before guard_, so a guard with this option has to be reset in the test, as happens below.
  options.exec = [&refusal](const FileEvent& event) { refusal.handle(event); };
  guard(options);
  feed->push({exec_event(channel, 1, evil, 500)});
  EXPECT_EQ(channel->first_answer(1), false);
  // Without an exec refusal, a request that comes with the events runs at once.
  guard_.reset();
  guard();
  feed->push({exec_event(channel, 2, evil, 500)});
  // Nobody judges the request here, so it has to be allowed: the process that asked waits for an
  // answer.
  EXPECT_EQ(channel->first_answer(2), true);
}

// The roads themselves: a folder of the test's (inotify on Linux, ReadDirectoryChangesW on
// Windows), and on Linux as root a tmpfs of the test's own in a private mount namespace, marked
// alone (fanotify). QORVA_WATCH_SCOPE names only the test's folders.
#ifdef _WIN32
constexpr const char* FOLDER_ROAD = "windows";
#else
constexpr const char* FOLDER_ROAD = "inotify";
#endif

// The same protection over the system's own watches: events come from real writes and renames, so
// a guard must be running before the test touches a file. Guards are locals of the tests and end
// before the fixture's store and folders.
class RoadTest : public ::testing::Test {
 protected:
  RoadTest() {
    testing::make_folders(watched);
    testing::make_folders(outside);
    store.publish(std::make_shared<QuarantineManager>(temp.file("quarantine")));
  }

  // Lists `bytes` as a threat.
  void list(const std::vector<std::string>& threats) {
    // The digests are taken from the bytes and not from files, so the list can be ready before any
    // threat is written. Two entries come out as "A", "B": the comma goes before each entry but
    // the first.
    std::ofstream out(temp.file("virus.json"));
    out << "{\"file_hashes\": [";
    for (size_t i = 0; i < threats.size(); ++i) {
      out << (i ? ", \"" : "\"") << hex_upper(sha256(threats[i])) << "\"";
    }
    out << "]}";
    // Closed by hand because the database reads the file on the next line, and buffered text might
    // not have reached it yet.
    out.close();
    add_engine(engines, std::make_shared<VirusDatabase>(temp.file("virus.json")));
  }

  std::unique_ptr<FileGuard> guard(Result<std::unique_ptr<FileWatch>> watch, const char* road,
                                   FileGuardOptions options = {}) {
    EXPECT_TRUE(watch.ok()) << (watch.ok() ? "" : watch.error().message());
    // The watch can be moved but not copied. Behind a shared pointer it can be captured by an
    // opener that may itself be copied, and be taken out when the guard asks for it.
    auto made = std::make_shared<std::optional<OpenedWatch>>();
    // A watch that failed leaves this empty; enabling then fails with an error, and the test
    // reports it instead of reading a value that is not there.
    if (watch.ok()) *made = OpenedWatch{std::move(watch).value(), road};
    options.own_folders.push_back(temp.file("quarantine"));
    auto g = std::make_unique<FileGuard>(engines, store, nullptr, options,
                                         [made]() -> Result<OpenedWatch> {
                                           if (!*made) return Error::of(std::errc::io_error, "x");
                                           OpenedWatch w = std::move(**made);
                                           // The watch is handed over once. A second opening gets
                                           // the error above, so a guard made here cannot be
                                           // switched off and on again.
                                           made->reset();
                                           return w;
                                         });
    EXPECT_TRUE(g->set_enabled(true));
    return g;
  }

  std::vector<std::string> quarantined() const {
    std::vector<std::string> paths;
    for (const auto& item : store.get()->get_items()) paths.push_back(item.value("path", ""));
    return paths;
  }

  TempFolder temp;
  const std::string watched = temp.file("watched");
  const std::string outside = temp.file("outside");
  // Declared after `watched`, whose value it needs when it is built.
  testing::ScopedEnv scope{"QORVA_WATCH_SCOPE", watched};
  testing::LogCapture lines;
  EngineHolder engines;
  QuarantineHolder store;
};

// Begins with MZ, so file protection takes it for a program even though the rest is filler.
const std::string THREAT = "MZ" + std::string(4000, 't');

TEST_F(RoadTest, TheFolderRoadQuarantinesAThreatWrittenOrMovedInAndLeavesTheRest) {
  list({THREAT});
  auto g = guard(watch_folders({watched}), FOLDER_ROAD);
  const std::string written = testing::write_file(join_path(watched, "written.exe"), THREAT);
  const std::string moved = join_path(watched, "moved.exe");
  // Written outside the watched folder and then renamed into it, so the watch sees a file arriving
  // whole and no write.
  std::filesystem::rename(testing::write_file(join_path(outside, "moved.exe"), THREAT), moved);
  const std::string clean =
      testing::write_file(join_path(watched, "clean.exe"), "MZ" + std::string(4000, 'c'));
  ASSERT_TRUE(eventually([&] { return quarantined().size() == 2; })) << quarantined().size();
  EXPECT_THAT(quarantined(), Contains(written));
  EXPECT_THAT(quarantined(), Contains(moved));
  ASSERT_TRUE(g->wait_idle(10s));
  EXPECT_TRUE(testing::exists(clean));
  EXPECT_EQ(g->road(), FOLDER_ROAD);
}

TEST_F(RoadTest, ADownloadIsCheckedWhenItsInProgressNameBecomesItsOwn) {
  list({"a listed download"});
  FileGuardOptions options;
  // Needed because the listed text has neither a program's extension nor its first bytes.
  options.every_type = true;
  options.source = "download";
  auto g = guard(watch_folders({watched}), FOLDER_ROAD, options);
  const std::string partial =
      testing::write_file(join_path(watched, "report.pdf.crdownload"), "a listed download");
  // Left under its in-progress name: a later event proves the guard read on past it.
  const std::string marker =
      testing::write_file(join_path(watched, "marker.pdf"), "a listed download");
  ASSERT_TRUE(eventually([&] { return !testing::exists(marker); }));
  EXPECT_TRUE(testing::exists(partial));
  const std::string final_name = join_path(watched, "report.pdf");
  std::filesystem::rename(partial, final_name);
  ASSERT_TRUE(eventually([&] { return !testing::exists(final_name); }));
  EXPECT_THAT(quarantined(), Contains(final_name));
}

#ifndef _WIN32
class MountTest : public RoadTest {
 protected:
  // The base fixture has already pointed the scope at its folder; here it is moved to the mount
  // before a test opens a watch.
  void SetUp() override {
    if (!mount.ok()) GTEST_SKIP() << mount.why_not();
    scope.set("QORVA_WATCH_SCOPE", mount.path());
  }
  // Belongs to the derived fixture, so it outlives the guards made inside the tests.
  testing::PrivateMount mount;
};

TEST_F(MountTest, FanotifyQuarantinesAThreatWrittenOnTheMarkedMount) {
  list({THREAT});
  auto notices = watch_mounts({mount.path()});
  // A system that does not grant this watch skips the test instead of failing it.
  if (!notices.ok()) GTEST_SKIP() << notices.error().message();
  auto g = guard(std::move(notices), "fanotify");
  const std::string written = testing::write_file(mount / "written.exe", THREAT);
  ASSERT_TRUE(eventually([&] { return !testing::exists(written); }));
  ASSERT_TRUE(g->wait_idle(10s));
  EXPECT_THAT(quarantined(), Contains(written));
}

TEST_F(MountTest, AThreatIsRefusedWithEpermAndQuarantinedAndACleanProgramRuns) {
  const std::string true_bytes = testing::read_file("/bin/true");
  // /bin/true with bytes after its end: it still runs, and its digest is listed.
  const std::string evil_bytes = true_bytes + "evil";
  list({evil_bytes});
  auto requests = watch_execs({mount.path()});
  if (!requests.ok()) GTEST_SKIP() << requests.error().message();
  // Declared before the guard whose exec option refers to it, so it is also destroyed after that
  // guard if the test leaves early.
  ExecGuard refusal(engines, store, nullptr);
  FileGuardOptions options;
  options.exec = [&refusal](const FileEvent& event) { refusal.handle(event); };
  auto g = guard(std::move(requests), "fanotify", options);
  const std::string clean = testing::write_file(mount / "clean", true_bytes);
  const std::string evil = testing::write_file(mount / "evil", evil_bytes);
  // Both need the right to execute. Otherwise the start would fail for that reason and say nothing
  // about the refusal.
  std::filesystem::permissions(clean, std::filesystem::perms::owner_all);
  std::filesystem::permissions(evil, std::filesystem::perms::owner_all);

  int status = -1;
  EXPECT_EQ(spawn_child(clean, &status), 0);
  EXPECT_EQ(status, 0);
  // The refusal reaches the caller as the error of the start itself, so no program ran and there
  // is no exit status to look at.
  EXPECT_EQ(spawn_child(evil, &status), EPERM);
  ASSERT_TRUE(eventually([&] { return !testing::exists(evil); }));
  EXPECT_THAT(quarantined(), Contains(evil));
  EXPECT_EQ(refusal.counts().refused, 1u);
  // Run again unchanged, the clean program is known: one lookup.
  EXPECT_EQ(spawn_child(clean, &status), 0);
  // One in all: the first runs of clean and evil had to be judged, and the second run of clean is
  // the first to be answered from memory.
  EXPECT_EQ(refusal.counts().from_cache, 1u);
  // Closed, nothing is held any more: every exec runs.
  g.reset();
  // The guard goes first, since it passes requests on to the refusal; then the refusal is closed.
  refusal.close();
  EXPECT_EQ(spawn_child(clean, &status), 0);
}
#endif

}  // namespace
}  // namespace qorva
