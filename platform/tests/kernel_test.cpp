// The kernel half of the Linux layer of the Windows calls: admin test, elevation through pkexec,
// and working-set trims. Every process acted on is one this test started.
// Linux's mapping alone: on Windows the calls are the system's, seen through the memory
// cleaner's trim test and the tools' real-shell balloon.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32.h"
#include "testing/test_support.h"

namespace qorva {
namespace {

namespace fs = std::filesystem;
constexpr DWORD ALL_ACCESS = 0x1F0FFF;

using qorva::testing::read_file;
using qorva::testing::ScopedEnv;

class KernelTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ends a test early, so no child outlives it. A test that reaps a child
  // itself must take it off the list first, or the signal could hit a stranger that was given the
  // same pid.
  void TearDown() override {
    for (pid_t c : children_) {
      ::kill(c, SIGKILL);
      ::waitpid(c, nullptr, 0);
    }
  }
  qorva::testing::TempFolder folder_{"qorva-kernel"};
  // Initialised from folder_, so it has to stay declared after it.
  fs::path dir_ = folder_.path();
  std::vector<pid_t> children_;
};

bool wait_for_file(const fs::path& p) {
  return qorva::testing::eventually(
      [&] { return fs::exists(p) && read_file(p).find("end") != std::string::npos; },
      std::chrono::seconds(5), std::chrono::milliseconds(10));
}

TEST_F(KernelTest, AdminIsTheEffectiveRootUser) {
  EXPECT_EQ(IsUserAnAdmin() != 0, ::geteuid() == 0);
  if (::geteuid() != 0) GTEST_SKIP() << "the unprivileged half needs root to drop from";
  qorva::testing::run_unprivileged([] { EXPECT_FALSE(IsUserAnAdmin()); });
}

TEST_F(KernelTest, RunasStartsPkexecWithSeparateArgumentsAndNoShell) {
  const fs::path out = dir_ / "args.txt";
  const fs::path fake = dir_ / "pkexec";
  std::ofstream(fake) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                      << out.string() << ".tmp'\necho end >> '" << out.string() << ".tmp'\nmv '"
                      << out.string() << ".tmp' '" << out.string() << "'\n";
  fs::permissions(fake, fs::perms::owner_all);
  ScopedEnv path("PATH", dir_.string() + ":/usr/bin:/bin");
  const fs::path marker = dir_ / "marker";

  // Split at blanks only, this gives five arguments: "one", "two;touch", the marker path,
  // "$(touch" and the marker path with ")". A shell would instead run touch and create the marker.
  const std::u16string params =
      u"one two;touch " + marker.u16string() + u" $(touch " + marker.u16string() + u")";
  HINSTANCE r = ShellExecuteW(nullptr, u"runas", u"/opt/tool/QORVA-工具", params.c_str(), nullptr,
                              SW_SHOWNORMAL);
  // ShellExecuteW reports success as a value above 32; anything up to 32 is an error code, not a
  // handle.
  EXPECT_GT(reinterpret_cast<uintptr_t>(r), 32u);
  ASSERT_TRUE(wait_for_file(out));
  EXPECT_EQ(read_file(out), "/opt/tool/QORVA-工具\none\ntwo;touch\n" + marker.string() +
                                "\n$(touch\n" + marker.string() + ")\nend\n");
  // Checked only after the script's output is complete, so a missing marker means that nothing ran
  // touch.
  EXPECT_FALSE(fs::exists(marker));
}

// pkexec is waited for: its 126 (dismissed, not authorised) and 127 (no authority or agent to
// ask) are the shell's refusal; any other end is the elevated program's own.
TEST_F(KernelTest, RunasTellsPkexecsRefusalFromTheProgramsEnd) {
  const fs::path fake = dir_ / "pkexec";
  ScopedEnv path("PATH", dir_.string() + ":/usr/bin:/bin");
  for (const auto& [status, started] :
       {std::pair{0, true}, {3, true}, {126, false}, {127, false}}) {
    SCOPED_TRACE(status);
    std::ofstream(fake) << "#!/bin/sh\nexit " << status << "\n";
    fs::permissions(fake, fs::perms::owner_all);
    const auto r = reinterpret_cast<uintptr_t>(
        ShellExecuteW(nullptr, u"runas", u"/bin/true", u"", nullptr, SW_SHOWNORMAL));
    EXPECT_EQ(r > 32, started) << r;
  }
}

TEST_F(KernelTest, RunasFailsWithoutPkexecAndOtherVerbsRunNothing) {
  ScopedEnv path("PATH", dir_.string());  // holds no pkexec
  EXPECT_LE(reinterpret_cast<uintptr_t>(
                ShellExecuteW(nullptr, u"runas", u"/bin/true", u"", nullptr, SW_SHOWNORMAL)),
            32u);
  EXPECT_LE(reinterpret_cast<uintptr_t>(
                ShellExecuteW(nullptr, u"open", u"/bin/true", u"", nullptr, SW_SHOWNORMAL)),
            32u);
}

TEST_F(KernelTest, OpenProcessStaysInsideTheScope) {
  // With this process as the root of the scope, the child forked below counts as a descendant and
  // may be opened.
  ScopedEnv scope("QORVA_PROCESS_SCOPE", std::to_string(::getpid()));
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  // Listed before the first assertion that could leave the test, so TearDown still ends it.
  children_.push_back(child);

  HANDLE h = OpenProcess(ALL_ACCESS, FALSE, static_cast<DWORD>(child));
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_FALSE(CloseHandle(h));  // already closed

  EXPECT_EQ(OpenProcess(ALL_ACCESS, FALSE, 1), nullptr);  // init is no descendant
  EXPECT_EQ(OpenProcess(ALL_ACCESS, FALSE, 0), nullptr);
  {
    // A scope that cannot be parsed admits no process at all, rather than the whole machine: the
    // child opened above is now refused.
    ScopedEnv bad("QORVA_PROCESS_SCOPE", "not a pid");
    EXPECT_EQ(OpenProcess(ALL_ACCESS, FALSE, static_cast<DWORD>(child)), nullptr);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Already killed and reaped here, so TearDown must not signal this pid again.
  children_.clear();
  EXPECT_EQ(OpenProcess(ALL_ACCESS, FALSE, static_cast<DWORD>(child)), nullptr);
}

using qorva::testing::rss_file_kb;

TEST_F(KernelTest, TrimPagesOutAChildsResidentFilePages) {
  ScopedEnv scope("QORVA_PROCESS_SCOPE", std::to_string(::getpid()));
  constexpr size_t SIZE = 64 << 20;
  const fs::path data = dir_ / "data.bin";
  {
    std::ofstream f(data, std::ios::binary);
    std::vector<char> chunk(1 << 20, 'q');
    // 64 MiB in chunks of 1 MiB makes 64 writes.
    for (size_t i = 0; i < SIZE / chunk.size(); ++i) f.write(chunk.data(), chunk.size());
  }
  const int fd = ::open(data.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ::fsync(fd);  // clean page-cache pages can be dropped at once
  ::close(fd);
  const qorva::testing::ResidentChild resident(data.string(), SIZE);
  const pid_t child = resident.pid();
  ASSERT_GT(child, 0);

  const long before = rss_file_kb(child);
  // The file is 65536 kB, so more than 61440 kB resident shows that nearly all of it is in memory;
  // without that, the drop measured below would prove little.
  ASSERT_GT(before, 60 * 1024);
  HANDLE h = OpenProcess(ALL_ACCESS, FALSE, static_cast<DWORD>(child));
  ASSERT_NE(h, nullptr);
  EXPECT_FALSE(SetProcessWorkingSetSize(h, 1 << 20, 4 << 20));  // limits have no meaning here
  // The refused call must not have trimmed anything on the way.
  EXPECT_EQ(rss_file_kb(child), before);
  // Passing -1 for both limits is the Windows way to ask for a trim instead of setting limits.
  EXPECT_TRUE(SetProcessWorkingSetSize(h, static_cast<SIZE_T>(-1), static_cast<SIZE_T>(-1)));
  EXPECT_TRUE(CloseHandle(h));
  // Half is a loose bound, as a trim need not remove every page.
  EXPECT_LT(rss_file_kb(child), before / 2);
}

TEST_F(KernelTest, TheOwnProcessTrimsThroughThePseudoHandleAndKeepsItsData) {
  // The pseudo handle has the same value as INVALID_HANDLE_VALUE, so the calls below must not
  // reject it as a failed open.
  EXPECT_EQ(GetCurrentProcess(), INVALID_HANDLE_VALUE);
  std::vector<int> data(1 << 20);
  // The largest value is 1048575 * 7 = 7340025, which fits an int.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<int>(i * 7);
  EXPECT_TRUE(SetProcessWorkingSetSize(GetCurrentProcess(), static_cast<SIZE_T>(-1),
                                       static_cast<SIZE_T>(-1)));
  // A stride of 4099 ints, a little over 16 KiB, samples 256 values across the 4 MiB buffer at
  // shifting offsets within their pages.
  for (size_t i = 0; i < data.size(); i += 4099) ASSERT_EQ(data[i], static_cast<int>(i * 7));
  EXPECT_TRUE(CloseHandle(GetCurrentProcess()));
}

}  // namespace
}  // namespace qorva
