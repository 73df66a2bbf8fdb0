// The /proc facility: a literal tree for the scope seam and the details, and this test's own
// children for opening and ending.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/process.h"
#include "platform/testing/test_support.h"

extern char** environ;

namespace qorva {
namespace {

namespace fs = std::filesystem;

// The shared folder, named for these tests, its path as text.
class TempFolder : public testing::TempFolder {
 public:
  TempFolder() : testing::TempFolder("qorva-proc") {}
  std::string path() const { return testing::TempFolder::path().string(); }
};

// A /proc of literal texts: each process a folder with a stat file and an exe link.
void add_process(const std::string& root, int pid, int ppid, const std::string& comm,
                 const std::string& exe, uint64_t start, unsigned flags = 4194304) {
  fs::path folder = fs::path(root) / std::to_string(pid);
  fs::create_directories(folder);
  std::ofstream(folder / "stat") << pid << " (" << comm << ") S " << ppid << " " << ppid
                                 << " 0 0 -1 " << flags << " 0 0 0 0 0 0 0 0 20 0 1 0 " << start
                                 << " 0 0 18446744073709551615 0 0 0 0 0 0 0 0 0 17 1 0 0 0\n";
  if (!exe.empty()) fs::create_symlink(exe, folder / "exe");
}

std::vector<int> pids_of(const std::vector<ProcessEntry>& entries) {
  std::vector<int> pids;
  for (const auto& e : entries) pids.push_back(e.pid);
  std::sort(pids.begin(), pids.end());
  return pids;
}

class LiteralProc : public ::testing::Test {
 protected:
  LiteralProc() {
    root = temp.path();
    add_process(root, 1, 0, "systemd", "/usr/lib/systemd/systemd", 1);
    add_process(root, 2, 0, "kthreadd", "", 1, 2129984);
    add_process(root, 100, 1, "bash", "/usr/bin/bash", 50);
    add_process(root, 101, 100, "worker (1)", "/tmp/w", 60);
    add_process(root, 102, 101, "a-very-long-nam", "/opt/a-very-long-name.exe", 70);
    add_process(root, 200, 1, "other", "/usr/bin/other", 80);
    fs::create_directories(fs::path(root) / "self");
    std::ofstream(fs::path(root) / "uptime") << "1.0 1.0\n";
  }
  TempFolder temp;
  std::string root;
};

TEST_F(LiteralProc, TheWholeTreeWithoutAScope) {
  auto all = make_proc_facility(root, std::nullopt);
  auto entries = all->list_entries();
  EXPECT_EQ(pids_of(entries), (std::vector<int>{1, 2, 100, 101, 102, 200}));
  for (const auto& e : entries) EXPECT_NE(e.stamp, 0u) << e.pid;
}

TEST_F(LiteralProc, AScopeHoldsItsRootAndEveryDescendantAndNothingElse) {
  auto scoped = make_proc_facility(root, 100);
  EXPECT_EQ(pids_of(scoped->list_entries()), (std::vector<int>{100, 101, 102}));
  EXPECT_EQ(scoped->list_pids().size(), 3u);
  EXPECT_EQ(scoped->list_processes().size(), 3u);
  for (int outside : {1, 2, 200, 999}) {
    try {
      scoped->describe(outside, true);
      ADD_FAILURE() << outside << " is outside the scope";
    } catch (const ProcessError& e) {
      EXPECT_EQ(e.kind(), ProcessErrorKind::vanished);
    }
    EXPECT_THROW(scoped->open(outside), ProcessError);
    EXPECT_THROW(scoped->exe_path(outside), ProcessError);
  }
  // A process that leaves the tree (its parent re-read after the id was taken again) leaves
  // the scope too.
  add_process(root, 9101, 1, "new", "/tmp/n", 90);  // made beside the old one: a new inode
  std::ofstream(fs::path(root) / "9101" / "stat")
      << "101 (new) S 1 1 0 0 -1 4194304 0 0 0 0 0 0 0 0 20 0 1 0 90 0 0 0 0 0 0 0 0 0 0 0 0 0\n";
  fs::remove_all(fs::path(root) / "101");
  fs::rename(fs::path(root) / "9101", fs::path(root) / "101");
  EXPECT_EQ(pids_of(scoped->list_entries()), (std::vector<int>{100}));
  EXPECT_TRUE(pids_of(make_proc_facility(root, -1)->list_entries()).empty());
}

TEST_F(LiteralProc, DetailsNameTheImageAsWindowsWould) {
  auto all = make_proc_facility(root, std::nullopt);
  auto worker = all->describe(101, true);
  EXPECT_EQ(worker.name, "worker (1)");
  EXPECT_EQ(worker.exe_path, "/tmp/w");
  EXPECT_EQ(worker.create_time, 60u);
  EXPECT_EQ(all->describe(101, false).exe_path, "");
  EXPECT_EQ(all->describe(102, false).name, "a-very-long-name.exe");
  auto kernel = all->describe(2, true);
  EXPECT_TRUE(kernel.kernel_thread);
  EXPECT_EQ(kernel.exe_path, "");
  EXPECT_EQ(all->exe_path(100), "/usr/bin/bash");
  EXPECT_THROW(all->describe(999, false), ProcessError);
}

TEST(RealProcesses, OwnChildIsListedOpenedAndEnded) {
  pid_t child = -1;
  char arg0[] = "sleep", arg1[] = "30";
  char* argv[] = {arg0, arg1, nullptr};
  ASSERT_EQ(posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);

  auto scoped = make_proc_facility("/proc", getpid());
  auto list = scoped->list_processes();
  auto found = std::find_if(list.begin(), list.end(), [&](auto& p) { return p.pid == child; });
  ASSERT_NE(found, list.end());
  EXPECT_EQ(found->name, "sleep");
  EXPECT_EQ(found->exe_path, fs::canonical("/proc/" + std::to_string(child) + "/exe").string());
  EXPECT_GT(found->create_time, 0u);
  EXPECT_TRUE(std::none_of(list.begin(), list.end(), [](auto& p) { return p.pid == 1; }));
  EXPECT_THROW(scoped->open(1), ProcessError);

  auto handle = scoped->open(child);
  EXPECT_EQ(handle->pid(), child);
  EXPECT_TRUE(handle->is_running());
  handle->terminate();
  testing::eventually([&] { return !handle->is_running(); }, std::chrono::seconds(10),
                      std::chrono::milliseconds(1));
  EXPECT_FALSE(handle->is_running());  // a zombie has ended
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);

