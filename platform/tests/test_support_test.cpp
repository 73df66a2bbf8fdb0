// The shared test helpers: what other tests lean on must itself hold, above all that a fault in
// an unprivileged child reaches the calling test.
#include "testing/test_support.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace qorva {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempFolder;

// The variable that names the temporary folder: GetTempPathW reads TMP first.
#ifdef _WIN32
constexpr const char* TEMP_VARIABLE = "TMP";
#else
constexpr const char* TEMP_VARIABLE = "TMPDIR";
#endif

// Sets a variable, or removes it when value is null, without ScopedEnv, since that class is itself
// under test. On Windows both the C runtime's copy and the system's are changed; an empty value
// given to _putenv_s removes the variable.
void set_variable(const char* name, const char* value) {
#ifdef _WIN32
  ::_putenv_s(name, value ? value : "");
  ::SetEnvironmentVariableA(name, value);
#else
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
#endif
}

TEST(TestSupport, TempFolderLivesUnderTheTemporaryFolderAndGoesWithReadOnlyContent) {
  TempFolder outer("qorva-outer");
  std::string made;
  {
    // Declared before inner, so that inner is made under the changed variable and is already gone
    // when the variable is put back.
    ScopedEnv env(TEMP_VARIABLE, outer.path().string());
    TempFolder inner("qorva-inner");
    made = inner.path().string();
    // Both sides are made canonical, as the same folder may be spelled differently, for instance
    // through a link.
    EXPECT_EQ(fs::weakly_canonical(inner.path().parent_path()), fs::weakly_canonical(outer.path()));
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    // Other users may enter and read the folder, which a child running as nobody needs.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
#endif
    testing::write_file(inner / "locked/deep/file", "x");
    // Without the write bit a folder's entries can't be deleted by an ordinary user, so the
    // destructor has to give the permission back first. The execute bit stays, since the paths
    // below could not be reached without it.
    const auto read_only = fs::perms::owner_read | fs::perms::owner_exec;
    fs::permissions(inner / "locked/deep/file", fs::perms::owner_read);
    fs::permissions(inner / "locked/deep", read_only);
    fs::permissions(inner / "locked", read_only);
  }
  EXPECT_FALSE(testing::exists(made));
  // A missing parent is not created on the way; the constructor throws.
  EXPECT_THROW(TempFolder("x", outer / "missing"), std::runtime_error);
}

