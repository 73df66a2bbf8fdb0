// The process facility: on Linux a literal /proc tree for the scope seam and the details; on
// both systems the pure scope walk and this test's own children for listing, opening and ending.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "platform/process.h"
#include "testing/test_support.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace qorva {
namespace {

namespace fs = std::filesystem;

#ifndef _WIN32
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

#endif  // the literal /proc tree

// A child that waits long enough to be looked at, started by this test.
testing::ChildProcess sleeping_child() {
#ifdef _WIN32
  return testing::ChildProcess(testing::child_program(), {"sleep", "30000"});
#else
  return testing::ChildProcess("/bin/sleep", {"30"});
#endif
}

TEST(RealProcesses, OwnChildIsListedOpenedAndEnded) {
  auto child = sleeping_child();
  ASSERT_GT(child.pid(), 0);
  const int self = current_process_id();

  auto scoped = make_system_facility(self);
  auto list = scoped->list_processes();
  std::set<int> pids;
  for (const auto& p : list) pids.insert(p.pid);
  EXPECT_EQ(pids, (std::set<int>{self, child.pid()}));  // nothing beyond this test's subtree
  auto found =
      std::find_if(list.begin(), list.end(), [&](auto& p) { return p.pid == child.pid(); });
  ASSERT_NE(found, list.end());
#ifdef _WIN32
  EXPECT_EQ(found->name, "qorva-test-child.exe");
  EXPECT_TRUE(fs::equivalent(found->exe_path, testing::child_program())) << found->exe_path;
#else
  EXPECT_EQ(found->name, "sleep");
  EXPECT_EQ(found->exe_path,
            fs::canonical("/proc/" + std::to_string(child.pid()) + "/exe").string());
#endif
  EXPECT_GT(found->create_time, 0u);
  EXPECT_FALSE(found->zombie);
  EXPECT_EQ(scoped->describe(child.pid(), false).exe_path, "");
  EXPECT_EQ(scoped->exe_path(child.pid()), found->exe_path);
  // Its image, opened through the process, is the file at that path.
  const ProcessImage image = scoped->open_image(child.pid());
  EXPECT_EQ(image.path, found->exe_path);
  EXPECT_EQ(image.file.identity(), testing::must(RegularFile::open(found->exe_path)).identity());
  const auto entries = scoped->list_entries();
  EXPECT_EQ(entries.size(), 2u);
  for (const auto& e : entries) EXPECT_NE(e.stamp, 0u) << e.pid;

  // A process outside the scope is as good as gone.
  const auto everything = make_system_facility(std::nullopt)->list_pids();
  auto outside =
      std::find_if(everything.begin(), everything.end(), [&](int pid) { return !pids.count(pid); });
  ASSERT_NE(outside, everything.end());
  for (auto call : {+[](ProcessFacility&f, int pid) { f.open(pid); },
                    +[](ProcessFacility&f, int pid) { f.describe(pid, true); },
                    +[](ProcessFacility&f, int pid) { f.exe_path(pid); },
                    +[](ProcessFacility&f, int pid) { f.open_image(pid); }}) {
    try {
      call(*scoped, *outside);
      ADD_FAILURE() << *outside << " is outside the scope";
    } catch (const ProcessError& e) {
      EXPECT_EQ(e.kind(), ProcessErrorKind::vanished);
    }
  }

  auto handle = scoped->open(child.pid());
  EXPECT_EQ(handle->pid(), child.pid());
  EXPECT_TRUE(handle->is_running());
  handle->terminate();
  EXPECT_TRUE(testing::eventually([&] { return !handle->is_running(); }, std::chrono::seconds(10),
                                  std::chrono::milliseconds(1)));
  const auto status = child.wait();
  ASSERT_TRUE(status.has_value());
#ifdef _WIN32
  EXPECT_EQ(*status, static_cast<int>(TERMINATED_EXIT_CODE));
#else
  EXPECT_EQ(*status, 128 + SIGTERM);
#endif
  EXPECT_FALSE(handle->is_running());

  // The handle names that process, not its id: once it has ended, ending it again reports it
  // gone.
  try {
    handle->kill();
    ADD_FAILURE() << "kill of an ended process succeeded";
  } catch (const ProcessError& e) {
    EXPECT_EQ(e.kind(), ProcessErrorKind::vanished);
  }
  // Linux has reaped it. Windows keeps the object while our handle holds it (Wine even after
  // that): opened again, it may be had, but never as running.
  try {
    EXPECT_FALSE(scoped->open(child.pid())->is_running());
#ifndef _WIN32
    ADD_FAILURE() << "a reaped process was opened";
#endif
  } catch (const ProcessError& e) {
    EXPECT_EQ(e.kind(), ProcessErrorKind::vanished);
  }
}

#ifndef _WIN32
// A program far deeper than any path the kernel names: no path text, but its image opens
// through the process all the same.
TEST(RealProcesses, AnImageTooDeepToNameStillOpens) {
  testing::TempFolder temp("qorva-proc");
  testing::DeepTree deep(temp.path().string(), 2100);
  ASSERT_TRUE(deep.made());
  const std::string program =
      deep.write(2100, "deep-sleep", testing::read_file("/bin/sleep"), true);
  ASSERT_FALSE(program.empty());
  testing::ChildProcess child("./deep-sleep", {"30"}, deep.deepest());
  ASSERT_GT(child.pid(), 0);
  auto scoped = make_system_facility(current_process_id());
  // Until the exec the child runs this test's image; then the path is too long to name.
  ASSERT_TRUE(testing::eventually([&] { return scoped->exe_path(child.pid()).empty(); }));
  const ProcessImage image = scoped->open_image(child.pid());
  EXPECT_EQ(image.path, "");
  EXPECT_EQ(image.file.identity(), testing::must(RegularFile::open(program)).identity());
  EXPECT_EQ(scoped->describe(child.pid(), false).name, "deep-sleep");
}
#endif

TEST(RealProcesses, TheScopeComesFromTheEnvironment) {
  testing::ScopedEnv env("QORVA_PROCESS_SCOPE", "4242");
  EXPECT_EQ(process_scope_from_env(), 4242);
  env.set("QORVA_PROCESS_SCOPE", "everything");
  EXPECT_EQ(process_scope_from_env(), -1);
  env.set("QORVA_PROCESS_SCOPE", std::nullopt);
  EXPECT_EQ(process_scope_from_env(), std::nullopt);
}

TEST(Scope, AnUnsetScopeIsTheMachineAndABadOneIsNoProcess) {
  EXPECT_EQ(parse_process_scope(nullptr), std::nullopt);
  EXPECT_EQ(parse_process_scope(""), std::nullopt);
  EXPECT_EQ(parse_process_scope("4242"), 4242);
  for (const char* bad : {"all", "0", "012", "12 ", "-5", "99999999999"}) {
    EXPECT_EQ(parse_process_scope(bad), -1) << bad;
  }
}

std::vector<int> sorted(std::vector<int> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(Scope, MembersAreTheRootAndItsDescendantsThroughLiveParents) {
  const std::vector<ProcessLink> links = {
      {1, 0, 10},
      {100, 1, 50},
      {101, 100, 60},
      {102, 101, 70},
      {200, 1, 80},
      {300, 100, 40},  // older than 100: its parent ended and the id went to 100
                       // later
      {301, 300, 45},  // so neither it nor its children are 100's
      {400, 100, 0},   // a time that could not be read links as the parent id says
      {500, 500, 5},   // its own parent
      {600, 601, 5},
      {601, 600, 5},  // a loop of stale ids
  };
  EXPECT_EQ(sorted(scope_members(links, 100)), (std::vector<int>{100, 101, 102, 400}));
  EXPECT_EQ(sorted(scope_members(links, 1)), (std::vector<int>{1, 100, 101, 102, 200, 400}));
  EXPECT_EQ(scope_members(links, 102), std::vector<int>{102});
  EXPECT_EQ(scope_members(links, 500), std::vector<int>{500});
  EXPECT_TRUE(scope_members(links, 999).empty());
  EXPECT_TRUE(scope_members(links, -1).empty());
}

#ifndef _WIN32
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

#endif  // Linux

}  // namespace
}  // namespace qorva
