// Starting a tool: full path, no arguments, no shell, not waited for, no zombie left.
#include "platform/launcher.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/test_support.h"

namespace fs = std::filesystem;

namespace qorva {
namespace {

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = folder.path(); }
  void TearDown() override {
    // Let a tool that was started finish before its folder goes.
    if (fs::exists(dir / "ran")) {
      std::ofstream(dir / "release") << "";
      wait_for(dir / "done");
    }
  }

  // A program that records its argument count and name, then holds until the test releases
  // it (at most ten seconds), then says it is done.
  fs::path make_tool(const std::string& name) {
#ifdef _WIN32
    // The test's helper program does that when it gets no arguments. (This C++ library reads
    // a narrow path text byte by byte, so the UTF-8 name goes in as UTF-8 explicitly.)
    const std::string file = name + ".exe";
    const fs::path p = dir / std::u8string(file.begin(), file.end());
    fs::copy_file(testing::child_program(), p);
    env.set("QORVA_TEST_CHILD_RECORD", dir.string());
    return p;
#else
    fs::path p = dir / name;
    const std::string d = dir.string();
    std::ofstream(p) << "#!/bin/sh\necho \"$# $0\" > \"" << d << "/ran.tmp\"\n"
                     << "mv \"" << d << "/ran.tmp\" \"" << d << "/ran\"\n"
                     << "i=0; while [ ! -e \"" << d << "/release\" ] && [ $i -lt 200 ]; do "
                     << "sleep 0.05; i=$((i+1)); done\n"
                     << "touch \"" << d << "/done\"\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
#endif
  }

  bool wait_for(const fs::path& p) {
    return testing::eventually([&] { return fs::exists(p); }, std::chrono::seconds(10),
                               std::chrono::milliseconds(10));
  }

  std::string wait_for_ran() {
    return testing::read_file_when_ready(dir / "ran", std::chrono::seconds(5)).value_or("");
  }

  testing::TempFolder folder{"qorva-launch"};
  fs::path dir;
  testing::ScopedEnv env;
};

#ifndef _WIN32
int zombie_children() {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid() && state == 'Z') ++count;
  }
  return count;
}
#endif

TEST_F(LauncherTest, StartsByFullPathWithoutArgumentsOrShell) {
  // Shell syntax in the name would run something else if a shell ever saw it; on Windows the
  // spaces would split an unquoted command line.
#ifdef _WIN32
  fs::path tool = make_tool("QORVA-垃圾清理 & md pwned & x");
#else
  fs::path tool = make_tool("QORVA-垃圾清理 $(touch pwned); x");
#endif
  const std::u8string utf8 = tool.u8string();
  const std::string path(utf8.begin(), utf8.end());
  std::string error;
  ASSERT_TRUE(launch_program(path, &error)) << error;
  EXPECT_EQ(wait_for_ran(), "0 " + path + "\n");
  EXPECT_FALSE(fs::exists(dir / "pwned"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

TEST_F(LauncherTest, DoesNotWaitAndLeavesNoZombie) {
  fs::path tool = make_tool("tool");
  ASSERT_TRUE(launch_program(tool.string()));
  // launch_program returned while the tool still runs: it waits for this file.
  ASSERT_FALSE(wait_for_ran().empty());
  EXPECT_FALSE(fs::exists(dir / "done"));
  std::ofstream(dir / "release") << "";
  ASSERT_TRUE(wait_for(dir / "done"));
#ifndef _WIN32
  testing::eventually([] { return zombie_children() == 0; }, std::chrono::seconds(2),
                      std::chrono::milliseconds(10));
  EXPECT_EQ(zombie_children(), 0);
#endif
}

TEST_F(LauncherTest, FailuresAreReportedNotThrown) {
  std::ofstream(dir / "plain") << "not a program";
  fs::permissions(dir / "plain", fs::perms::owner_read | fs::perms::owner_write);
#ifdef _WIN32
  std::ofstream(dir / "plain.exe") << "not a program";
  const std::vector<std::string> paths = {(dir / "missing.exe").string(),
                                          (dir / "plain.exe").string(), "relative-tool.exe",
                                          "C:relative-tool.exe", "\\rooted-tool.exe", ""};
#else
  const std::vector<std::string> paths = {(dir / "missing").string(), (dir / "plain").string(),
                                          "relative-tool", ""};
#endif
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    std::string error;
    EXPECT_FALSE(launch_program(path, &error));
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
}  // namespace qorva
