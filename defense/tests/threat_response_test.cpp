// The process check and the threat response with real lists and a real quarantine store on a
// temporary folder, against a table of processes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "defense/active_defense_monitor.h"
#include "engines/ai_detector.h"
#include "engines/hash_database.h"
#include "engines/tests/ai_fixtures.h"
#include "engines/tests/engine_fixtures.h"
#include "platform/digest.h"
#include "platform/file_chunks.h"
#include "quarantine/quarantine_manager.h"
#include "support/fake_processes.h"
#include "support/fixtures.h"
#include "support/monitor_peer.h"

namespace qorva {
namespace {

using namespace defense_testing;
using engine_testing::add_engine;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Writes a hash list in the databases' JSON form, with one upper-case SHA-256 per member. Two
// members give {"file_hashes": ["<first>", "<second>"]}; none gives an empty array. The members
// must exist already, as their contents are hashed here.
std::string list_file(const TempFolder& temp, const std::string& name,
                      const std::vector<std::string>& members) {
  std::string json = "{\"file_hashes\": [";
  for (size_t i = 0; i < members.size(); ++i) {
    json += (i ? ", \"" : "\"") + hex_upper(sha256_file(members[i]).value()) + "\"";
  }
  json += "]}";
  std::string path = temp.file(name);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before a database reads it.
  std::ofstream(path) << json;
  return path;
}

class ThreatTest : public ::testing::Test {
 protected:
  ThreatTest() {
    // The files are equally long and zero-filled after their heads, so the heads alone give them
    // different hashes.
    evil = temp.sized("evil.exe", 4096, "MZ evil");
    good = temp.sized("good.exe", 4096, "MZ good");
    installer = temp.sized("setup.msi", 4096, "MSI");
    table.set(
        {{40, "evil.exe", evil, 1}, {41, "good.exe", good, 1}, {42, "setup.msi", installer, 1}});
  }

  void load_lists(bool with_store = true) {
    add_engine(engines, std::make_shared<VirusDatabase>(list_file(temp, "virus.json", {evil})));
    add_engine(engines,
               std::make_shared<WhiteDatabase>(list_file(temp, "white.json", {good, installer})));
    if (with_store) {
      store.publish(std::make_shared<QuarantineManager>(temp.file("quarantine")));
    }
    lines.clear();
  }

  // A model that scores every file 0.7.
  void add_pair_model() {
    const std::string model = testing_ai::make_model(temp, "pair");
    const std::string features = temp.file("features.json");
    std::ofstream(features) << "[\"f0\", \"f1\", \"f2\", \"f3\"]";
    add_engine(engines, std::make_shared<AIDetector>(model, features));
  }

  ActiveDefenseMonitor& monitor() {
    if (!monitor_) {
      monitor_ = std::make_unique<ActiveDefenseMonitor>(engines, store, balloons.notifier(), table);
      monitor_->set_log_callback(lines.callback());
      monitor_->set_interception_callback([this](const ActiveDefenseMonitor::Interception& i) {
        std::lock_guard lock(told_mutex);
        told.push_back(i);
      });
      monitor_->set_icon_path("/icons/talvoLOGO.ico");
      ActiveDefenseMonitorTestPeer(*monitor_).set_own_pid(NO_FAKE_PID);
    }
    return *monitor_;
  }
  ActiveDefenseMonitorTestPeer peer() { return ActiveDefenseMonitorTestPeer(monitor()); }

  size_t quarantined() const {
    auto* made = store.get();
    return made ? made->get_items().size() : 0;
  }

