#pragma once
// Log lines: one event, one line on standard output, written whole even when threads race.
#include <cstddef>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace qorva {

// Writes "[<tag>] <text>". Control characters in the text are written as escapes ("\\n",
// "\\x1b"), so no value can break a line or forge another.
void log_line(std::string_view tag, std::string_view text);
// Writes a line that carries no tag (the few messages that have none).
void log_plain(std::string_view text);

// A line that can come many times in a row (a page call failing while no page listens): the
// first is written, the same text again only counted, and settle() (or another text) writes
// how many more there were: "[<tag>] <text>（又重复 <n> 次）".
class RepeatedLine {
 public:
  explicit RepeatedLine(std::string tag) : tag_(std::move(tag)) {}
  RepeatedLine(const RepeatedLine&) = delete;
  RepeatedLine& operator=(const RepeatedLine&) = delete;
  void write(std::string_view text);
  // Ends the run: the count, if any; the next text is written whole again.
  void settle();

 private:
  void _settle_locked();

  const std::string tag_;
  std::mutex mutex_;
  std::string last_;
  size_t repeats_ = 0;
  bool running_ = false;  // last_ was written and not settled since
};

// Where lines go. The default writes each line with a single write(2) to standard output.
using LogSink = std::function<void(std::string_view line)>;
// Replaces the sink; returns the previous one. An empty sink restores the default.
LogSink set_log_sink(LogSink sink);
// A sink writing to standard error (for programs whose standard output is their result).
LogSink stderr_log_sink();

// How text reaches a standard stream. The default writes the bytes; the platform puts its own
// in place (on Windows a console is given the text, so it shows what was written).
using StreamWriter = void (*)(std::FILE* stream, std::string_view text);
void set_stream_writer(StreamWriter writer);
// Writes `text` to `stream` through the current writer; the sinks write every line so.
void write_stream(std::FILE* stream, std::string_view text);

}  // namespace qorva
