#include "common/log.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace qorva {
namespace {

#ifdef _WIN32
// The C runtime's descriptors stand for the POSIX ones.
int make_pipe(int fds[2]) {
  return ::_pipe(fds, 1 << 16, _O_BINARY);
}
int dup_fd(int fd) {
  return ::_dup(fd);
}
int dup2_fd(int from, int to) {
  return ::_dup2(from, to);
}
int read_fd(int fd, char* buf, unsigned size) {
  return ::_read(fd, buf, size);
}
int close_fd(int fd) {
  return ::_close(fd);
}
constexpr int STDOUT_FD = 1;
#else
int make_pipe(int fds[2]) {
  return ::pipe(fds);
}
int dup_fd(int fd) {
  return ::dup(fd);
}
int dup2_fd(int from, int to) {
  return ::dup2(from, to);
}
ssize_t read_fd(int fd, char* buf, size_t size) {
  return ::read(fd, buf, size);
}
int close_fd(int fd) {
  return ::close(fd);
}
constexpr int STDOUT_FD = STDOUT_FILENO;
#endif

TEST(Log, LineFormAndSinkSwap) {
  std::vector<std::string> lines;
  LogSink old = set_log_sink([&](std::string_view l) { lines.emplace_back(l); });
  log_line("病毒库", "已加载 3 个病毒特征");
  log_plain("no tag");
  log_line("", "");
  // Restoring the old sink hands back the collecting one, which can then be called directly,
  // without any tag or escaping.
  LogSink mine = set_log_sink(std::move(old));
  EXPECT_EQ(lines, (std::vector<std::string>{"[病毒库] 已加载 3 个病毒特征", "no tag", "[] "}));
  ASSERT_TRUE(mine);
  mine("direct");
  EXPECT_EQ(lines.back(), "direct");
}

TEST(Log, ControlCharactersCannotBreakALineOrForgeOne) {
  struct Case {
    std::string text, written;
  };
  const std::vector<Case> cases = {
      {"dark\n[拦截] 已终止恶意进程: x", "dark\\n[拦截] 已终止恶意进程: x"},
      {"a\r\tb", "a\\r\\tb"},
      {"\x1b[2J\x1b]0;t\x07", "\\x1b[2J\\x1b]0;t\\x07"},
      {"del\x7f", "del\\x7f"},
      {"c1\xc2\x9b"
       "31m",
       "c1\\u009b31m"},                                  // U+009B, the 8-bit CSI
      {"病毒库匹配 \xc2\xa0é", "病毒库匹配 \xc2\xa0é"},  // printable text stays as it is
      {std::string("nul\0x", 5), "nul\\x00x"},
  };
  std::vector<std::string> lines;
  LogSink old = set_log_sink([&](std::string_view l) { lines.emplace_back(l); });
  for (const Case& c : cases) {
    log_line("配置", c.text);
    log_plain(c.text);
  }
  set_log_sink(std::move(old));
  // Each case was logged twice: index 2 * i holds the tagged line and 2 * i + 1 the plain one.
  ASSERT_EQ(lines.size(), 2 * cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(lines[2 * i], "[配置] " + cases[i].written);
    EXPECT_EQ(lines[2 * i + 1], cases[i].written);
  }
}

TEST(Log, ARepeatedLineIsWrittenOnceThenCounted) {
  struct Case {
    const char* what;
    std::vector<std::string> calls;  // a text to write, or "|" to settle
    std::vector<std::string> lines;
  };
  const std::string full = "失败: page not connected and its queue is full";
  const std::vector<Case> cases = {
      {"a run settled",
       {full, full, full, "|"},
       {"[JS调用] " + full, "[JS调用] " + full + "（又重复 2 次）"}},
      {"once: nothing to count", {full, "|"}, {"[JS调用] " + full}},
      {"settled with nothing written", {"|", "|"}, {}},
      {"another text ends the run",
       {"a", "a", "b", "b", "b", "|"},
       {"[JS调用] a", "[JS调用] a（又重复 1 次）", "[JS调用] b", "[JS调用] b（又重复 2 次）"}},
      {"after a settle the text is new again",
       {"a", "|", "a", "a", "|"},
       {"[JS调用] a", "[JS调用] a", "[JS调用] a（又重复 1 次）"}},
      {"a text escaped like any line",
       {"x\ny", "x\ny", "|"},
       {"[JS调用] x\\ny", "[JS调用] x\\ny（又重复 1 次）"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> lines;
    LogSink old = set_log_sink([&](std::string_view l) { lines.emplace_back(l); });
    RepeatedLine line("JS调用");
    for (const std::string& call : c.calls) {
      if (call == "|") {
        line.settle();
      } else {
        line.write(call);
      }
    }
    set_log_sink(std::move(old));
    EXPECT_EQ(lines, c.lines);
  }

  // From many threads at once: one line, and one with the count of the others.
  std::vector<std::string> lines;
  LogSink old = set_log_sink([&](std::string_view l) { lines.emplace_back(l); });
  RepeatedLine line("JS调用");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) line.write(full);
    });
  }
  for (auto& t : threads) t.join();
  line.settle();
  set_log_sink(std::move(old));
  EXPECT_EQ(lines, (std::vector<std::string>{"[JS调用] " + full,
                                             "[JS调用] " + full + "（又重复 7999 次）"}));
}

