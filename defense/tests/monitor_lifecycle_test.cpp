// start, stop and set_enabled: their lines, the loop thread's own line, and one loop at a time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "defense/active_defense_monitor.h"
#include "support/fake_processes.h"
#include "support/fixtures.h"
#include "support/monitor_peer.h"

namespace qorva {
namespace {

using namespace defense_testing;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

struct Rig {
  Rig() : monitor(engines, store, balloons.notifier(), table) {
    monitor.set_log_callback(lines.callback());
    ActiveDefenseMonitorTestPeer(monitor).set_own_pid(NO_FAKE_PID);
  }
  Lines lines;
  Balloons balloons;
  EngineHolder engines;
  QuarantineHolder store;
  FakeProcesses table;
  ActiveDefenseMonitor monitor;
};

TEST(Lifecycle, EachOperationPassesItsLines) {
  struct Step {
    std::function<void(ActiveDefenseMonitor&)> run;
    std::vector<std::string> passed;
  };
  const std::string STARTED = "[进程防护] 已启动", STOPPED = "[进程防护] 已停止",
                    ON = "[进程防护] 已启用", OFF = "[进程防护] 已禁用";
  // The steps run in order on one monitor, so each expectation rests on the state the previous
  // step left. set_enabled calls stop even when nothing runs, which is why the repeated switch-off
  // passes STOPPED again.
  std::vector<Step> steps = {
      {[](auto& m) { m.stop(); }, {STOPPED}},  // also when never started
      {[](auto& m) { m.start(); }, {STARTED}},
      {[](auto& m) { m.start(); }, {}},  // already running: nothing
      {[](auto& m) { m.set_enabled(true); }, {ON}},
      {[](auto& m) { m.set_enabled(false); }, {STOPPED, OFF}},
      {[](auto& m) { m.set_enabled(false); }, {STOPPED, OFF}},
      {[](auto& m) { m.set_enabled(true); }, {STARTED, ON}},
      {[](auto& m) { m.stop(); }, {STOPPED}},
  };
  Rig rig;
  for (size_t i = 0; i < steps.size(); ++i) {
    rig.lines.clear();
    steps[i].run(rig.monitor);
    EXPECT_THAT(rig.lines.passed(), ElementsAreArray(steps[i].passed)) << "step " << i;
  }
}

TEST(Lifecycle, IsRunningNeedsBothFlagsAndTheLoopWritesItsOwnLine) {
  Rig rig;
  EXPECT_FALSE(rig.monitor.is_running());
  rig.monitor.start();
  EXPECT_TRUE(rig.monitor.is_running());
  ASSERT_TRUE(eventually([&] { return rig.table.list_calls > 0; }));
  // Written straight to standard output, never through the callback.
  EXPECT_EQ(rig.lines.count_written("[进程防护] 监控线程已启动"), 1u);
  EXPECT_EQ(rig.lines.count_passed("[进程防护] 监控线程已启动"), 0u);
  ActiveDefenseMonitorTestPeer(rig.monitor).set_enabled_flag(false);
  EXPECT_FALSE(rig.monitor.is_running());
  rig.monitor.stop();
  EXPECT_FALSE(rig.monitor.is_running());
}

TEST(Lifecycle, StartedWhileSwitchedOffTheLoopIdlesUntilSwitchedOn) {
  Rig rig;
  rig.table.set({{20, "msiexec.exe", "C:\\Windows\\System32\\msiexec.exe", 1}});
  rig.monitor.set_enabled(false);
  // start does not look at enabled: the loop thread runs, but waits in 10 ms rounds without
  // sweeping.
  rig.monitor.start();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(rig.table.list_calls, 0);
  EXPECT_TRUE(rig.table.has(20));

  // The start inside set_enabled returns early because running is already true; the idling loop
  // itself sees the flag and sweeps.
  rig.monitor.set_enabled(true);
  EXPECT_TRUE(eventually([&] { return !rig.table.has(20); }));
  rig.monitor.stop();
}

TEST(Lifecycle, AStartWhileTheOldLoopStillEndsGivesOneLoopAtATime) {
  Rig rig;
  std::atomic<int> inside{0}, most{0}, calls{0};
  rig.table.on_list = [&] {
    int now = ++inside;
    int seen = most.load();
    // A failed exchange reloads seen, so the loop ends once most is at least now.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // The first sweep outlasts stop's 1 s wait, so the next start meets a loop still running.
    std::this_thread::sleep_for(std::chrono::milliseconds(++calls == 1 ? 1300 : 2));
    --inside;
  };
  rig.monitor.start();
  // Without this wait, stop could come before the slow first listing and return at once.
  ASSERT_TRUE(eventually([&] { return inside > 0; }));
  auto begun = std::chrono::steady_clock::now();
  rig.monitor.stop();
  EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(900));
  // Each new loop thread blocks on loop_owner until the old one leaves, so listings never overlap.
  for (int i = 0; i < 5; ++i) {
    rig.monitor.start();
    rig.monitor.stop();
  }
  rig.monitor.start();
  int before = calls;
  EXPECT_TRUE(eventually([&] { return calls > before + 20; }));
  rig.monitor.stop();
  EXPECT_EQ(most, 1);
  // One first start, five in the loop and one last make 7; each found running false after the stop
  // before it.
  EXPECT_EQ(rig.lines.count_passed("[进程防护] 已启动"), 7u);
}

TEST(Lifecycle, TheCacheSurvivesStopAndStart) {
  Rig rig;
  TempFolder temp;
  // 100 bytes is below the 1024 minimum, so the file is recorded as size_filter and no check
  // thread starts.
  rig.table.set({{10, "app", temp.sized("app.bin", 100), 5}});
  rig.monitor.start();
  ASSERT_TRUE(eventually([&] { return rig.table.exe_reads > 0; }));
  rig.monitor.stop();
  int reads = rig.table.exe_reads_of(10);
  rig.table.add({11, "late", temp.sized("late.bin", 100), 5});  // started while off

  rig.monitor.start();
  ASSERT_TRUE(eventually([&] { return rig.table.exe_reads_of(11) > 0; }));
  int calls = rig.table.list_calls;
  // Further sweeps give process 10 the chance to be read again, which the last expectation rules
  // out.
  ASSERT_TRUE(eventually([&] { return rig.table.list_calls > calls + 3; }));
  rig.monitor.stop();
  EXPECT_EQ(rig.table.exe_reads_of(10), reads);  // looked at before the stop: not again
}

TEST(Lifecycle, AFailedSweepIsWrittenAndTheLoopGoesOn) {
  Rig rig;
  rig.table.list_fails = true;
  rig.monitor.start();
  EXPECT_TRUE(eventually([&] { return rig.table.list_calls > 3; }));
  rig.monitor.stop();
  // A fourth listing begins only after the first three failures were caught and written, hence at
  // least 3 lines.
  EXPECT_GE(rig.lines.count_written("[进程防护] 监控错误: process list unavailable"), 3u);
}

}  // namespace
}  // namespace qorva
