// The monitor on the real process list, limited to this test's own subtree: a child started
// from a black-listed copy of a small program is ended, its file quarantined, a balloon shown.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#endif

#include <fstream>

#include "defense/active_defense_monitor.h"
#include "engines/hash_database.h"
#include "platform/digest.h"
#include "platform/install_paths.h"
#include "platform/process.h"
#include "quarantine/quarantine_manager.h"
#include "support/fixtures.h"
#include "support/monitor_peer.h"

namespace qorva {
namespace {

using namespace defense_testing;

const qorva::testing::SleepingProgram SLEEPING = qorva::testing::sleeping_program();
const std::string SLEEPER = SLEEPING.path;
const std::string NAME = "evil-sleep" + SLEEPING.extension;
const std::vector<std::string> SLEEP_ARGS = SLEEPING.args;

// A monitor on this test's own subtree whose black list holds the digests of the given files,
// with a quarantine of its own (and, when given, its own programs in place of the install's).
class EndToEnd : public ::testing::Test {
 protected:
  ~EndToEnd() override {
    if (monitor) stop();
  }
  void start(const std::vector<std::string>& listed,
             std::optional<std::vector<std::string>> own_programs = std::nullopt) {
    std::string hashes;
    for (const std::string& path : listed) {
      hashes += (hashes.empty() ? "\"" : ", \"") + hex_upper(sha256_file(path).value()) + "\"";
    }
    std::ofstream(temp.file("virus.json")) << "{\"file_hashes\": [" << hashes << "]}";
    EngineSet set;
    set.virus_db = std::make_shared<const VirusDatabase>(temp.file("virus.json"));
    engines.publish(std::make_shared<const EngineSet>(std::move(set)));
    store.publish(std::make_shared<QuarantineManager>(temp.file("quarantine")));
    monitor = std::make_unique<ActiveDefenseMonitor>(engines, store, balloons.notifier(), *scope);
    if (own_programs) monitor->set_own_programs(*own_programs);
    monitor->set_log_callback(lines.callback());
    monitor->start();
  }
  // The lines that say a program was spared (Windows names the image in its own form).
  size_t spared() const {
    const std::string head = "[进程防护] QORVA 自身程序被判为威胁, 不予处理: ";
    const std::string tail = " - 病毒库匹配 (SHA-256)";
    size_t n = 0;
    for (const std::string& line : lines.written()) {
      n += line.starts_with(head) && line.ends_with(tail);
    }
    return n;
  }
  // The child ended as the threat response ends a process.
  static void expect_ended(qorva::testing::ChildProcess& child) {
    const auto status = child.wait(std::chrono::seconds(20));
    ASSERT_TRUE(status.has_value()) << "the monitor left the child running";
#ifdef _WIN32
    EXPECT_EQ(*status, static_cast<int>(TERMINATED_EXIT_CODE));
#else
    EXPECT_EQ(*status, 128 + SIGTERM);
#endif
  }
  void stop() {
    monitor->stop();
    ActiveDefenseMonitorTestPeer(*monitor).wait_for_checks(20);
  }