TEST(TestSupport, RemovingATreeTakesALinkAwayWithoutFollowingIt) {
  TempFolder outside, tree;
  testing::write_file(outside / "kept", "x");
#ifdef _WIN32
  // libstdc++ makes no links on Windows: the system call itself.
  if (!::CreateSymbolicLinkW(fs::path(tree / "link").wstring().c_str(),
                             outside.path().wstring().c_str(),
                             SYMBOLIC_LINK_FLAG_DIRECTORY |
                                 SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    GTEST_SKIP() << "no folder link can be made here: error " << ::GetLastError();
  }
  // Wine answers the call but makes a link that leads nowhere.
  if (testing::list_folder(tree / "link").empty()) GTEST_SKIP() << "folder links lead nowhere here";
#else
  fs::create_directory_symlink(outside.path(), tree / "link");
#endif
  // Shows that the link really leads to the outside folder; otherwise the file's survival below
  // would prove nothing.
  ASSERT_EQ(testing::list_folder(tree / "link"), std::vector<std::string>{"kept"});
  testing::remove_tree(tree.path().string());
  EXPECT_FALSE(testing::exists(tree.path().string()));
  EXPECT_EQ(testing::read_file(outside / "kept"), "x");
}

TEST(TestSupport, FilesAndFolders) {
  TempFolder tmp;
  // The length is given because a plain literal would end at the zero byte, and the literal is
  // split because \02 would be read as a single octal escape. The folders a and a/b don't exist
  // yet: write_file makes them and returns the path.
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
  // Names come sorted, though m was made after z, and without what lies deeper, such as c.txt.
  EXPECT_EQ(testing::list_folder(tmp / "a"), (std::vector<std::string>{"b", "m", "z"}));
  // A missing folder lists as empty, whereas reading a missing file throws.
  EXPECT_TRUE(testing::list_folder(tmp / "none").empty());
#ifndef _WIN32
  // The link's target doesn't exist, so exists must look at the link itself. A check that followed
  // it would miss leftovers of this kind.
  ASSERT_EQ(::symlink((tmp / "nowhere").c_str(), (tmp / "dangling").c_str()), 0);
  EXPECT_TRUE(testing::exists(tmp / "dangling"));
#endif
  testing::remove_tree(tmp / "a");
  EXPECT_FALSE(testing::exists(tmp / "a"));
}

TEST(TestSupport, ScopedEnvGivesEachVariableItsFirstValueBack) {
  set_variable("QORVA_TS_SET", "before");
  set_variable("QORVA_TS_UNSET", nullptr);
  {
    ScopedEnv env;
    env.set("QORVA_TS_SET", "one");
    env.set("QORVA_TS_SET", std::nullopt);  // a second change keeps the first value saved
    env.set("QORVA_TS_UNSET", "now");
    EXPECT_EQ(std::getenv("QORVA_TS_SET"), nullptr);
    EXPECT_STREQ(std::getenv("QORVA_TS_UNSET"), "now");
  }
  EXPECT_STREQ(std::getenv("QORVA_TS_SET"), "before");
  // A variable that was absent at first must be absent again, not left with an empty value.
  EXPECT_EQ(std::getenv("QORVA_TS_UNSET"), nullptr);
  set_variable("QORVA_TS_SET", nullptr);
}

#ifdef _WIN32
// Tells an empty value from a missing variable. The call returns 0 for both, so the last error is
// cleared beforehand and decides. It serves values that fit in 256 units with their terminator;
// for a longer one the call returns the size needed, not a length copied.
std::optional<std::wstring> system_variable(const wchar_t* name) {
  wchar_t value[256];
  ::SetLastError(ERROR_SUCCESS);
  const DWORD n = ::GetEnvironmentVariableW(name, value, 256);
  if (n == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  return std::wstring(value, n);
}

// Windows code reads the system's copy (GetEnvironmentVariableW), which alone can hold an
// empty value; both copies must follow the scope.
TEST(TestSupport, ScopedEnvChangesTheSystemsCopyToo) {
  set_variable("QORVA_TS_SYSTEM", "before");
  {
    ScopedEnv env("QORVA_TS_SYSTEM", "体 one");
    // The narrow UTF-8 text must arrive as the one UTF-16 unit 4F53, which a conversion through
    // another code page would not give.
    EXPECT_EQ(system_variable(L"QORVA_TS_SYSTEM"), L"\u4f53 one");
    EXPECT_STREQ(std::getenv("QORVA_TS_SYSTEM"), "体 one");
    env.set("QORVA_TS_SYSTEM", "");
    EXPECT_EQ(system_variable(L"QORVA_TS_SYSTEM"), L"");
    env.set("QORVA_TS_SYSTEM", std::nullopt);
    EXPECT_EQ(system_variable(L"QORVA_TS_SYSTEM"), std::nullopt);
  }
  EXPECT_EQ(system_variable(L"QORVA_TS_SYSTEM"), L"before");
  EXPECT_STREQ(std::getenv("QORVA_TS_SYSTEM"), "before");
  set_variable("QORVA_TS_SYSTEM", nullptr);
}
#endif

TEST(TestSupport, LogCaptureSeesLinesAndPutsTheSinkBack) {
  testing::LogCapture outer;
  {
    // While inner lives it takes the lines alone: outer ends up with nothing but the line logged
    // after this scope.
    testing::LogCapture inner;
    log_plain("a");
    log_plain("ab");
    log_plain("a");
    // count compares whole lines, so "ab" is not counted here, while the prefix search below finds
    // all three.
    EXPECT_EQ(inner.count("a"), 2u);
    EXPECT_TRUE(inner.contains("ab"));
    EXPECT_EQ(inner.starting_with("a").size(), 3u);
    // take hands the lines over and leaves the capture empty.
    EXPECT_EQ(inner.take().size(), 3u);
    EXPECT_TRUE(inner.lines().empty());
  }
  log_plain("after");
  EXPECT_EQ(outer.lines(), std::vector<std::string>{"after"});
}

TEST(TestSupport, EventuallyWaitsForTheConditionAndGivesUpAtTheLimit) {
  int looks = 0;
  EXPECT_TRUE(testing::eventually([&] { return ++looks == 3; }));
  // The condition is not asked again once it has held, so a condition with side effects runs no
  // more often than needed.
  EXPECT_EQ(looks, 3);
  EXPECT_FALSE(testing::eventually([] { return false; }, std::chrono::milliseconds(20)));
}

#ifdef _WIN32
// There is no user to drop to: every way to ask for one says no, and the callers skip.
TEST(TestSupport, WindowsHasNoUnprivilegedUserToDropTo) {
  EXPECT_FALSE(testing::can_drop_privileges());
  EXPECT_FALSE(testing::cannot_drop_reason().empty());
  EXPECT_FALSE(testing::drop_to_nobody());
  EXPECT_THROW(testing::give_to_nobody("x"), std::runtime_error);
  EXPECT_EQ(testing::result_as_nobody<int>([] { return 1; }), std::nullopt);
  // The refusal is recorded as a test failure, so a caller that forgets to skip does not pass
  // without having checked anything.
  EXPECT_NONFATAL_FAILURE(testing::run_unprivileged([] {}), "unprivileged");
  testing::ProgramRun run;
  run.program = testing::child_program();
  run.args = {"exit", "0"};
  run.as_nobody = true;
  // The child would exit at once if it were run, so a false value here means the request for
  // nobody was refused.
  EXPECT_FALSE(testing::run_program(run).exited);
}
#else
TEST(TestSupport, UnprivilegedChildRunsAsNobodyAndItsFaultsReachTheTest) {
  QORVA_SKIP_UNLESS_CAN_DROP_PRIVILEGES();
  testing::run_unprivileged([] {
    EXPECT_EQ(::geteuid(), testing::NOBODY);
    EXPECT_EQ(::getegid(), testing::NOBODY);
    // With size 0 getgroups only returns the number of supplementary groups. One left over from
    // root could still open files that nobody may not.
    EXPECT_EQ(::getgroups(0, nullptr), 0);
  });
  // The expectation fails in the child's process, whose results the parent doesn't share. The
  // macro passes only if run_unprivileged raises one non-fatal failure with this text in the
  // parent.
  EXPECT_NONFATAL_FAILURE(testing::run_unprivileged([] { ADD_FAILURE() << "in the child"; }),
                          "unprivileged child failed");
  EXPECT_NONFATAL_FAILURE(
      testing::run_unprivileged([] { throw std::runtime_error("thrown in the child"); }),
      "unprivileged child failed");

  // The value has to cross from the child to the parent; when the function throws there is none,
  // and the result is nullopt.
  EXPECT_EQ(testing::result_as_nobody<uid_t>([] { return ::getuid(); }), testing::NOBODY);
  EXPECT_EQ(testing::result_as_nobody<int>([]() -> int { throw std::runtime_error("no"); }),
            std::nullopt);
}

TEST(TestSupport, RunProgramPassesItsEnvironmentAndOutputAndTellsHowItEnded) {
  TempFolder tmp;
  ScopedEnv env("QORVA_TS_DROPPED", "inherited");
  testing::ProgramRun run;
  run.program = "/bin/sh";
  // The form ${NAME-unset} prints "unset" only for a missing variable, not for an empty one, so
  // the output proves that nullopt removes the inherited value.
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
  // The shell kills itself: a program ended by a signal counts as exited, but its status is -1, as
  // there is no exit code.
  run.args = {"-c", "kill -9 $$"};
  result = testing::run_program(run);
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.status, -1);

  // With exec the sleep takes over the shell's process, so ending that process at the limit leaves
  // no sleep running behind it.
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
#endif

#ifdef _WIN32
TEST(TestSupport, RunProgramPassesItsEnvironmentAndOutputAndTellsHowItEnded) {
  TempFolder tmp;
  ScopedEnv env("QORVA_TS_DROPPED", "inherited");
  // Not named in run.env below, so it must reach the child unchanged: run.env alters the inherited
  // environment and does not replace it.
  env.set("QORVA_TS_KEPT", "inherited");
  testing::ProgramRun run;
  run.program = testing::child_program();
  // The child prints the value of each named variable on a line of its own, or <unset> for a
  // missing one.
  run.args = {"env", "QORVA_TS_GIVEN", "QORVA_TS_DROPPED", "QORVA_TS_KEPT"};
  // Names match whatever their case, as the system's do.
  run.env = {{"qorva_ts_given", "given 体"}, {"Qorva_Ts_Dropped", std::nullopt}};
  run.out_file = tmp / "out";
  run.err_file = tmp / "err";
  auto result = testing::run_program(run);
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(testing::read_file(run.out_file), "given 体\n<unset>\ninherited\n");
  EXPECT_EQ(testing::read_file(run.err_file), "");

  // Each argument reaches the child whole, whatever spaces, quotes and backslashes it holds.
  const std::vector<std::string> args = {"plain", "two words", "", R"(say "hi")", R"(C:\dir\)",
                                         R"(a\\"b)", "体"};
  run.args = {"echo"};
  run.args.insert(run.args.end(), args.begin(), args.end());
  run.env = {};
  EXPECT_EQ(testing::run_program(run).status, 0);
  std::string expected;
  // The child's echo puts each argument on its own line, so the empty argument must show as an
  // empty line; one lost on the way would shorten the output.
  for (const auto& a : args) expected += a + "\n";
  EXPECT_EQ(testing::read_file(run.out_file), expected);

  run.args = {"warn", "err"};
  EXPECT_EQ(testing::run_program(run).status, 0);
  EXPECT_EQ(testing::read_file(run.err_file), "err\n");
  // The child wrote nothing to its output this time, yet the file no longer holds the echoed
  // arguments: each run starts it afresh.
  EXPECT_EQ(testing::read_file(run.out_file), "");

  run.args = {"exit", "7"};
  result = testing::run_program(run);
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.status, 7);

  run.args = {"sleep", "10000"};
  const auto start = std::chrono::steady_clock::now();
  result = testing::run_program(run, std::chrono::milliseconds(300));
  EXPECT_FALSE(result.exited);  // ended by the runner at the limit
  // Far above the 300 ms limit, to allow for a slow machine, but enough to show that the runner
  // did not wait for the child's own end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  run.program = (tmp / "missing.exe");
  run.args = {};
  // A program that can't be started gives the same result as one ended at the limit: exited is
  // false, and nothing is thrown.
  EXPECT_FALSE(testing::run_program(run).exited);
}
#endif

TEST(TestSupport, ResidentChildHoldsItsPagesUntilItGoes) {
  TempFolder tmp;
  constexpr size_t SIZE = 16 << 20;
  const std::string data = testing::write_file(tmp / "data.bin", std::string(SIZE, 'q'));
  // Kept outside the block, so that the process can still be asked about after the child object is
  // gone.
  testing::ProcessId pid = -1;
  {
    testing::ResidentChild child(data, SIZE);
    pid = child.pid();
    ASSERT_GT(pid, 0);
    // 16 MiB is 16384 kB, and nine tenths of that is 14745 kB. The figure is read without waiting,
    // so the constructor may return only once the pages are resident.
    EXPECT_GE(testing::resident_kb(pid), static_cast<long>(SIZE / 1024 * 9 / 10));
  }
#ifndef _WIN32
  // Ended and reaped. (Wine keeps an ended process readable by its id.)
  EXPECT_EQ(testing::resident_kb(pid), -1);
#endif
  // A file that can't be read shows as pid -1 rather than an exception, so callers must check the
  // pid first.
  EXPECT_EQ(testing::ResidentChild(tmp / "missing", SIZE).pid(), -1);
}

}  // namespace
}  // namespace qorva
