// The junk cleaner run whole over a tree of the test's own, its partitions included (through
// QORVA_MOUNTINFO). On Linux against a private session bus with a recording notification
// server; on Windows its balloons are the tray's, and what it deleted and its exit status tell.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "platform/system_info.h"
#include "tools/junk_cleaner/tests/support/junk_tree.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include "testing/private_session_bus.h"
#include "testing/recording_notification_server.h"
#include "tools/common/tests/support/program_run.h"
#endif

namespace qorva::tools {
namespace {

using namespace std::chrono_literals;
using testing::JunkTree;
namespace fs = std::filesystem;

#ifdef _WIN32
const std::string PROGRAM = std::string(QORVA_DEMO_DIR) + "/QORVA-垃圾清理.exe";
#else
const std::string PROGRAM = std::string(QORVA_DEMO_DIR) + "/QORVA-垃圾清理";
#endif

class JunkProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef _WIN32
    if (::geteuid() != 0) GTEST_SKIP() << "runs the tool as root and as an unprivileged user";
#endif
    tree_.file("install/talvoLOGO.ico", 64);
    plant();
    // Forward slashes: a backslash would start an escape in the mount table.
    std::ofstream(tree_.at("mountinfo"))
        << "1 0 0:0 / " << tree_.at("disk").generic_string() << " rw - ext4 /dev/fake rw\n";
    run_.program = PROGRAM;
    run_.args = {"--ignored", "x"};
    run_.env = {{"QORVA_INSTALL_ROOT", tree_.text("install")},
                {"QORVA_TOOL_TIME_SCALE", "0.05"},
                {"QORVA_MOUNTINFO", tree_.text("mountinfo")},
                {"TEMP", tree_.text("temp")},
                {"TMP", std::nullopt},
                {"SystemRoot", std::nullopt},
                {"QORVA_JUNK_SYSTEM_ROOT", std::nullopt},
                {"LOCALAPPDATA", std::nullopt},
                {"APPDATA", std::nullopt},
                // The settings it reads for its language are the test's (none saved).
                {"XDG_CONFIG_HOME", tree_.text("config")}};
    for (const auto& [name, rel] : JunkTree::user_places()) {
      run_.env[name] = rel ? std::optional(tree_.text(*rel)) : std::nullopt;
    }
  }

  // What a run cleans, and what it leaves.
  void plant() {
    tree_.file("temp/a.tmp", 1536);
    tree_.file("temp/临时文件.tmp", 10);
    tree_.file("temp/notes.txt", 5);
    tree_.file("disk/$Recycle.Bin/S-1-5-21/$R1.doc", 100);
  }

  // The cleaner empties the recycle bin of every partition it is given: make sure the seam
  // holds, or the run would reach the machine's own bins.
  void expect_partitions_of_the_tree() {
    qorva::testing::ScopedEnv env("QORVA_MOUNTINFO", tree_.text("mountinfo"));
    const auto partitions = disk_partitions();
    ASSERT_EQ(partitions.size(), 1u);
    ASSERT_EQ(fs::path(partitions[0].mount_point), fs::path(tree_.at("disk").generic_string()));
  }

  // What every cleaning run leaves: the matches gone, the rest and the bin itself kept.
  void expect_cleaned() const {
    EXPECT_FALSE(tree_.has("temp/a.tmp"));
    EXPECT_FALSE(tree_.has("temp/临时文件.tmp"));
    EXPECT_TRUE(tree_.has("temp/notes.txt"));
    EXPECT_FALSE(tree_.has("disk/$Recycle.Bin/S-1-5-21"));
    EXPECT_TRUE(tree_.has("disk/$Recycle.Bin"));
  }

  JunkTree tree_;
  qorva::testing::ProgramRun run_;
};

#ifdef _WIN32

