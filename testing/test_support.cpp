/*
 * Implements the test helpers that need no system calls of their own: reading and writing small
 * files, turning descriptions into test names, and capturing log lines. Setup failures become
 * exceptions, so a test stops where its setup broke. LogCapture swaps itself in as the log sink
 * for its lifetime, and a mutex guards its lines because logging threads and the test may use them
 * together.
 */
#include "testing/test_support.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "testing/case_table.h"

namespace qorva::testing {

namespace fs = std::filesystem;

std::string write_file(const fs::path& path, const std::string& bytes) {
  std::error_code ec;
  if (path.has_parent_path() && !fs::exists(path.parent_path(), ec)) {
    // An error here is not reported by itself: without the folder the open below fails, and that
    // throws.
    fs::create_directories(path.parent_path(), ec);
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
  return path.string();
}

void must(const Result<>& result) {
  if (!result.ok()) throw std::runtime_error(result.error().message());
}

// Each run of characters other than ASCII letters and digits becomes one underscore, and none is
// left at either end: "(a, b) c!" gives "a_b_c".
std::string case_name(std::string_view description) {
  std::string name;
  bool gap = false;
  for (const char c : description) {
    const bool kept = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!kept) {
      gap = !name.empty();
      continue;
    }
    if (gap) name.push_back('_');
    gap = false;
    name.push_back(c);
  }
  return name;
}

size_t deep_tree_depth() {
  return under_wine() ? 200 : 2100;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

std::optional<std::string> read_file_when_ready(const fs::path& path,
                                                std::chrono::milliseconds limit) {
  std::optional<std::string> bytes;
  // A failed read counts as not ready yet, so `bytes` is set only by a read that succeeded.
  eventually(
      [&] {
        try {
          bytes = read_file(path);
          return true;
        } catch (const std::runtime_error&) {
          return false;
        }
      },
      limit, std::chrono::milliseconds(10));
  return bytes;
}

// The sink holds `this`, so the object must stay in place until the destructor puts the old sink
// back. Nested captures have to end in reverse order.
LogCapture::LogCapture() {
  previous_ = set_log_sink([this](std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  });
}

LogCapture::~LogCapture() {
  set_log_sink(std::move(previous_));
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

// Copying out and emptying happen under one lock, so a line logged meanwhile is neither lost nor
// returned twice.
std::vector<std::string> LogCapture::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(lines_, {});
}

// Takes no lock itself, because count() does and std::mutex cannot be locked twice by one thread.
bool LogCapture::contains(const std::string& line) const {
  return count(line) > 0;
}

size_t LogCapture::count(const std::string& line) const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line));
}

std::vector<std::string> LogCapture::starting_with(const std::string& prefix) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& line : lines_) {
    // rfind from position 0 can match only at the start, so the rest of the line is not searched.
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  }
  return out;
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

}  // namespace qorva::testing
