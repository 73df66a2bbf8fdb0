#include "common/log.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "common/text.h"

namespace qorva {
namespace {

void write_all(int fd, const std::string& s) {
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

LogSink fd_sink(int fd) {
  return [fd](std::string_view line) {
    // One write per line keeps lines whole; the mutex keeps partial writes of pipes in order.
    static std::mutex write_mutex;
    std::string buf(line);
    buf.push_back('\n');
    std::lock_guard lock(write_mutex);
    write_all(fd, buf);
  };
}

std::shared_mutex& sink_mutex() {
  static std::shared_mutex m;
  return m;
}

LogSink& current_sink() {
  static LogSink sink = fd_sink(STDOUT_FILENO);
  return sink;
}

void emit(std::string_view line) {
  // Names and values from outside (file names, what the page sent) may hold line breaks or
  // terminal escapes: written raw they could forge a line or repaint the screen.
  const std::string safe = escape_control_characters(line);
  std::shared_lock lock(sink_mutex());
  current_sink()(safe);
}

}  // namespace

void log_line(std::string_view tag, std::string_view text) {
  std::string line;
  line.reserve(tag.size() + text.size() + 3);
  line.append("[").append(tag).append("] ").append(text);
  emit(line);
}

void log_plain(std::string_view text) {
  emit(text);
}

LogSink set_log_sink(LogSink sink) {
  std::unique_lock lock(sink_mutex());
  LogSink old = std::move(current_sink());
  current_sink() = sink ? std::move(sink) : fd_sink(STDOUT_FILENO);
  return old;
}

LogSink stderr_log_sink() {
  return fd_sink(STDERR_FILENO);
}

}  // namespace qorva
