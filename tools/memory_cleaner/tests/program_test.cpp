// The memory cleaner run whole, against a private session bus with a recording notification
// server. Its process list is scoped to one subtree of processes this test started; a sibling
// outside that scope shows that nothing else is trimmed.
#include <fcntl.h>
#include <gtest/gtest.h>

#include "testing/private_session_bus.h"
#include "testing/recording_notification_server.h"
#include "tools/common/tests/support/program_run.h"

namespace qorva::tools {
namespace {

using namespace std::chrono_literals;
using testing::FakePkexec;
using testing::ProgramRun;

const std::string PROGRAM = std::string(QORVA_DEMO_DIR) + "/QORVA-内存清理";
// 32 MiB, or 32768 KB, which leaves some room above the 30 * 1024 KB that a child must have
// resident before the run.
constexpr size_t MAPPED = 32 << 20;

using qorva::testing::ResidentChild;
using qorva::testing::rss_file_kb;

class MemoryProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "runs the tool as root and as an unprivileged user";
    qorva::testing::write_file(at("install/talvoLOGO.ico"), std::string(64, 'i'));
    // One file each: a page mapped by two processes is never paged out.
    for (const char* name : {"inside.bin", "outside.bin"}) {
      const int fd =
          ::open(qorva::testing::write_file(at(name), std::string(MAPPED, 'q')).c_str(), O_RDONLY);
      ::fsync(fd);  // clean pages, which a trim can drop at once
      ::close(fd);
    }
    run_.program = PROGRAM;
    run_.env = {{"QORVA_INSTALL_ROOT", at("install").string()},
                {"QORVA_TOOL_TIME_SCALE", "0.05"},
                {"PATH", pkexec_.path_variable()},
                // The settings it reads for its language are the test's (none saved).
                {"XDG_CONFIG_HOME", at("config").string()}};
  }

  std::filesystem::path at(const std::string& rel) const { return folder_.path() / rel; }
  std::string data(const char* name) const { return at(name).string(); }

  // Has to stay the first member: pkexec_ is initialised through at(), which reads folder_, and
  // members are built in the order of their declaration.
  qorva::testing::TempFolder folder_{"qorva-memory-program"};
  FakePkexec pkexec_{at("pkexec")};
  ProgramRun run_;
};

TEST_F(MemoryProgramTest, AsAdministratorItTrimsOnlyTheScopeAndShowsItsTwoBalloons) {
  qorva::testing::PrivateSessionBus bus;
  qorva::testing::RecordingNotificationServer server(bus.address());
  ResidentChild inside(data("inside.bin"), MAPPED);
  ResidentChild outside(data("outside.bin"), MAPPED);
  ASSERT_GT(inside.pid(), 0);
  ASSERT_GT(outside.pid(), 0);
  const long inside_before = rss_file_kb(inside.pid());
  const long outside_before = rss_file_kb(outside.pid());
  ASSERT_GT(inside_before, 30 * 1024);

  // The child's pid is known only now, so the scope is added just before the run.
  run_.env["QORVA_PROCESS_SCOPE"] = std::to_string(inside.pid());
  const auto result = testing::run_program(run_);
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.status, 0);
  ASSERT_TRUE(server.wait_for(2, 5s));
  const auto shown = server.notifications();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].summary, "QORVA Security");
  // rfind with position 0 matches only at the start of the text. The figures that follow depend on
  // the machine and are not compared.
  EXPECT_EQ(shown[0].body.rfind("正在清理内存...\n当前使用: ", 0), 0u) << shown[0].body;
  EXPECT_EQ(shown[1].body.rfind("内存清理完成", 0), 0u) << shown[1].body;
  EXPECT_NE(shown[1].body.find("当前使用: "), std::string::npos);
  EXPECT_EQ(shown[1].icon, at("install/talvoLOGO.ico").string());

  // The scoped child must lose more than half of its resident file pages, while the sibling may
  // drift by at most 1024 KB.
  EXPECT_LT(rss_file_kb(inside.pid()), inside_before / 2);
  EXPECT_GE(rss_file_kb(outside.pid()), outside_before - 1024);
  // Already running as root, the tool must not have called pkexec at all.
  EXPECT_EQ(pkexec_.recorded(), "");
}

TEST_F(MemoryProgramTest, UnprivilegedItAsksForElevationTrimsNothingAndShowsNothing) {
  qorva::testing::PrivateSessionBus bus;
  qorva::testing::RecordingNotificationServer server(bus.address());
  ResidentChild inside(data("inside.bin"), MAPPED);
  ASSERT_GT(inside.pid(), 0);
  const long before = rss_file_kb(inside.pid());

  run_.env["QORVA_PROCESS_SCOPE"] = std::to_string(inside.pid());
  run_.as_nobody = true;
  // The run happens under another user, who needs a copy of the program that he can reach and
  // execute.
  const std::string program = testing::copy_for_everyone(PROGRAM, at("bin"));
  run_.program = program;
  const auto result = testing::run_program(run_);
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(pkexec_.wait_recorded(program), program + "\n" + program + "\n");
  // Nothing signals that a balloon will not come, so the test waits a short while and expects the
  // wait to fail.
  EXPECT_FALSE(server.wait_for(1, 300ms));
  EXPECT_GE(rss_file_kb(inside.pid()), before - 1024);
}

}  // namespace
}  // namespace qorva::tools
