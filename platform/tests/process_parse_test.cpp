// Parsing of /proc texts, on literal texts.
#include <gtest/gtest.h>

#include "platform/linux/proc_parse.h"

namespace qorva::proc {
namespace {

// Only the fields under test vary. Counted as the kernel does, state is field 3, the first 3370 is
// the parent's pid in field 4, flags is field 9 and start is field 22, so a number added or lost
// here moves what parse_stat reads.
std::string stat_line(const std::string& pid_and_comm, const std::string& flags = "4194304",
                      const std::string& start = "193719", const std::string& state = "S") {
  return pid_and_comm + " " + state + " 3370 3370 7988 0 -1 " + flags +
         " 100 0 0 0 0 0 0 0 20 0 1 0 " + start +
         " 3133440 407 18446744073709551615 94845351895040 0 0 0 0 0 0 0 0 0 17 13 0 0 0\n";
}

// The kernel writes the comm unescaped. In "77 (a) b (c))" a stop at the first closing parenthesis
// would give "a" and then take "b" for the state.
TEST(ProcStat, NamesWithSpacesAndParenthesesEndAtTheLastParenthesis) {
  struct Case {
    std::string text;
    int pid;
    std::string comm;
  } cases[] = {
      {stat_line("3372 (cat)"), 3372, "cat"},
      {stat_line("12 (Web Content)"), 12, "Web Content"},
      {stat_line("77 (a) b (c))"), 77, "a) b (c)"},
      {stat_line("8 ((sd-pam))"), 8, "(sd-pam)"},
      {stat_line("9 ()"), 9, ""},
      {stat_line("10 (x 1 2 3 4)"), 10, "x 1 2 3 4"},  // digits in the name shift no field
  };
  for (const auto& c : cases) {
    auto s = parse_stat(c.text);
    ASSERT_TRUE(s) << c.text;
    EXPECT_EQ(s->pid, c.pid);
    EXPECT_EQ(s->comm, c.comm);
    EXPECT_EQ(s->state, 'S');
    EXPECT_EQ(s->ppid, 3370);
    EXPECT_EQ(s->start_time, 193719u);
  }
}

TEST(ProcStat, KernelThreadsZombiesAndLargeStartTimes) {
  // 2129984 is 0x208040 and holds 0x200000, Linux's kernel-thread bit; the default 4194304 is
  // 0x400000 and lacks it.
  auto kthread = parse_stat(stat_line("2 (kthreadd)", "2129984"));
  ASSERT_TRUE(kthread);
  EXPECT_TRUE(kthread->flags & PF_KTHREAD_FLAG);
  auto user = parse_stat(stat_line("3 (bash)"));
  EXPECT_FALSE(user->flags & PF_KTHREAD_FLAG);
  // This start time lies 615 below the largest unsigned 64-bit value, so a signed parse would
  // overflow.
  auto zombie = parse_stat(stat_line("4 (defunct)", "4194308", "18446744073709551000", "Z"));
  ASSERT_TRUE(zombie);
  EXPECT_EQ(zombie->state, 'Z');
  EXPECT_EQ(zombie->start_time, 18446744073709551000u);
}

TEST(ProcStat, TextsOfAnotherFormAreRefused) {
  const char* bad[] = {
      "",
      "3372 cat S 1",
      "x (cat) S 3370 3370 7988 0 -1 4194304 100 0 0 0 0 0 0 0 20 0 1 0 1",
      "3372 (cat) S 3370 3370",  // cut short
      "3372 (cat) S x 3370 7988 0 -1 4194304 100 0 0 0 0 0 0 0 20 0 1 0 1 2",
      "3372 (cat) SS 3370 3370 7988 0 -1 4194304 100 0 0 0 0 0 0 0 20 0 1 0 1 2",
      "3372 (cat) S 3370 3370 7988 0 -1 4194304 100 0 0 0 0 0 0 0 20 0 1 0 -5 2",
      ")3372 (cat S 3370",
  };
  for (const char* text : bad) EXPECT_FALSE(parse_stat(text)) << text;
}

TEST(ProcFolder, OnlyProcessFoldersArePids) {
  EXPECT_EQ(parse_pid("1"), 1);
  EXPECT_EQ(parse_pid("4194304"), 4194304);
  // A leading zero is refused as well as a sign or a trailing letter, and 99999999999 does not fit
  // a 32-bit int.
  for (const char* name : {"", "self", "0", "012", "12a", "-3", "99999999999", "thread-self"}) {
    EXPECT_FALSE(parse_pid(name)) << name;
  }
}

// Linux cuts a comm to 15 characters, the length of "a-very-long-nam". The file name replaces it
// when it begins with those 15 characters; "renamed" is shorter, so it cannot have been cut and
// stands.
TEST(ImageName, ACutCommTakesTheExecutablesFileName) {
  struct Case {
    const char* comm;
    const char* exe;
    const char* name;
  } cases[] = {
      {"msiexec.exe", "/x/msiexec.exe", "msiexec.exe"},
      {"sleep", "/usr/bin/sleep", "sleep"},
      {"renamed", "/usr/bin/python3", "renamed"},  // a process may name itself
      {"a-very-long-nam", "/opt/a-very-long-name.exe", "a-very-long-name.exe"},
      {"a-very-long-nam", "/opt/other", "a-very-long-nam"},
      {"a-very-long-nam", "", "a-very-long-nam"},  // no path to be had
      {"a-very-long-nam", "/opt/a-very-long-nam", "a-very-long-nam"},
  };
  for (const auto& c : cases) EXPECT_EQ(image_name(c.comm, c.exe), c.name) << c.comm;
}

}  // namespace
}  // namespace qorva::proc