  TempFolder temp;
  Lines lines;
  Balloons balloons;
  EngineHolder engines;
  QuarantineHolder store;
  FakeProcesses table;
  std::string evil, good, installer;
  std::mutex told_mutex;
  std::vector<ActiveDefenseMonitor::Interception> told;  // the interception records
  // Declared last and so destroyed first: its callbacks point into lines, balloons and the told
  // records above.
  std::unique_ptr<ActiveDefenseMonitor> monitor_;
};

TEST_F(ThreatTest, ABlackListedProcessIsEndedQuarantinedAndAnnounced) {
  load_lists();
  peer().scan_single_file(evil, 40);
  EXPECT_THAT(table.actions(), ElementsAre("terminate 40"));
  EXPECT_THAT(lines.written(), Contains("[进程防护] 已终止进程: evil.exe (PID: 40)"));
  EXPECT_EQ(quarantined(), 1u);
  EXPECT_FALSE(fs::exists(evil));
  auto shown = balloons.shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "QORVA Security");
  EXPECT_EQ(shown[0].message, "发现一项危险已自动阻止：\n" + evil);
  EXPECT_EQ(shown[0].icon, "/icons/talvoLOGO.ico");
  EXPECT_THAT(
      lines.passed(),
      ElementsAre("[拦截] 已终止恶意进程: evil.exe - 病毒库匹配 (SHA-256) (引擎: hash_db)"));
  EXPECT_THAT(peer().scanning_files(), IsEmpty());
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].file_path, evil);
  EXPECT_EQ(told[0].threat_name, "病毒库匹配 (SHA-256)");
  EXPECT_EQ(told[0].engine, "hash_db");
  EXPECT_FALSE(told[0].score);
  EXPECT_TRUE(told[0].quarantined);
}

// What the process runs is what is checked: its image, read through the process, not whatever
// the path names now.
TEST_F(ThreatTest, TheImageIsCheckedNotThePathText) {
  load_lists();
  const std::string shown = temp.sized("shown.exe", 4096, "MZ shown");
  table.add({46, "shown.exe", shown, 1, 0, false, false, evil});
  peer().scan_single_file(shown, 46);
  EXPECT_THAT(table.actions(), ElementsAre("terminate 46"));
  EXPECT_THAT(lines.passed(), Contains("[拦截] 已终止恶意进程: shown.exe - 病毒库匹配 (SHA-256) "
                                       "(引擎: hash_db)"));
  // The quarantine takes the image that was read or nothing: the clean file at the path stays.
  EXPECT_THAT(lines.written(), Contains(AllOf(StartsWith("[隔离区] 隔离失败: "),
                                              HasSubstr("changed since it was checked"))));
  EXPECT_EQ(quarantined(), 0u);
  EXPECT_EQ(testing::read_file(shown).substr(0, 8), "MZ shown");
  EXPECT_TRUE(fs::exists(evil));
  EXPECT_THAT(balloons.shown(), IsEmpty());
  ASSERT_EQ(told.size(), 1u);
  EXPECT_FALSE(told[0].quarantined);
}

// QORVA's own program is known by the identity of what runs: a process whose image is another
// file is checked like any other, whatever its path says, and one that runs our program is
// spared whatever its path says (said once).
TEST_F(ThreatTest, TheOwnProgramRuleLooksAtTheImageNotThePath) {
  const std::string own = temp.sized("QORVA.exe", 4096, "MZ own");
  add_engine(engines, std::make_shared<VirusDatabase>(list_file(temp, "virus.json", {evil, own})));
  table.set({});
  monitor().set_own_programs({own});
  monitor().start();  // learns the own program's identity
  monitor().stop();
  lines.clear();
  const std::string other = temp.sized("other.exe", 4096, "MZ other");
  table.set({{48, "QORVA.exe", own, 1, 0, false, false, evil},
             {49, "other.exe", other, 1, 0, false, false, own}});
  peer().scan_single_file(own, 48);
  peer().scan_single_file(other, 49);
  peer().scan_single_file(other, 49);
  EXPECT_THAT(table.actions(), ElementsAre("terminate 48"));
  EXPECT_EQ(lines.count_written("[进程防护] QORVA 自身程序被判为威胁, 不予处理: " + other +
                                " - 病毒库匹配 (SHA-256)"),
            1u);
}

// This process is spared by its id whatever it runs (said once); a process that runs the same
// file under another id is not.
TEST_F(ThreatTest, ThisProcessIsSparedByItsId) {
  load_lists();
  peer().set_own_pid(43);
  table.add({43, "evil.exe", evil, 1});
  peer().scan_single_file(evil, 43);
  peer().scan_single_file(evil, 43);
  EXPECT_THAT(table.actions(), IsEmpty());
  EXPECT_EQ(lines.count_written("[进程防护] QORVA 自身程序被判为威胁, 不予处理: " + evil +
                                " - 病毒库匹配 (SHA-256)"),
            1u);
  EXPECT_EQ(quarantined(), 0u);
  peer().scan_single_file(evil, 40);
  EXPECT_THAT(table.actions(), ElementsAre("terminate 40"));
}

