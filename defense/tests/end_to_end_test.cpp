// The monitor on the real process list, limited to this test's own subtree: a child started
// from a black-listed copy of a small program is ended, its file quarantined, a balloon shown.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#endif

#include <fstream>

#include "platform/digest.h"
#include "defense/active_defense_monitor.h"
#include "engines/hash_database.h"
#include "quarantine/quarantine_manager.h"
#include "platform/process.h"
#include "support/fixtures.h"

namespace qorva {
namespace {

using namespace defense_testing;

// A program that sleeps as long as it is asked to.
#ifdef _WIN32
const std::string SLEEPER = qorva::testing::child_program();
const std::string NAME = "evil-sleep.exe";
const std::vector<std::string> SLEEP_ARGS = {"sleep", "30000"};
#else
const std::string SLEEPER = "/bin/sleep";
const std::string NAME = "evil-sleep";
const std::vector<std::string> SLEEP_ARGS = {"30"};
#endif

TEST(EndToEnd, ABlackListedChildIsEndedQuarantinedAndAnnounced) {
  TempFolder temp;
  std::string evil = temp.file(NAME);
  fs::copy_file(SLEEPER, evil);
  fs::permissions(evil, fs::perms::owner_all);
  std::ofstream(temp.file("virus.json"))
      << "{\"file_hashes\": [\"" << hex_upper(sha256_file(evil).value()) << "\"]}";

  Lines lines;
  Balloons balloons;
  Engines engines;
  engines.virus_db.publish(std::make_shared<VirusDatabase>(temp.file("virus.json")));
  engines.quarantine_manager.publish(std::make_shared<QuarantineManager>(temp.file("quarantine")));
  auto scope = make_system_facility(current_process_id());
  ActiveDefenseMonitor monitor(engines, balloons.notifier(), *scope);
  monitor.set_log_callback(lines.callback());
  monitor.start();

  qorva::testing::ChildProcess child(evil, SLEEP_ARGS);
  ASSERT_GT(child.pid(), 0);
  const auto status = child.wait(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value()) << "the monitor left the child running";
#ifdef _WIN32
  EXPECT_EQ(*status, static_cast<int>(TERMINATED_EXIT_CODE));
#else
  EXPECT_EQ(*status, 128 + SIGTERM);
#endif

  EXPECT_TRUE(eventually([&] { return !balloons.shown().empty(); }, std::chrono::seconds(20)));
  monitor.stop();
  monitor._wait_for_checks(20);

  EXPECT_EQ(engines.quarantine_manager->get_items().size(), 1u);
  EXPECT_FALSE(fs::exists(evil));
  ASSERT_EQ(balloons.shown().size(), 1u);
  EXPECT_EQ(balloons.shown()[0].message, "发现一项危险已自动阻止：\n" + evil);
  EXPECT_EQ(lines.count_passed(
                "[拦截] 已终止恶意进程: " + NAME + " - 病毒库匹配 (SHA-256) (引擎: hash_db)"),
            1u);
}

}  // namespace
}  // namespace qorva
