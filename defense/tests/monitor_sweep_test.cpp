// The sweep against a table of processes: what is handed on, what is recorded, what expires,
// and the Windows Installer pass.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "defense/active_defense_monitor.h"
#include "support/fake_processes.h"
#include "support/fixtures.h"
#include "support/monitor_peer.h"

namespace qorva {
namespace {

using namespace defense_testing;
using ::testing::ElementsAre;

class SweepTest : public ::testing::Test {
 protected:
  SweepTest() : monitor(engines, store, balloons.notifier(), table) {
    // A check the monitor starts lists too (for Windows Installers), whenever its thread
    // runs: only the sweeps this test runs itself are counted.
    table.on_list = [this] {
      if (std::this_thread::get_id() == test_thread) sweep_lists++;
    };
    monitor.set_log_callback(lines.callback());
    monitor.set_clock([this] { return now; });
    monitor.set_icon_path("/icons/talvoLOGO.ico");
    peer.set_own_pid(NO_FAKE_PID);
  }
  ~SweepTest() override { peer.wait_for_checks(10); }

  std::optional<std::string> reason_of(int pid, uint64_t create_time) {
    auto entry = peer.cache_entry(pid, create_time);
    if (!entry) return std::nullopt;
    return entry->reason;
  }

  TempFolder temp;
  Lines lines;
  Balloons balloons;
  EngineHolder engines;
  QuarantineHolder store;
  FakeProcesses table;
  double now = 1000;
  const std::thread::id test_thread = std::this_thread::get_id();
  std::atomic<int> sweep_lists{0};
  ActiveDefenseMonitor monitor;
  ActiveDefenseMonitorTestPeer peer{monitor};
};

// An executable of the system's own, which the monitor never checks.
#ifdef _WIN32
const std::string SYSTEM_EXE = "C:\\Windows\\System32\\cmd.exe";
#else
const std::string SYSTEM_EXE = "/usr/bin/bash";
#endif

TEST(SystemFile, FolderTextsMatchAnywhereWithoutCaseAndLinuxFoldersAtTheStart) {
  EngineHolder engines;
  QuarantineHolder store;
  defense_testing::FakeProcesses table;
  ActiveDefenseMonitor monitor(engines, store, nullptr, table);
  struct Case {
    const char* path;
    bool system;
  } cases[] = {
      {"", true},
      {"C:\\Windows\\System32\\cmd.exe", true},
      {"c:\\windows\\syswow64\\msiexec.exe", true},
      {"C:\\Program Files\\MicrosoftEdge\\x.exe", true},  // a longer folder name still matches
      {"C:\\Program Files (x86)\\Microsoft Office\\w.exe", true},
      {"C:\\ProgramData\\Microsoft\\Defender\\d.exe", true},
      {"C:\\Windows\\Installer\\{guid}\\i.exe", true},
      {"D:\\backup\\C:\\Windows\\WinSxS\\a.exe", true},       // not only at the start
      {"D:\\Users\\me\\Downloads\\WINDOWS\\game.exe", true},  // any folder named windows
      {"C:\\Users\\me\\Downloads\\setup.exe", false},
      {"C:\\Program Files\\Micro\\x.exe", false},
      {"C:\\Users\\me\\windows.exe", false},
#ifndef _WIN32
      // The Linux system's own folders, which a Windows path never begins with.
      {"/usr/bin/sleep", true},
      {"/bin/sh", true},
      {"/sbin/init", true},
      {"/lib/systemd/systemd", true},
      {"/lib64/ld-linux-x86-64.so.2", true},
      {"/usr/local/bin/tool", false},  // installed by hand, not by the system
      {"/home/me/usr/bin/tool", false},
      {"/tmp/evil", false},
      {"/opt/app/bin/app", false},
      {"/snap/bin/app", false},
#endif
      // A folder named windows at any depth, in any case, as in a Wine prefix.
      {"/home/me/.wine/drive_c/windows/system32/notepad.exe", true},
      {"/home/me/Games/WINDOWS/game.exe", true},
      {"/home/me/windows.exe", false},
      {"/home/me/mywindows/a.exe", false},
  };
  ActiveDefenseMonitorTestPeer peer(monitor);
  for (const auto& c : cases) EXPECT_EQ(peer.is_system_file(c.path), c.system) << c.path;
}

TEST_F(SweepTest, EachProcessIsRecordedByWhatItsExecutableIs) {
  struct Case {
    std::string exe;
    std::optional<std::string> reason;  // absent: nothing recorded
  };
  std::vector<Case> cases = {
      {temp.sized("small.bin", 1023), "size_filter"},
      {temp.sized("least.bin", 1024), "scanning"},
      {temp.sized("most.bin", 52428800), "scanning"},
      {temp.sized("large.bin", 52428801), "size_filter"},
      {temp.file("missing.bin"), "no_file"},
      {"C:\\Windows\\System32\\svchost.exe", "system"},
      {SYSTEM_EXE, "system"},
      {"", std::nullopt},  // no path (another user's process): nothing recorded
  };
  std::vector<FakeProcess> rows;
  for (size_t i = 0; i < cases.size(); ++i) {
    rows.push_back({static_cast<int>(100 + i), "p" + std::to_string(i), cases[i].exe, 7});
  }
  rows.push_back({200, "", temp.sized("nameless.bin", 4096), 7});  // no name: passed over
  table.set(rows);

  peer.sweep();
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(reason_of(static_cast<int>(100 + i), 7), cases[i].reason) << cases[i].exe;
  }
  EXPECT_EQ(reason_of(200, 7), std::nullopt);
  for (const auto& [key, entry] : peer.process_cache()) EXPECT_EQ(entry.time, 1000) << key;
}

// A process whose executable lies in an excluded folder, or has an excluded extension, is
// recorded as such and never handed to a check; a folder that only begins like the excluded one
// is not excluded, and new exclusions act from the next sweep.
TEST_F(SweepTest, AProcessInAnExcludedFolderIsLeftAlone) {
  const std::string inside = temp.sized("tools/mine/run.bin", 4096);
  const std::string beside = temp.sized("tools/mine2/run.bin", 4096);
  const std::string typed = temp.sized("game.ext", 4096);
  UserLists lists;
  lists.folders = {temp.file("tools/mine")};
  lists.extensions = {"ext"};
  monitor.set_exclusions(Exclusions(lists, {}));
  table.set({{100, "run", inside, 7}, {101, "run", beside, 7}, {102, "game", typed, 7}});
  peer.sweep();
  EXPECT_EQ(reason_of(100, 7), "excluded");
  EXPECT_EQ(reason_of(101, 7), "scanning");
  EXPECT_EQ(reason_of(102, 7), "excluded");

  monitor.set_exclusions({});
  table.set({{103, "run", inside, 7}});
  peer.sweep();
  EXPECT_EQ(reason_of(103, 7), "scanning");
}

// An executable whose path the system cannot name (far too deep) is still measured and checked
// through the process's image; without a path or an image it is another user's, passed over.
TEST_F(SweepTest, AnExecutableWithoutANameIsJudgedByItsImage) {
  table.set({{300, "deep", "", 7, 0, false, false, temp.sized("deep.bin", 4096)},
             {301, "deep-small", "", 7, 0, false, false, temp.sized("deep-small.bin", 100)},
             {302, "theirs", "", 7}});
  peer.sweep();
  EXPECT_EQ(reason_of(300, 7), "scanning");
  EXPECT_EQ(reason_of(301, 7), "size_filter");
  EXPECT_EQ(reason_of(302, 7), std::nullopt);
}

TEST_F(SweepTest, CachedProcessesAreNotReadAgainUntilTheirEntryExpires) {
  std::string exe = temp.sized("app.bin", 4096);
  table.set({{10, "app", exe, 5}});
  peer.sweep();
  ASSERT_EQ(reason_of(10, 5), "scanning");
  int reads = table.exe_reads;

  now = 1060;  // exactly 60 s old: kept
  peer.sweep();
  EXPECT_EQ(table.exe_reads, reads);
  EXPECT_EQ(peer.process_cache().at("10_5").time, 1000);

  now = 1060.5;  // more than 60 s old: dropped and handed on again
  peer.sweep();
  EXPECT_EQ(table.exe_reads, reads + 1);
  EXPECT_EQ(peer.process_cache().at("10_5").time, 1060.5);
}

TEST_F(SweepTest, AReusedIdWithANewCreationTimeIsANewProcess) {
  std::string exe = temp.sized("app.bin", 4096);
  table.set({{10, "app", exe, 5}});
  peer.sweep();
  table.set({{10, "other", exe, 6}});
  now = 1001;
  peer.sweep();
  EXPECT_EQ(reason_of(10, 5), "scanning");
  EXPECT_EQ(reason_of(10, 6), "scanning");
  EXPECT_EQ(peer.process_cache().at("10_6").time, 1001);
}

TEST_F(SweepTest, AnUnreadableSizeIsLookedAtAgainNextSweep) {
  // A path below a file is no folder: stat fails with ENOTDIR, counted as no file; a path in a
  // folder without search permission would be unreadable but root reads everything, so the
  // retry is seen through a process whose path appears only later.
  table.set({{11, "late", "", 3}});
  peer.sweep();
  EXPECT_EQ(reason_of(11, 3), std::nullopt);
  table.set({{11, "late", temp.sized("late.bin", 2048), 3}});
  peer.sweep();
  EXPECT_EQ(reason_of(11, 3), "scanning");
}

TEST_F(SweepTest, DetailsAreReadOnlyForEntriesNotSeenBefore) {
  std::string exe = temp.sized("small.bin", 100);  // filtered by size: no check thread reads
  table.set({{10, "app", exe, 5, 111}, {11, "kernel", "", 2, 222}});
  peer.sweep();
  int reads = table.exe_reads;
  EXPECT_EQ(table.describe_calls, 2);

  peer.sweep();  // same stamps: nothing is read but the list (and the pathless one's link)
  EXPECT_EQ(table.describe_calls, 2);

  table.set({{10, "app2", exe, 9, 333}, {11, "kernel", "", 2, 222}});  // id 10 taken again
  peer.sweep();
  EXPECT_EQ(table.describe_calls, 3);
  EXPECT_EQ(reason_of(10, 9), "size_filter");
  EXPECT_GT(table.exe_reads, reads);
}

TEST_F(SweepTest, OnlyMsiexecFromSystem32IsEndedWithABalloonAndALine) {
  table.set({
      {20, "msiexec.exe", "C:\\Windows\\System32\\msiexec.exe", 1},
      {21, "MsiExec.EXE", "c:\\WINDOWS\\system32\\MSIEXEC.exe", 1, 0, /*ignores_term=*/true},
      {22, "msiexec.exe", "C:\\Windows\\SysWOW64\\msiexec.exe", 1},
      {23, "other.exe", "C:\\Windows\\System32\\msiexec.exe", 1},
      {24, "msiexec.exe", "C:\\Windows\\System32\\msiexec.exe", 1, 0, false, /*denies=*/true},
  });
  peer.terminate_msiexec();
  EXPECT_THAT(table.actions(), ElementsAre("terminate 20", "terminate 21", "kill 21"));
  EXPECT_THAT(lines.passed(), ElementsAre("[进程防护] 已终止 msiexec.exe (PID: 20)",
                                          "[进程防护] 已终止 msiexec.exe (PID: 21)"));
  auto shown = balloons.shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].title, "QORVA Security");
  EXPECT_EQ(shown[0].message, "进程已终止");
  EXPECT_EQ(shown[0].icon, "/icons/talvoLOGO.ico");
  EXPECT_TRUE(table.has(22) && table.has(23) && table.has(24));
}