// An executable far below any path limit (its path past 4,096 bytes; under Wine past
// MAX_PATH) is read all the same and its process ended.
TEST_F(ThreatTest, AThreatInADeepTreeIsReadAndEnded) {
  const size_t depth = testing::deep_tree_depth();
  testing::DeepTree deep(temp.path().string(), depth);
  ASSERT_TRUE(deep.made());
  const std::string deep_evil =
      deep.write(depth, "deep-evil.exe", "MZ deep" + std::string(4000, 'd'));
  ASSERT_FALSE(deep_evil.empty());
  add_engine(engines, std::make_shared<VirusDatabase>(list_file(temp, "virus.json", {deep_evil})));
  store.publish(std::make_shared<QuarantineManager>(temp.file("quarantine")));
  table.add({47, "deep-evil.exe", deep_evil, 1});
  peer().scan_single_file(deep_evil, 47);
  EXPECT_THAT(table.actions(), ElementsAre("terminate 47"));
  EXPECT_THAT(lines.passed(),
              Contains("[拦截] 已终止恶意进程: deep-evil.exe - 病毒库匹配 (SHA-256) "
                       "(引擎: hash_db)"));
  // Named by its path, it is quarantined from there as the file that was read.
  EXPECT_EQ(quarantined(), 1u);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_TRUE(told[0].quarantined);
}

// An executable too deep for the system to name: read through the process, ended all the same,
// and said not to be quarantined, since there is no name to move it by.
TEST_F(ThreatTest, AThreatWithoutANameIsEndedAndSaidNotQuarantined) {
  load_lists();
  table.add({45, "deep-evil", "", 1, 0, false, false, evil});
  peer().scan_single_file("", 45);
  EXPECT_THAT(table.actions(), ElementsAre("terminate 45"));
  EXPECT_THAT(lines.written(), Contains("[进程防护] 已终止进程: deep-evil (PID: 45)"));
  EXPECT_THAT(lines.written(),
              Contains("[进程防护] 无法隔离: deep-evil (程序的路径过长，系统无法给出)"));
  EXPECT_THAT(lines.passed(), ElementsAre("[拦截] 已终止恶意进程: deep-evil - 病毒库匹配 (SHA-256) "
                                          "(引擎: hash_db)"));
  EXPECT_EQ(quarantined(), 0u);
  EXPECT_TRUE(fs::exists(evil));
  EXPECT_THAT(balloons.shown(), IsEmpty());
  ASSERT_EQ(told.size(), 1u);
  EXPECT_FALSE(told[0].quarantined);
  EXPECT_THAT(peer().scanning_files(), IsEmpty());
}

TEST_F(ThreatTest, AModelScoreAboveOneHalfIsAThreatWhenTheListsSayNothing) {
  load_lists();
  add_pair_model();
  ASSERT_TRUE(engines.current()->ai_detector->is_ready());
  lines.clear();

  std::string other = temp.sized("other.exe", 4096, "MZ other");
  table.add({44, "other.exe", other, 1});
  peer().scan_single_file(other, 44);
  EXPECT_THAT(table.actions(), ElementsAre("terminate 44"));
  EXPECT_THAT(lines.passed(), ElementsAre("[拦截] 已终止恶意进程: other.exe - AI检测 (分数: "
                                          "0.7000) (引擎: heuristic)"));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NEAR(told[0].score.value_or(0), 0.7, 1e-6);
  // The lists still come first.
  peer().scan_single_file(good, 41);
  EXPECT_EQ(lines.count_written("[进程防护] 白名单文件跳过: good.exe"), 1u);
  EXPECT_EQ(lines.passed().size(), 1u);
}

