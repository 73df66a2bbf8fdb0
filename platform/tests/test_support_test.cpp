// The shared test helpers: what other tests lean on must itself hold, above all that a fault in
// an unprivileged child reaches the calling test.
#include "platform/testing/test_support.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace qorva {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempFolder;

TEST(TestSupport, TempFolderLivesUnderTmpdirAndGoesWithReadOnlyContent) {
  TempFolder outer("qorva-outer");
  std::string made;
  {
    ScopedEnv env("TMPDIR", outer.path().string());
    TempFolder inner("qorva-inner");
    made = inner.path().string();
    EXPECT_EQ(inner.path().parent_path(), outer.path());
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    testing::write_file(inner / "locked/deep/file", "x");
    ASSERT_EQ(::chmod((inner / "locked/deep").c_str(), 0500), 0);
    ASSERT_EQ(::chmod((inner / "locked").c_str(), 0500), 0);
  }
  EXPECT_FALSE(testing::exists(made));
  EXPECT_THROW(TempFolder("x", outer / "missing"), std::runtime_error);
}

TEST(TestSupport, FilesAndFolders) {
  TempFolder tmp;
  EXPECT_EQ(testing::write_file(tmp / "a/b/c.txt", std::string("1\0"
                                                               "2",
                                                               3)),
            tmp / "a/b/c.txt");
  EXPECT_EQ(testing::read_file(tmp / "a/b/c.txt"), std::string("1\0"
                                                               "2",
                                                               3));
  EXPECT_THROW(testing::read_file(tmp / "none"), std::runtime_error);
  testing::write_file(tmp / "a/z", "");
  testing::make_folders(tmp / "a/m/n");
  EXPECT_EQ(testing::list_folder(tmp / "a"), (std::vector<std::string>{"b", "m", "z"}));
  EXPECT_TRUE(testing::list_folder(tmp / "none").empty());
  ASSERT_EQ(::symlink((tmp / "nowhere").c_str(), (tmp / "dangling").c_str()), 0);
  EXPECT_TRUE(testing::exists(tmp / "dangling"));
  testing::remove_tree(tmp / "a");
  EXPECT_FALSE(testing::exists(tmp / "a"));
}

TEST(TestSupport, ScopedEnvGivesEachVariableItsFirstValueBack) {
  ::setenv("QORVA_TS_SET", "before", 1);
  ::unsetenv("QORVA_TS_UNSET");
  {
    ScopedEnv env;
    env.set("QORVA_TS_SET", "one");
    env.set("QORVA_TS_SET", std::nullopt);  // a second change keeps the first value saved
    env.set("QORVA_TS_UNSET", "now");
    EXPECT_EQ(std::getenv("QORVA_TS_SET"), nullptr);
    EXPECT_STREQ(std::getenv("QORVA_TS_UNSET"), "now");
  }
  EXPECT_STREQ(std::getenv("QORVA_TS_SET"), "before");
  EXPECT_EQ(std::getenv("QORVA_TS_UNSET"), nullptr);
  ::unsetenv("QORVA_TS_SET");
}

TEST(TestSupport, LogCaptureSeesLinesAndPutsTheSinkBack) {
  testing::LogCapture outer;
  {
    testing::LogCapture inner;
    log_plain("a");
    log_plain("ab");
    log_plain("a");
    EXPECT_EQ(inner.count("a"), 2u);
    EXPECT_TRUE(inner.contains("ab"));
    EXPECT_EQ(inner.starting_with("a").size(), 3u);
    EXPECT_EQ(inner.take().size(), 3u);
    EXPECT_TRUE(inner.lines().empty());
  }
  log_plain("after");
  EXPECT_EQ(outer.lines(), std::vector<std::string>{"after"});
}

TEST(TestSupport, EventuallyWaitsForTheConditionAndGivesUpAtTheLimit) {
  int looks = 0;
  EXPECT_TRUE(testing::eventually([&] { return ++looks == 3; }));
  EXPECT_EQ(looks, 3);
  EXPECT_FALSE(testing::eventually([] { return false; }, std::chrono::milliseconds(20)));
}

TEST(TestSupport, UnprivilegedChildRunsAsNobodyAndItsFaultsReachTheTest) {
  if (!testing::can_drop_privileges()) GTEST_SKIP() << "needs root to drop to nobody";
  testing::run_unprivileged([] {
    EXPECT_EQ(::geteuid(), testing::NOBODY);
    EXPECT_EQ(::getegid(), testing::NOBODY);
    EXPECT_EQ(::getgroups(0, nullptr), 0);
  });
  EXPECT_NONFATAL_FAILURE(testing::run_unprivileged([] { ADD_FAILURE() << "in the child"; }),
                          "unprivileged child failed");
  EXPECT_NONFATAL_FAILURE(
      testing::run_unprivileged([] { throw std::runtime_error("thrown in the child"); }),
      "unprivileged child failed");

  EXPECT_EQ(testing::result_as_nobody<uid_t>([] { return ::getuid(); }), testing::NOBODY);
  EXPECT_EQ(testing::result_as_nobody<int>([]() -> int { throw std::runtime_error("no"); }),
            std::nullopt);
}

TEST(TestSupport, RunProgramPassesItsEnvironmentAndOutputAndTellsHowItEnded) {
  TempFolder tmp;
  ScopedEnv env("QORVA_TS_DROPPED", "inherited");
  testing::ProgramRun run;
  run.program = "/bin/sh";
  run.args = {"-c", "echo \"$QORVA_TS_GIVEN|${QORVA_TS_DROPPED-unset}\"; echo err >&2; exit 7"};
  run.env = {{"QORVA_TS_GIVEN", "given"}, {"QORVA_TS_DROPPED", std::nullopt}};
  run.out_file = tmp / "out";
  run.err_file = tmp / "err";
  auto result = testing::run_program(run);
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.status, 7);
  EXPECT_EQ(testing::read_file(run.out_file), "given|unset\n");
  EXPECT_EQ(testing::read_file(run.err_file), "err\n");

  run = {};
  run.program = "/bin/sh";
  run.args = {"-c", "kill -9 $$"};
  result = testing::run_program(run);
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.status, -1);

  run.args = {"-c", "exec sleep 10"};
  result = testing::run_program(run, std::chrono::milliseconds(100));
  EXPECT_FALSE(result.exited);  // ended by the runner at the limit

  if (testing::can_drop_privileges()) {
    run.args = {"-c", "id -u"};
    run.as_nobody = true;
    run.out_file = tmp / "uid";
    EXPECT_EQ(testing::run_program(run).status, 0);
    EXPECT_EQ(testing::read_file(run.out_file), std::to_string(testing::NOBODY) + "\n");
  }
}

}  // namespace
}  // namespace qorva