TEST_F(SweepTest, AnInstallerStartedAgainIsEndedAgainInTheNextSweep) {
  FakeProcess installer{30, "msiexec.exe", "C:\\Windows\\System32\\msiexec.exe", 1, 500};
  table.set({installer});
  peer.sweep();
  installer.pid = 31;
  installer.stamp = 501;
  table.add(installer);
  peer.sweep();
  EXPECT_THAT(table.actions(), ElementsAre("terminate 30", "terminate 31"));
  EXPECT_EQ(balloons.shown().size(), 2u);
}

TEST_F(SweepTest, AYoungProcessThatTakesANewImageIsLookedAtAgain) {
  // Caught between fork and exec, a child still shows its parent's image; the key stays the
  // same after the exec, so without another look the new image would never be checked.
  table.set({{1, "init", "/usr/lib/systemd/systemd", 1}});
  peer.sweep();  // the first sweep: what runs already is no child in the making
  table.add({50, "bash", SYSTEM_EXE, 9});
  peer.sweep();
  EXPECT_EQ(reason_of(50, 9), "system");
  table.set(
      {{1, "init", "/usr/lib/systemd/systemd", 1}, {50, "evil", temp.sized("e.bin", 100), 9}});
  now = 1000.01;
  peer.sweep();
  EXPECT_EQ(reason_of(50, 9), "size_filter");
  EXPECT_EQ(peer.process_cache().at("50_9").time, 1000.01);
  EXPECT_EQ(table.exe_reads_of(1), 1);  // what ran before the monitor is not read again
}