// The user's model switch reaches the process check at once: off, a file only the model would
// call a threat runs on and the lists still judge; on again, the model's verdict is back.
TEST_F(ThreatTest, WithTheModelSwitchedOffOnlyTheListsJudge) {
  load_lists();
  add_pair_model();
  std::string other = temp.sized("other.exe", 4096, "MZ other");
  table.add({44, "other.exe", other, 1});
  lines.clear();

  engines.set_model_switched_off(true);
  peer().scan_single_file(other, 44);
  EXPECT_THAT(table.actions(), IsEmpty());
  EXPECT_THAT(lines.passed(), IsEmpty());
  peer().scan_single_file(evil, 40);
  EXPECT_THAT(table.actions(), ElementsAre("terminate 40"));

  engines.set_model_switched_off(false);
  peer().scan_single_file(other, 44);
  EXPECT_THAT(table.actions(), ElementsAre("terminate 40", "terminate 44"));
  EXPECT_THAT(lines.passed(), Contains(HasSubstr("other.exe - AI检测 (分数: 0.7000)")));
}

// The balloons speak the language the user set; the lines keep theirs.
TEST_F(ThreatTest, TheBalloonsSpeakTheUsersLanguage) {
  load_lists();
  table.add({20, "msiexec.exe", "C:\\Windows\\System32\\msiexec.exe", 1});
  monitor().set_language(Language::en);
  peer().scan_single_file(evil, 40);
  auto shown = balloons.shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].title, "QORVA Security");
  EXPECT_EQ(shown[0].message, "A Windows Installer process was ended");
  EXPECT_EQ(shown[1].title, "QORVA Security");
  EXPECT_EQ(shown[1].message, "A threat was found and blocked automatically:\n" + evil);
  EXPECT_THAT(
      lines.passed(),
      ElementsAre("[进程防护] 已终止 msiexec.exe (PID: 20)",
                  "[拦截] 已终止恶意进程: evil.exe - 病毒库匹配 (SHA-256) (引擎: hash_db)"));
  ASSERT_EQ(quarantined(), 1u);
  EXPECT_EQ(store.get()->get_items()[0].value("reason", ""), "病毒库匹配 (SHA-256)");
}

TEST_F(ThreatTest, TheMsiRuleComesBeforeTheWhiteList) {
  load_lists();
  peer().scan_single_file(installer, 42);
  EXPECT_THAT(lines.written(), Contains("[进程防护] MSI文件直接判毒: setup.msi"));
  EXPECT_THAT(table.actions(), ElementsAre("terminate 42"));
  EXPECT_THAT(lines.passed(),
              ElementsAre("[拦截] 已终止恶意进程: setup.msi - MSI文件 (直接判毒) (引擎: msi)"));
  EXPECT_EQ(quarantined(), 1u);
}

TEST_F(ThreatTest, AWhiteListedProcessIsLeftRunningEveryTimeItIsLookedAt) {
  load_lists();
  peer().scan_single_file(good, 41);
  peer().scan_single_file(good, 41);
  EXPECT_EQ(lines.count_written("[进程防护] 白名单文件跳过: good.exe"), 2u);
  EXPECT_THAT(table.actions(), IsEmpty());
  EXPECT_THAT(lines.passed(), IsEmpty());
  EXPECT_EQ(quarantined(), 0u);
}

// A file the user allowed is left running, black-listed or an .msi file alike, until the
// user takes it off the list again.
TEST_F(ThreatTest, AFileTheUserAllowedIsLeftRunningUntilItIsTakenOffTheList) {
  load_lists();
  engines.set_user_allowed({sha256_file(evil).value(), sha256_file(installer).value()});
  peer().scan_single_file(evil, 40);
  peer().scan_single_file(installer, 42);
  EXPECT_THAT(lines.written(), Contains("[进程防护] 用户允许的文件跳过: evil.exe"));
  EXPECT_THAT(lines.written(), Contains("[进程防护] 用户允许的文件跳过: setup.msi"));
  EXPECT_THAT(table.actions(), IsEmpty());
  EXPECT_THAT(lines.passed(), IsEmpty());
  EXPECT_EQ(quarantined(), 0u);
  EXPECT_TRUE(told.empty());

  engines.set_user_allowed({});
  peer().scan_single_file(evil, 40);
  EXPECT_THAT(table.actions(), ElementsAre("terminate 40"));
  EXPECT_EQ(quarantined(), 1u);
}