TEST_F(JunkProgramTest, AsAdministratorItCleansItsTreesAndExitsZero) {
  // Under Wine IsUserAnAdmin is always 1, so the program does its work at once.
  expect_partitions_of_the_tree();
  tree_.file("win/Prefetch/应用.pf", 7);
  tree_.file("win/Temp/残留/x", 8);
  tree_.file("local/Microsoft/Windows/Explorer/thumbcache_32.db", 3);
  tree_.file("local/Google/Chrome/User Data/Default/Cache/f_0001", 4);
  tree_.file("roaming/Mozilla/Firefox/Profiles/p1/cache2/e", 6);
  tree_.file("roaming/Mozilla/Firefox/Profiles/p1/prefs.js", 2);
  // Wine sets every process's SystemRoot to the prefix's own Windows folder: the seam instead.
  run_.env["QORVA_JUNK_SYSTEM_ROOT"] = tree_.text("win");
  run_.env["LOCALAPPDATA"] = tree_.text("local");
  run_.env["APPDATA"] = tree_.text("roaming");

  // The tray may refuse its icon where no shell is running; the work is the same.
  const auto result = qorva::testing::run_program(run_);
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.status, 0);
  expect_cleaned();
  EXPECT_FALSE(tree_.has("win/Prefetch/应用.pf"));
  EXPECT_TRUE(tree_.has("win/Temp"));
  EXPECT_FALSE(tree_.has("win/Temp/残留"));
  EXPECT_FALSE(tree_.has("local/Microsoft/Windows/Explorer/thumbcache_32.db"));
  EXPECT_FALSE(tree_.has("local/Google/Chrome/User Data/Default/Cache"));
  EXPECT_FALSE(tree_.has("roaming/Mozilla/Firefox/Profiles/p1/cache2"));
  EXPECT_TRUE(tree_.has("roaming/Mozilla/Firefox/Profiles/p1/prefs.js"));
  EXPECT_TRUE(tree_.has("install/talvoLOGO.ico"));
}

#else

using testing::FakePkexec;

// Its two balloons speak the language the user saved in the console (Chinese when none is);
// the settings file is only read.
TEST_F(JunkProgramTest, AsAdministratorItCleansAndShowsItsTwoBalloonsInTheSavedLanguage) {
  expect_partitions_of_the_tree();
  FakePkexec pkexec(tree_.at("pkexec"));
  run_.env["PATH"] = pkexec.path_variable();
  const fs::path settings = tree_.at("config/qorva/settings.json");
  struct Case {
    std::optional<std::string> saved;
    const char* first;
    const char* last;
  };
  const Case cases[] = {
      {std::nullopt, "我们正在后台清理垃圾，清理完成会提醒您，请耐心等待！",
       "垃圾清理完成，共清理了：1.6 KB"},  // 1536 + 10 + 100 bytes
      {R"({"language": "en"})",
       "Cleaning up junk files in the background. You will be told when it is done.",
       "Junk cleanup finished, 1.6 KB cleaned up"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.saved.value_or("nothing saved"));
    plant();
    if (c.saved) qorva::testing::write_file(settings, *c.saved);
    qorva::testing::PrivateSessionBus bus;
    qorva::testing::RecordingNotificationServer server(bus.address());

    const auto result = testing::run_program(run_);
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0);
    ASSERT_TRUE(server.wait_for(2, 5s));
    ASSERT_TRUE(server.wait_for_closed(2, 5s));
    const auto shown = server.notifications();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].summary, "QORVA Security");
    EXPECT_EQ(shown[0].body, c.first);
    EXPECT_EQ(shown[1].summary, "QORVA Security");
    EXPECT_EQ(shown[1].body, c.last);
    EXPECT_EQ(shown[0].icon, tree_.text("install/talvoLOGO.ico"));
    EXPECT_EQ(server.closed().size(), 2u);
    expect_cleaned();
    if (c.saved) {
      EXPECT_EQ(qorva::testing::read_file(settings), *c.saved);
    }
  }
  EXPECT_EQ(pkexec.recorded(), "");
}

TEST_F(JunkProgramTest, UnprivilegedItAsksForElevationCleansNothingAndShowsNothing) {
  // Open to everyone, so that a copy that did try to clean could.
  for (const char* p : {"temp", "temp/a.tmp", "disk/$Recycle.Bin", "disk/$Recycle.Bin/S-1-5-21",
                        "disk/$Recycle.Bin/S-1-5-21/$R1.doc"}) {
    ::chmod(tree_.at(p).c_str(), 0777);
  }
  FakePkexec pkexec(tree_.at("pkexec"));
  run_.env["PATH"] = pkexec.path_variable();
  qorva::testing::PrivateSessionBus bus;
  qorva::testing::RecordingNotificationServer server(bus.address());

  run_.as_nobody = true;
  const std::string program = testing::copy_for_everyone(PROGRAM, tree_.at("bin"));
  run_.program = program;
  const auto result = testing::run_program(run_);
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(pkexec.wait_recorded("x"), program + "\n" + program + "\n--ignored\nx\n");
  EXPECT_FALSE(server.wait_for(1, 300ms));
  EXPECT_TRUE(tree_.has("temp/a.tmp"));
  EXPECT_TRUE(tree_.has("disk/$Recycle.Bin/S-1-5-21/$R1.doc"));
}