TEST_F(SweepTest, WithExactEventsOnlyTheNamedProcessesAreLookedAt) {
  ProcessChanges next;
  table.events = [&] { return std::exchange(next, ProcessChanges{false, true, true, {}}); };
  table.set({{10, "app", temp.sized("a.bin", 100), 5, 111}});
  peer.sweep();  // the first sweep reads the whole list
  EXPECT_EQ(sweep_lists, 1);
  EXPECT_EQ(reason_of(10, 5), "size_filter");

  peer.sweep();  // nothing happened: not even the folder is read
  EXPECT_EQ(sweep_lists, 1);
  EXPECT_EQ(table.describe_calls, 1);

  table.add({11, "new", temp.sized("n.bin", 100), 6, 222});
  next = {true, true, true, {11}};
  peer.sweep();
  EXPECT_EQ(sweep_lists, 1);
  EXPECT_EQ(reason_of(11, 6), "size_filter");

  // A new image under the same id and creation time is looked at again.
  table.set(
      {{10, "app", temp.sized("b.bin", 2048), 5, 111}, {11, "new", temp.file("n.bin"), 6, 222}});
  next = {true, true, true, {10}};
  now = 1001;
  peer.sweep();
  EXPECT_EQ(reason_of(10, 5), "scanning");
  EXPECT_EQ(peer.process_cache().at("10_5").time, 1001);

  // An expired entry is looked at again without the list.
  now = 1060.5;
  peer.sweep();
  EXPECT_EQ(sweep_lists, 1);
  EXPECT_EQ(peer.process_cache().at("11_6").time, 1060.5);
  EXPECT_EQ(peer.process_cache().at("10_5").time, 1001);  // not yet 60 s old

  // Lost events: only the whole list can tell.
  next = {true, false, false, {}};
  peer.sweep();
  EXPECT_EQ(sweep_lists, 2);
}

