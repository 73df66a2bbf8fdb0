// The trims through the system's own calls, limited by the scope seam to one child of this
// test; a second child outside the scope shows that nothing else is opened or trimmed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <chrono>
#include <string>

#include "platform/process.h"
#include "platform/win32_backend.h"
#include "testing/test_support.h"
#include "tools/common/tool_time.h"
#include "tools/memory_cleaner/memory_cleaner.h"

namespace qorva::tools {
namespace {

constexpr size_t MAPPED = 32 << 20;
constexpr uint64_t ALL_PAGES = static_cast<uint64_t>(static_cast<SIZE_T>(-1));

class SystemTrimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = set_tool_sleeper([](double) {});
    // One file each: a page mapped by two processes is never paged out on Linux.
    for (const char* name : {"inside.bin", "outside.bin"}) {
      const std::string path = qorva::testing::write_file(folder_ / name, std::string(MAPPED, 'q'));
#ifndef _WIN32
      const int fd = ::open(path.c_str(), O_RDONLY);
      ::fsync(fd);  // clean pages, which a trim can drop at once
      ::close(fd);
#endif
    }
  }
  void TearDown() override {
    set_tool_sleeper(previous_);
  }

  qorva::testing::TempFolder folder_{"qorva-trim"};
  Sleeper previous_;
};

TEST_F(SystemTrimTest, OnlyTheScopedChildIsOpenedAndTrimmedWithTheRealCalls) {
  const qorva::testing::ResidentChild inside(folder_ / "inside.bin", MAPPED);
  const qorva::testing::ResidentChild outside(folder_ / "outside.bin", MAPPED);
  ASSERT_GT(inside.pid(), 0);
  ASSERT_GT(outside.pid(), 0);
  const long inside_before = qorva::testing::resident_kb(inside.pid());
  const long outside_before = qorva::testing::resident_kb(outside.pid());
  ASSERT_GT(inside_before, 30 * 1024);

  // Set before the process list is first read: it takes the scope once.
  qorva::testing::ScopedEnv scope("QORVA_PROCESS_SCOPE", std::to_string(inside.pid()));
  win32::RecordingBackend real(win32::system_backend());
  win32::ScopedBackend scoped(real);
  MemoryCleaner cleaner;
  EXPECT_TRUE(cleaner.empty_working_set());

  // Every process of the scope, and nothing else: the child, and under Wine the console host
  // that Wine starts for it.
  std::vector<uint64_t> in_scope;
  for (const int pid : system_processes().list_pids())
    in_scope.push_back(static_cast<uint64_t>(pid));
  std::vector<uint64_t> opened;
  for (const auto& open : real.calls_of("OpenProcess")) {
    opened.push_back(open.number2);
    EXPECT_EQ(open.number1, 0x1F0FFFu);
    EXPECT_NE(open.handle, 0u) << open.number2;
  }
  EXPECT_THAT(opened, ::testing::UnorderedElementsAreArray(in_scope));
  EXPECT_THAT(opened, ::testing::Contains(static_cast<uint64_t>(inside.pid())));
  EXPECT_THAT(opened, ::testing::Not(::testing::Contains(static_cast<uint64_t>(outside.pid()))));
  const auto trims = real.calls_of("SetProcessWorkingSetSize");
  const auto closes = real.calls_of("CloseHandle");
  ASSERT_EQ(trims.size(), opened.size());
  ASSERT_EQ(closes.size(), opened.size());
  for (size_t i = 0; i < trims.size(); ++i) {
    EXPECT_EQ(trims[i].number1, ALL_PAGES);
    EXPECT_EQ(trims[i].number2, ALL_PAGES);
    EXPECT_EQ(trims[i].result, static_cast<uint64_t>(TRUE));
    EXPECT_EQ(closes[i].handle, trims[i].handle);
    EXPECT_EQ(closes[i].result, static_cast<uint64_t>(TRUE));
  }

  // Asked directly, the backend opens nothing outside the scope either.
  EXPECT_EQ(OpenProcess(0x1F0FFF, FALSE, static_cast<DWORD>(outside.pid())), nullptr);

#ifdef _WIN32
  // Wine accepts a working-set trim and leaves the pages where they are, so under it only the
  // calls can be seen; Windows moves them out.
  (void)inside_before;
#else
  EXPECT_LT(qorva::testing::resident_kb(inside.pid()), inside_before / 2);
#endif
  EXPECT_GE(qorva::testing::resident_kb(outside.pid()), outside_before - 1024);
}

TEST_F(SystemTrimTest, TheOwnProcessIsTrimmedThroughThePseudoHandle) {
  win32::RecordingBackend real(win32::system_backend());
  win32::ScopedBackend scoped(real);
  MemoryCleaner cleaner;
  EXPECT_TRUE(cleaner.clear_system_cache());
  EXPECT_TRUE(cleaner.clear_standby_list());
  const auto current = real.calls_of("GetCurrentProcess");
  ASSERT_EQ(current.size(), 1u);
  EXPECT_EQ(current[0].handle, reinterpret_cast<uintptr_t>(INVALID_HANDLE_VALUE));
  const auto trims = real.calls_of("SetProcessWorkingSetSize");
  ASSERT_EQ(trims.size(), 2u);
  for (const auto& t : trims) {
    EXPECT_EQ(t.handle, reinterpret_cast<uintptr_t>(INVALID_HANDLE_VALUE));
    EXPECT_EQ(t.result, static_cast<uint64_t>(TRUE));
  }
}

#ifdef _WIN32
// The program whole. Under Wine IsUserAnAdmin is always 1, so it takes the administrator's road
// at once: its two balloons (without a display the shell refuses them, which the frame does not
// examine), the trims inside the scope, and the exit status 0 with nothing printed.
TEST_F(SystemTrimTest, TheProgramRunsWholeInsideTheScope) {
  const qorva::testing::ResidentChild inside(folder_ / "inside.bin", MAPPED);
  ASSERT_GT(inside.pid(), 0);
  qorva::testing::ProgramRun run;
  run.program = std::string(QORVA_DEMO_DIR) + "/QORVA-内存清理.exe";
  run.env = {{"QORVA_PROCESS_SCOPE", std::to_string(inside.pid())},
             {"QORVA_TOOL_TIME_SCALE", "0.05"},
             {"QORVA_INSTALL_ROOT", folder_.path().string()}};
  run.out_file = folder_ / "out.txt";
  const auto result = qorva::testing::run_program(run, std::chrono::seconds(60));
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(qorva::testing::read_file(run.out_file), "");
}
#endif

}  // namespace
}  // namespace qorva::tools