TEST_F(ThreatTest, AThreatWhoseProcessIsGoneIsStillQuarantined) {
  load_lists();
  table.set({});
  peer().scan_single_file(evil, 40);
  EXPECT_THAT(lines.written(), Contains("[进程防护] 终止进程失败: no process 40"));
  EXPECT_EQ(quarantined(), 1u);
  EXPECT_EQ(balloons.shown().size(), 1u);
  EXPECT_EQ(lines.passed().size(), 1u);
}

// The response quarantines the executable the check read: one put at its name since is left
// alone (no balloon), while the process is still ended and the interception still told.
TEST_F(ThreatTest, AnExecutableSwappedAfterItsCheckIsEndedButNotTaken) {
  load_lists();
  const CheckedFile checked{testing::must(RegularFile::open(evil)).identity(), *sha256_file(evil)};
  const std::string content = testing::read_file(evil);
  std::filesystem::remove(evil);
  testing::write_file(evil, content);  // the same bytes in another file
  peer().handle_threat(evil, "病毒库匹配 (SHA-256)", "hash_db", 40, std::nullopt, checked);
  EXPECT_THAT(table.actions(), ElementsAre("terminate 40"));
  EXPECT_EQ(quarantined(), 0u);
  EXPECT_TRUE(std::filesystem::exists(evil));
  EXPECT_THAT(balloons.shown(), IsEmpty());
  EXPECT_EQ(lines.passed().size(), 1u);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_FALSE(told[0].quarantined);
}

TEST_F(ThreatTest, AProcessThatIgnoresTheRequestToEndIsKilled) {
  load_lists();
  table.set({{40, "evil.exe", evil, 1, 0, /*ignores_term=*/true}});
  peer().scan_single_file(evil, 40);
  EXPECT_THAT(table.actions(), ElementsAre("terminate 40", "kill 40"));
}

TEST_F(ThreatTest, WithoutAQuarantineStoreTheProcessEndsAndNoBalloonIsShown) {
  load_lists(/*with_store=*/false);
  peer().scan_single_file(evil, 40);
  EXPECT_THAT(table.actions(), ElementsAre("terminate 40"));
  EXPECT_THAT(balloons.shown(), IsEmpty());
  EXPECT_EQ(lines.passed().size(), 1u);
  EXPECT_TRUE(fs::exists(evil));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_FALSE(told[0].quarantined);
}

TEST_F(ThreatTest, NothingHappensForAMissingFileOrASwitchedOffMonitor) {
  load_lists();
  peer().scan_single_file(temp.file("gone.exe"), 40);
  peer().set_enabled_flag(false);
  peer().scan_single_file(evil, 40);
  EXPECT_EQ(table.list_calls, 0);  // not even the installer pass
  EXPECT_THAT(table.actions(), IsEmpty());
  EXPECT_THAT(lines.passed(), IsEmpty());
}

TEST_F(ThreatTest, EveryCheckBeginsWithAnInstallerPass) {
  table.add({20, "msiexec.exe", "C:\\Windows\\System32\\msiexec.exe", 1});
  peer().scan_single_file(good, 41);  // no engines at all: the check itself finds nothing
  EXPECT_THAT(table.actions(), ElementsAre("terminate 20"));
  EXPECT_THAT(lines.passed(), ElementsAre("[进程防护] 已终止 msiexec.exe (PID: 20)"));
}

TEST_F(ThreatTest, OfTwoChecksOfOnePathAtOnceOnlyTheFirstRuns) {
  load_lists();
  Gate first_inside, release;
  std::atomic<int> calls{0};
  table.on_list = [&] {
    if (++calls == 1) {
      first_inside.open();
      release.wait();
    }
  };
  std::thread first([&] { peer().scan_single_file(evil, 40); });
  first_inside.wait();
  peer().scan_single_file(evil, 43);  // ends at once: the path is being checked
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(peer().scanning_files().count(evil), 1u);
  release.open();
  first.join();
  EXPECT_THAT(table.actions(), ElementsAre("terminate 40"));
  EXPECT_EQ(lines.passed().size(), 1u);
  EXPECT_THAT(peer().scanning_files(), IsEmpty());

  // Later, with the file quarantined, a check of the second process ends at its first step.
  peer().scan_single_file(evil, 43);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace qorva