TEST_F(SweepTest, EventsThatNameOnlyNewProcessesLeaveTheirImagesToALaterLook) {
  ProcessChanges next;
  table.events = [&] { return std::exchange(next, ProcessChanges{false, true, false, {}}); };
  table.set({{1, "init", "/usr/lib/systemd/systemd", 1, 11}});
  peer.sweep();
  table.add({50, "bash", SYSTEM_EXE, 9, 55});
  next = {true, true, false, {50}};
  peer.sweep();
  EXPECT_EQ(reason_of(50, 9), "system");
  table.set({{1, "init", "/usr/lib/systemd/systemd", 1, 11}, {50, "evil", temp.file("e"), 9, 55}});
  peer.sweep();  // no event for the exec, yet the young process is read again
  EXPECT_EQ(reason_of(50, 9), "no_file");
  EXPECT_EQ(sweep_lists, 1);
}

TEST_F(SweepTest, WithEventsTheWholeListIsStillReadNowAndThen) {
  table.events = [] { return ProcessChanges{false, true, true, {}}; };
  table.set({{10, "app", temp.sized("a.bin", 100), 5, 111}});
  for (int i = 0; i < 250; ++i) peer.sweep();
  EXPECT_GE(sweep_lists, 3);
  EXPECT_LE(sweep_lists, 4);
}