  // The handle names that process, not its id: once reaped, a signal reports it gone.
  try {
    handle->kill();
    ADD_FAILURE() << "kill of a reaped process succeeded";
  } catch (const ProcessError& e) {
    EXPECT_EQ(e.kind(), ProcessErrorKind::vanished);
  }
  EXPECT_THROW(scoped->open(child), ProcessError);
}

TEST(RealProcesses, TheScopeComesFromTheEnvironment) {
  setenv("QORVA_PROCESS_SCOPE", "4242", 1);
  EXPECT_EQ(process_scope_from_env(), 4242);
  setenv("QORVA_PROCESS_SCOPE", "everything", 1);
  EXPECT_EQ(process_scope_from_env(), -1);
  unsetenv("QORVA_PROCESS_SCOPE");
  EXPECT_EQ(process_scope_from_env(), std::nullopt);
}

TEST(RealProcesses, EventsTellOfANewProcess) {
  auto all = make_proc_facility("/proc", std::nullopt);
  auto events = all->watch_events();
  ASSERT_NE(events, nullptr);  // the connector as root, the last pid otherwise
  events->changes();
  pid_t child = -1;
  char arg0[] = "true";
  char* argv[] = {arg0, nullptr};
  ASSERT_EQ(posix_spawnp(&child, "true", nullptr, nullptr, argv, environ), 0);
  waitpid(child, nullptr, 0);
  const bool seen = testing::eventually(
      [&] {
        auto changes = events->changes();
        // Exact events must name the child; the last pid can only say that something started.
        return changes.exact ? std::count(changes.pids.begin(), changes.pids.end(), child) > 0
                             : changes.any;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(1));
  EXPECT_TRUE(seen) << "nothing told of " << child;
  EXPECT_EQ(make_proc_facility("/tmp", std::nullopt)->watch_events(), nullptr);
}

TEST(LastPid, TheIdsHandedOutSinceTheLastLookAreTheNewProcesses) {
  TempFolder temp;
  auto loadavg = [&](int last) {
    std::ofstream(temp.path() + "/loadavg") << "0.10 0.20 0.30 1/200 " << last << "\n";
  };
  auto status = [&](int pid, int tgid) {
    fs::create_directories(temp.path() + "/" + std::to_string(pid));
    std::ofstream(temp.path() + "/" + std::to_string(pid) + "/status")
        << "Name:\tx\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t" << tgid << "\nPid:\t" << pid
        << "\n";
  };
  loadavg(4242);
  auto events = make_proc_facility(temp.path(), std::nullopt)->watch_events();
  ASSERT_NE(events, nullptr);
  EXPECT_TRUE(events->changes().any);  // the first look knows nothing before it
  auto still = events->changes();
  EXPECT_FALSE(still.any);
  EXPECT_TRUE(still.exact);

  status(4243, 4243);  // a process
  status(4244, 4243);  // one of its threads
  loadavg(4245);       // 4245 has ended already
  auto changes = events->changes();
  EXPECT_TRUE(changes.any);
  EXPECT_TRUE(changes.exact);
  EXPECT_FALSE(changes.images);  // a new image under an old id would not show
  EXPECT_EQ(changes.pids, std::vector<int>{4243});

  for (int jump : {4245 + 1000, 300}) {  // too many to look at one by one; wrapped around
    loadavg(jump);
    auto many = events->changes();
    EXPECT_TRUE(many.any);
    EXPECT_FALSE(many.exact);
  }
}

}  // namespace
}  // namespace qorva