// pkexec that cannot elevate (126: dismissed or refused; 127: no authority or agent, as on a
// machine without polkit) leaves the tool to say so, with what to do, and to clean nothing.
TEST_F(JunkProgramTest, ElevationThatCannotHappenIsSaidInABalloon) {
  for (const int status : {126, 127}) {
    SCOPED_TRACE(status);
    FakePkexec pkexec(tree_.at("pkexec-" + std::to_string(status)), status);
    run_.env["PATH"] = pkexec.path_variable();
    run_.as_nobody = true;
    run_.program = testing::copy_for_everyone(PROGRAM, tree_.at("bin"));
    qorva::testing::PrivateSessionBus bus(true);
    qorva::testing::RecordingNotificationServer server(bus.address());
    const auto result = testing::run_program(run_);
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(pkexec.recorded(), "");
    ASSERT_TRUE(server.wait_for(1, 5s));
    ASSERT_EQ(server.notifications().size(), 1u);
    EXPECT_EQ(server.notifications()[0].body,
              "无法获得管理员权限，未进行清理（已取消、被拒绝，或没有可用的身份验证程序）。"
              "请以管理员身份运行此工具。");
    EXPECT_TRUE(tree_.has("temp/a.tmp"));
  }
}

// --preview prints what a clean would remove and does nothing else: no balloon, no elevation
// asked (unprivileged too), nothing removed.
TEST_F(JunkProgramTest, PreviewPrintsTheEntriesAndTheirTotalAndTouchesNothing) {
  FakePkexec pkexec(tree_.at("pkexec"));
  run_.env["PATH"] = pkexec.path_variable();
  run_.args = {"--preview"};
  qorva::testing::PrivateSessionBus bus;
  qorva::testing::RecordingNotificationServer server(bus.address());
  const std::string program = testing::copy_for_everyone(PROGRAM, tree_.at("bin"));
  run_.program = program;
  for (const bool as_nobody : {false, true}) {
    SCOPED_TRACE(as_nobody ? "unprivileged" : "as root");
    run_.as_nobody = as_nobody;
    run_.out_file = tree_.text(as_nobody ? "out-nobody" : "out-root");
    const auto result = testing::run_program(run_);
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0);
    std::vector<nlohmann::json> lines;
    std::istringstream out(qorva::testing::read_file(run_.out_file));
    for (std::string line; std::getline(out, line);) lines.push_back(nlohmann::json::parse(line));
    ASSERT_FALSE(lines.empty());
    const nlohmann::json total = lines.back().at("total");
    lines.pop_back();
    std::set<std::string> paths;
    uint64_t bytes = 0;
    for (const auto& l : lines) {
      paths.insert(l.at("path").get<std::string>());
      bytes += l.at("size").get<uint64_t>();
    }
    if (!as_nobody) {
      // Root may read the bin; the user cannot, and an unreadable place shows nothing.
      EXPECT_EQ(paths,
                (std::set<std::string>{tree_.text("temp/a.tmp"), tree_.text("temp/临时文件.tmp"),
                                       tree_.text("disk/$Recycle.Bin/S-1-5-21")}));
      EXPECT_EQ(bytes, 1536u + 10 + 100);
    }
    EXPECT_EQ(total.at("entries"), lines.size());
    EXPECT_EQ(total.at("bytes"), bytes);
  }
  EXPECT_TRUE(tree_.has("temp/a.tmp"));
  EXPECT_TRUE(tree_.has("disk/$Recycle.Bin/S-1-5-21/$R1.doc"));
  EXPECT_FALSE(server.wait_for(1, 300ms));
  EXPECT_EQ(pkexec.recorded(), "");
}

#endif

}  // namespace
}  // namespace qorva::tools