// The default sink through a pipe: lines from eight threads, some far longer than a pipe's
// atomic write, each arriving whole and in one piece.
TEST(Log, WholeLinesFromEightThreadsThroughThePipe) {
  int fds[2];
  ASSERT_EQ(make_pipe(fds), 0);
  const int saved = dup_fd(STDOUT_FD);
  ASSERT_GE(saved, 0);
  std::string received;
  // Must drain the pipe while the writers run: a pipe holds a limited amount, so without a reader
  // the writers would block and their join would never return.
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      const auto n = read_fd(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      received.append(buf, static_cast<size_t>(n));
    }
  });
  // Empties what stdout has buffered so far; otherwise it would come out of the pipe among the
  // counted lines.
  std::fflush(stdout);
  ASSERT_GE(dup2_fd(fds[1], STDOUT_FD), 0);
  LogSink old = set_log_sink(nullptr);  // the default: standard output

  constexpr int THREADS = 8, LINES = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < THREADS; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < LINES; ++i) {
        const size_t len = (i % 50 == 0) ? 200000 : 10 + static_cast<size_t>(i);
        log_line("t" + std::to_string(t), std::to_string(i) + ":" + std::string(len, 'a' + t));
      }
    });
  }
  for (auto& w : writers) w.join();

  set_log_sink(std::move(old));
  // The reader ends only when no write end is left open. Restoring the saved descriptor closes the
  // one at standard output and close_fd(fds[1]) closes the other, so both must come before the
  // join.
  dup2_fd(saved, STDOUT_FD);
  close_fd(saved);
  close_fd(fds[1]);
  reader.join();
  close_fd(fds[0]);

  std::map<int, int> next;  // each thread's lines arrive in its order
  std::istringstream in(received);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    // Windows' standard output is in text mode: its lines end in CR LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    ++count;
    ASSERT_EQ(line.rfind("[t", 0), 0u) << line.substr(0, 40);
    const int t = line[2] - '0';
    const size_t colon = line.find(':');
    // In "[t3] 7:ddd" the thread digit is at index 2 and the line number starts at index 5. This
    // holds only while thread numbers have one digit.
    const int i = std::stoi(line.substr(5, colon - 5));
    // A thread's entry starts at 0 on first use, so a lost, repeated or swapped line shows here.
    EXPECT_EQ(i, next[t]++);
    const size_t len = (i % 50 == 0) ? 200000 : 10 + static_cast<size_t>(i);
    EXPECT_EQ(line.substr(colon + 1), std::string(len, static_cast<char>('a' + t)));
  }
  EXPECT_EQ(count, THREADS * LINES);
}

}  // namespace
}  // namespace qorva