  TempFolder temp;
  Lines lines;
  Balloons balloons;
  EngineHolder engines;
  QuarantineHolder store;
  std::unique_ptr<ProcessFacility> scope = make_system_facility(current_process_id());
  std::unique_ptr<ActiveDefenseMonitor> monitor;
  const std::string stopped =
      "[拦截] 已终止恶意进程: " + NAME + " - 病毒库匹配 (SHA-256) (引擎: hash_db)";
};

TEST_F(EndToEnd, ABlackListedChildIsEndedQuarantinedAndAnnounced) {
  std::string evil = temp.file(NAME);
  fs::copy_file(SLEEPER, evil);
  fs::permissions(evil, fs::perms::owner_all);
  start({evil});

  qorva::testing::ChildProcess child(evil, SLEEP_ARGS);
  ASSERT_GT(child.pid(), 0);
  expect_ended(child);
  EXPECT_TRUE(eventually([&] { return !balloons.shown().empty(); }, std::chrono::seconds(20)));
  stop();

  EXPECT_EQ(store->get_items().size(), 1u);
  EXPECT_FALSE(fs::exists(evil));
  ASSERT_EQ(balloons.shown().size(), 1u);
  EXPECT_EQ(balloons.shown()[0].message, "发现一项危险已自动阻止：\n" + evil);
  EXPECT_EQ(lines.count_passed(stopped), 1u);
}

// A black-listed program 2,100 folders deep, its path far past what the system names: read
// through the process, it is ended as any other. On Linux no path can be had for it, so it
// stays where it is and the line says it could not be quarantined; Windows names it whole.
TEST_F(EndToEnd, AProgramInADeepTreeIsEnded) {
  const size_t depth = qorva::testing::deep_tree_depth();
  qorva::testing::DeepTree deep(temp.path().string(), depth);
  ASSERT_TRUE(deep.made());
  const std::string evil = deep.write(depth, NAME, qorva::testing::read_file(SLEEPER), true);
  ASSERT_FALSE(evil.empty());
  start({evil});

#ifdef _WIN32
  // Past MAX_PATH a program starts by its "\\?\" path where it starts at all (Wine 8 starts
  // none from a path past MAX_PATH).
  qorva::testing::ChildProcess child("\\\\?\\" + evil, SLEEP_ARGS);
  if (child.pid() <= 0) GTEST_SKIP() << "this system starts no program this deep";
#else
  qorva::testing::ChildProcess child("./" + NAME, SLEEP_ARGS, deep.deepest());
  ASSERT_GT(child.pid(), 0);
#endif
  expect_ended(child);
  EXPECT_TRUE(
      eventually([&] { return lines.count_passed(stopped) == 1; }, std::chrono::seconds(20)));
  stop();
#ifndef _WIN32
  EXPECT_EQ(lines.count_written("[进程防护] 无法隔离: " + NAME + " (程序的路径过长，系统无法给出)"),
            1u);
  EXPECT_TRUE(store->get_items().empty());
  EXPECT_TRUE(balloons.shown().empty());
#endif
}

// A false positive on QORVA's own program must not end the console: with its own executable
// black-listed, the monitor that runs in this very process says so once and leaves it be.
TEST_F(EndToEnd, ItsOwnProcessIsNeverEndedWhateverTheVerdict) {
  const std::string self = executable_path();
  start({self}, std::vector<std::string>{});
  EXPECT_TRUE(eventually([&] { return spared() == 1; }, std::chrono::seconds(20)));
  EXPECT_TRUE(store->get_items().empty());
  EXPECT_TRUE(fs::exists(self));
}

// The install's programs are known by identity, not by name: the tool started from the install
// is spared (said once, however often it starts), while the same bytes elsewhere are a threat.
TEST_F(EndToEnd, TheInstallsOwnProgramsAreSparedByIdentityNotByName) {
  fs::create_directories(temp.file("install"));
  const std::string tool = temp.file("install/" + NAME);
  fs::copy_file(SLEEPER, tool);
  fs::permissions(tool, fs::perms::owner_all);
  const std::string copy = temp.file(NAME);
  fs::copy_file(tool, copy);
  start({tool}, std::vector<std::string>{tool});

  qorva::testing::ChildProcess first(tool, SLEEP_ARGS);
  ASSERT_TRUE(eventually([&] { return spared() == 1; }, std::chrono::seconds(20)));
  qorva::testing::ChildProcess second(tool, SLEEP_ARGS);
  qorva::testing::ChildProcess elsewhere(copy, SLEEP_ARGS);
  EXPECT_TRUE(elsewhere.wait(std::chrono::seconds(20)).has_value())
      << "the same bytes outside the install were left running";
  EXPECT_FALSE(first.wait(std::chrono::milliseconds(200)).has_value());
  EXPECT_FALSE(second.wait(std::chrono::milliseconds(0)).has_value());
  EXPECT_EQ(spared(), 1u);
  EXPECT_TRUE(fs::exists(tool));
  EXPECT_TRUE(eventually([&] { return store->get_items().size() == 1; }, std::chrono::seconds(20)));
}

}  // namespace
}  // namespace qorva
