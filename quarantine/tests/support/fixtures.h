#pragma once
// A recording page for the quarantine tests, beside the shared helpers.
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/page_channel.h"
#include "testing/test_support.h"

namespace qorva::testing {

struct PageCall {
  std::string function;
  PageArgs args;
  std::string wire;  // the call as it travels to the page
};

class RecordingPage : public PageChannel {
 public:
  enum class Mode { RECORD, NO_WINDOW, FAIL, THROW };
  explicit RecordingPage(Mode mode = Mode::RECORD) : mode_(mode) {}
  bool call(PageFunction function, const PageArgs& args, std::string* error = nullptr) override;
  std::vector<PageCall> calls() const;
  size_t attempts() const;

 private:
  Mode mode_;
  mutable std::mutex mutex_;
  std::vector<PageCall> calls_;
  size_t attempts_ = 0;
};

// A file whose path is UTF-8 on both systems, its folders made, and its content back: this
// C++ library's std::filesystem reads a narrow path in the C runtime's code page on Windows,
// so Chinese names go through the platform's own calls.
void write_utf8_file(const std::string& path, const std::string& bytes);
std::string read_utf8_file(const std::string& path);

// A file at a path of any bytes (on Windows WTF-8, reserved names and trailing dots too),
// written, looked for and read through the system's own calls on the exact name.
void write_exact_file(const std::string& path, const std::string& bytes);
bool exact_file_exists(const std::string& path);
std::string read_exact_file(const std::string& path);
// Removes such a file, then its folder when it is empty now (the usual removal of a test's
// folder cannot reach such names on Windows).
void remove_exact_file(const std::string& path);

// The names in a quarantine folder but the lock file every store takes there, sorted.
std::vector<std::string> quarantine_names(const std::string& q);

// The store's promise after anything at all (a full disk, a killed process): a new store on
// the folder `q` lists every copy the folder holds, and every original (path -> content) is
// in place or listed with a copy of its content.
void expect_nothing_lost(const std::string& q, const std::map<std::string, std::string>& originals);

}  // namespace qorva::testing
