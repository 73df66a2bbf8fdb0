// The junk cleaner run whole, against a private session bus with a recording notification
// server, over a tree of the test's own (its partitions included, through QORVA_MOUNTINFO).
#include <gtest/gtest.h>

#include "platform/testing/private_session_bus.h"
#include "platform/testing/recording_notification_server.h"
#include "tools/common/tests/support/program_run.h"
#include "tools/junk_cleaner/tests/support/junk_tree.h"

namespace qorva::tools {
namespace {

using namespace std::chrono_literals;
using testing::FakePkexec;
using testing::JunkTree;
using testing::ProgramRun;

const std::string PROGRAM = std::string(QORVA_DEMO_DIR) + "/QORVA-垃圾清理";

class JunkProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "runs the tool as root and as an unprivileged user";
    tree_.file("install/talvoLOGO.ico", 64);
    tree_.file("temp/a.tmp", 1536);
    tree_.file("temp/notes.txt", 5);
    tree_.file("disk/$Recycle.Bin/S-1-5-21/$R1.doc", 100);
    std::ofstream(tree_.at("mountinfo"))
        << "1 0 0:0 / " << tree_.at("disk").string() << " rw - ext4 /dev/fake rw\n";
    // Open to everyone, so that a copy that did try to clean could.
    for (const char* p : {"temp", "temp/a.tmp", "disk/$Recycle.Bin", "disk/$Recycle.Bin/S-1-5-21",
                          "disk/$Recycle.Bin/S-1-5-21/$R1.doc"}) {
      ::chmod(tree_.at(p).c_str(), 0777);
    }
    run_.program = PROGRAM;
    run_.args = {"--ignored", "x"};
    run_.env = {{"QORVA_INSTALL_ROOT", tree_.at("install").string()},
                {"QORVA_TOOL_TIME_SCALE", "0.05"},
                {"QORVA_MOUNTINFO", tree_.at("mountinfo").string()},
                {"PATH", pkexec_.path_variable()},
                {"TEMP", tree_.at("temp").string()},
                {"TMP", std::nullopt},
                {"SystemRoot", std::nullopt},
                {"LOCALAPPDATA", std::nullopt},
                {"APPDATA", std::nullopt}};
  }

  JunkTree tree_;
  FakePkexec pkexec_{tree_.at("pkexec")};
  ProgramRun run_;
};

TEST_F(JunkProgramTest, AsAdministratorItCleansAndShowsItsTwoBalloons) {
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
  EXPECT_EQ(shown[0].body, "我们正在后台清理垃圾，清理完成会提醒您，请耐心等待！");
  EXPECT_EQ(shown[1].summary, "QORVA Security");
  EXPECT_EQ(shown[1].body, "垃圾清理完成，共清理了：1.6 KB");  // 1536 + 100 bytes
  EXPECT_EQ(shown[0].icon, tree_.at("install/talvoLOGO.ico").string());
  EXPECT_EQ(server.closed().size(), 2u);

  EXPECT_FALSE(tree_.has("temp/a.tmp"));
  EXPECT_TRUE(tree_.has("temp/notes.txt"));
  EXPECT_FALSE(tree_.has("disk/$Recycle.Bin/S-1-5-21"));
  EXPECT_TRUE(tree_.has("disk/$Recycle.Bin"));
  EXPECT_EQ(pkexec_.recorded(), "");
}

TEST_F(JunkProgramTest, UnprivilegedItAsksForElevationCleansNothingAndShowsNothing) {
  qorva::testing::PrivateSessionBus bus;
  qorva::testing::RecordingNotificationServer server(bus.address());

  run_.as_nobody = true;
  const std::string program = testing::copy_for_everyone(PROGRAM, tree_.at("bin"));
  run_.program = program;
  const auto result = testing::run_program(run_);
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(pkexec_.wait_recorded("x"), program + "\n" + program + "\n--ignored\nx\n");
  EXPECT_FALSE(server.wait_for(1, 300ms));
  EXPECT_TRUE(tree_.has("temp/a.tmp"));
  EXPECT_TRUE(tree_.has("disk/$Recycle.Bin/S-1-5-21/$R1.doc"));
}

}  // namespace
}  // namespace qorva::tools
