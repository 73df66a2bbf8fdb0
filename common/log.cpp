#include "common/log.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "common/text.h"

namespace qorva {
namespace {

void write_bytes(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

std::atomic<StreamWriter>& stream_writer() {
  static std::atomic<StreamWriter> writer{write_bytes};
  return writer;
}

LogSink stream_sink(std::FILE* stream) {
  return [stream](std::string_view line) {
    // One flushed write per line keeps lines whole; the mutex keeps them in order.
    static std::mutex write_mutex;
    std::string buf(line);
    buf.push_back('\n');
    std::lock_guard lock(write_mutex);
    write_stream(stream, buf);
    std::fflush(stream);
  };
}

std::shared_mutex& sink_mutex() {
  static std::shared_mutex m;
  return m;
}

LogSink& current_sink() {
  static LogSink sink = stream_sink(stdout);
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

void RepeatedLine::write(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (running_ && text == last_) {
    ++repeats_;
    return;
  }
  _settle_locked();
  log_line(tag_, text);
  last_ = text;
  running_ = true;
}

void RepeatedLine::settle() {
  std::lock_guard lock(mutex_);
  _settle_locked();
  running_ = false;
}

void RepeatedLine::_settle_locked() {
  if (repeats_ > 0) log_line(tag_, last_ + "（又重复 " + std::to_string(repeats_) + " 次）");
  repeats_ = 0;
}

LogSink set_log_sink(LogSink sink) {
  std::unique_lock lock(sink_mutex());
  LogSink old = std::move(current_sink());
  current_sink() = sink ? std::move(sink) : stream_sink(stdout);
  return old;
}

LogSink stderr_log_sink() {
  return stream_sink(stderr);
}

void set_stream_writer(StreamWriter writer) {
  stream_writer().store(writer ? writer : write_bytes);
}

void write_stream(std::FILE* stream, std::string_view text) {
  stream_writer().load()(stream, text);
}

}  // namespace qorva
