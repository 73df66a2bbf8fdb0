/*
 * Backs the quarantine tests with a page double that records calls or fails on demand, with file
 * helpers for UTF-8 paths, and with a check that reopens a store folder and accounts for each
 * original. The page double guards its call list and attempt count with one mutex, so worker
 * threads can call it while a test reads the results.
 */
#include "fixtures.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "platform/file_ops.h"
#include "platform/json_file.h"
#include "quarantine/quarantine_manager.h"

namespace qorva::testing {

bool RecordingPage::call(std::string_view function, const PageArgs& args, std::string* error) {
  std::lock_guard lock(mutex_);
  // Counted before the mode is looked at, so a refused or throwing call still shows in attempts()
  // though calls() stays unchanged.
  ++attempts_;
  switch (mode_) {
    case Mode::NO_WINDOW:
      return false;
    case Mode::FAIL:
      if (error) *error = "page gone";
      return false;
    case Mode::THROW:
      throw std::runtime_error("page exploded");
    case Mode::RECORD:
      break;
  }
  calls_.push_back({std::string(function), args, page_call_script(function, args)});
  return true;
}

std::vector<PageCall> RecordingPage::calls() const {
  std::lock_guard lock(mutex_);
  // The copy is made under the lock, so a test can walk it while other threads add calls.
  return calls_;
}

size_t RecordingPage::attempts() const {
  std::lock_guard lock(mutex_);
  return attempts_;
}

void write_utf8_file(const std::string& path, const std::string& bytes) {
  create_folders(parent_folder(path));
  write_file_atomic(path, bytes);
}

std::string read_utf8_file(const std::string& path) {
  return read_text_file(path);
}

void expect_nothing_lost(const std::string& q,
                         const std::map<std::string, std::string>& originals) {
  LogCapture quiet;
  // A fresh store loads its items from the folder, so the check rests on what is on disk and not
  // on the memory of an earlier store.
  const QuarantineManager again(q);
  auto text = [](const nlohmann::ordered_json& item, const char* key) {
    return item.value(key, std::string());
  };
  std::map<std::string, std::vector<std::string>> copies_of;  // path -> listed copies
  std::set<std::string> listed;
  for (const auto& item : again.get_items()) {
    // One path can be listed several times with different contents, so all its copies are kept and
    // any of them may match.
    copies_of[text(item, "path")].push_back(text(item, "quarantined_path"));
    listed.insert(text(item, "quarantined_path"));
  }
  for (const std::string& name : list_folder(q)) {
    if (name.find(".vir") != std::string::npos) {
      EXPECT_TRUE(listed.count(join_path(q, name))) << "a copy no item lists: " << name;
    }
  }
  for (const auto& [path, content] : originals) {
    if (exists(path)) {
      EXPECT_EQ(read_file(path), content) << path;
      continue;
    }
    bool found = false;
    for (const std::string& copy : copies_of[path]) {
      found = found || (exists(copy) && read_file(copy) == content);
    }
    EXPECT_TRUE(found) << "lost: " << path << " is gone and no listed copy holds it";
  }
}

}  // namespace qorva::testing
