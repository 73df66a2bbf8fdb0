// The monitor on the real process list, limited to this test's own subtree: a child started
// from a black-listed copy of a small program is ended, its file quarantined, a balloon shown.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "common/digest.h"
#include "defense/active_defense_monitor.h"
#include "engines/hash_database.h"
#include "quarantine/quarantine_manager.h"
#include "support/fixtures.h"

extern char** environ;

namespace qorva {
namespace {

using namespace defense_testing;

TEST(EndToEnd, ABlackListedChildIsEndedQuarantinedAndAnnounced) {
  TempFolder temp;
  std::string evil = temp.file("evil-sleep");
  fs::copy_file("/bin/sleep", evil);
  fs::permissions(evil, fs::perms::owner_all);
  std::ofstream(temp.file("virus.json"))
      << "{\"file_hashes\": [\"" << hex_upper(sha256_file(evil).value()) << "\"]}";

  Lines lines;
  Balloons balloons;
  Engines engines;
  engines.virus_db.publish(std::make_shared<VirusDatabase>(temp.file("virus.json")));
  engines.quarantine_manager.publish(std::make_shared<QuarantineManager>(temp.file("quarantine")));
  auto scope = make_proc_facility("/proc", getpid());
  ActiveDefenseMonitor monitor(engines, balloons.notifier(), *scope);
  monitor.set_log_callback(lines.callback());
  monitor.start();

  pid_t child = -1;
  std::string arg0 = evil, arg1 = "30";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  ASSERT_EQ(posix_spawn(&child, evil.c_str(), nullptr, nullptr, argv, environ), 0);

  int status = 0;
  bool ended = eventually([&] { return waitpid(child, &status, WNOHANG) == child; },
                          std::chrono::seconds(20));
  if (!ended) {
    ::kill(child, SIGKILL);  // our own child
    waitpid(child, &status, 0);
  }
  EXPECT_TRUE(ended);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);

  EXPECT_TRUE(eventually([&] { return !balloons.shown().empty(); }, std::chrono::seconds(20)));
  monitor.stop();
  monitor._wait_for_checks(20);

  EXPECT_EQ(engines.quarantine_manager->get_items().size(), 1u);
  EXPECT_FALSE(fs::exists(evil));
  ASSERT_EQ(balloons.shown().size(), 1u);
  EXPECT_EQ(balloons.shown()[0].message, "发现一项危险已自动阻止：\n" + evil);
  EXPECT_EQ(lines.count_passed(
                "[拦截] 已终止恶意进程: evil-sleep - 病毒库匹配 (SHA-256) (引擎: hash_db)"),
            1u);
}

}  // namespace
}  // namespace qorva