TEST_F(SweepTest, AnInstallerThatSurvivesIsTriedAgainWithoutTheList) {
  table.events = [] { return ProcessChanges{false, true, true, {}}; };
  table.set({{20, "msiexec.exe", "C:\\Windows\\System32\\msiexec.exe", 1, 7, false, true}});
  peer.sweep();
  int reads = table.exe_reads_of(20);
  peer.sweep();
  EXPECT_EQ(sweep_lists, 1);
  EXPECT_EQ(table.exe_reads_of(20), reads + 1);  // looked for again in the second sweep
  EXPECT_TRUE(balloons.shown().empty());         // access denied: nothing shown
}

// With every check busy and the queue full, a new process is not recorded: the next sweeps
// hand it on again, ahead of the processes that came after it, until there is room.
TEST_F(SweepTest, AProcessThatFindsNoRoomAmongTheChecksIsHandedOnFirstOnceThereIs) {
  // The checks (each begins with an installer pass) go through one at a time, as let.
  std::mutex mutex;
  std::condition_variable changed;
  int passes = 0, begun = 0;
  table.on_list = [&] {
    if (std::this_thread::get_id() == test_thread) return;
    std::unique_lock lock(mutex);
    ++begun;
    changed.notify_all();
    changed.wait(lock, [&] { return passes > 0; });
    --passes;
  };
  auto let_one = [&] {
    std::lock_guard lock(mutex);
    ++passes;
    changed.notify_all();
  };
  auto begun_at_least = [&](int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return begun >= n; });
  };
  ActiveDefenseMonitor small(engines, store, balloons.notifier(), table, CheckLimits{1, 1});
  struct LetAll {
    std::function<void()> let;
    ~LetAll() {
      for (int i = 0; i < 10; ++i) let();
    }
  } let_all{let_one};  // before the monitor ends, whatever the test found
  small.set_clock([this] { return now; });
  ActiveDefenseMonitorTestPeer checks(small);
  auto reason = [&](int pid) -> std::optional<std::string> {
    auto entry = checks.cache_entry(pid, 1);
    if (!entry) return std::nullopt;
    return entry->reason;
  };

  const FakeProcess a{10, "a", temp.sized("a.bin", 4096), 1},
      b{11, "b", temp.sized("b.bin", 4096), 1}, c{20, "c", temp.sized("c.bin", 4096), 1},
      d{15, "d", temp.sized("d.bin", 4096), 1};
  table.set({a});
  checks.sweep();
  ASSERT_TRUE(begun_at_least(1));  // the one worker holds a
  table.set({a, b, c});
  checks.sweep();
  EXPECT_EQ(reason(11), "scanning");    // waits in the queue
  EXPECT_EQ(reason(20), std::nullopt);  // no room: not recorded
  checks.sweep();
  EXPECT_EQ(reason(20), std::nullopt);

  let_one();  // a ends, b is taken: room for one
  ASSERT_TRUE(begun_at_least(2));
  table.set({d, a, b, c});  // listed before c
  checks.sweep();
  EXPECT_EQ(reason(20), "scanning");
  EXPECT_EQ(reason(15), std::nullopt);
  for (int i = 0; i < 3; ++i) let_one();
  ASSERT_TRUE(checks.wait_for_checks(10));
  checks.sweep();
  EXPECT_EQ(reason(15), "scanning");
  let_one();
  ASSERT_TRUE(checks.wait_for_checks(10));
  EXPECT_EQ(begun, 4);  // a, b, c and d, each checked once
}

TEST_F(SweepTest, AListThatCannotBeHadGivesBothFailureLines) {
  table.list_fails = true;
  EXPECT_THROW(peer.sweep(), std::runtime_error);
  peer.terminate_msiexec();
  EXPECT_EQ(lines.count_written("[进程防护] 终止 msiexec 失败: process list unavailable"), 2u);
}

}  // namespace
}  // namespace qorva
