/*
 * Gives the quarantine tests a scripted page, file helpers and a check that a quarantine folder
 * has lost nothing. The page records calls or plays a missing window, a failure or an exception,
 * with one mutex over its state so that several threads can report to it. The exact-file helpers
 * reach names that ordinary Windows path handling would alter; elsewhere they forward to the plain
 * helpers. The final check opens a second store on the folder, so it judges what is on disk and
 * not what the tested store holds in memory.
 */
#include "fixtures.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include "platform/windows/wide_text.h"
#endif

#include <filesystem>
#include <set>
#include <stdexcept>

#include "platform/file_ops.h"
#include "platform/json_file.h"
#include "quarantine/quarantine_manager.h"

namespace qorva::testing {

bool RecordingPage::call(PageFunction function, const PageArgs& args, std::string* error) {
  std::lock_guard lock(mutex_);
  // Counted before the mode is looked at, so a call that fails or throws raises attempts() but
  // adds nothing to calls().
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
  calls_.push_back(
      {std::string(page_function_name(function)), args, page_call_json(function, args)});
  return true;
}

std::vector<PageCall> RecordingPage::calls() const {
  std::lock_guard lock(mutex_);
  // The copy is made while the lock is held, so a test can walk it while other threads still
  // record.
  return calls_;
}

size_t RecordingPage::attempts() const {
  std::lock_guard lock(mutex_);
  return attempts_;
}

void write_utf8_file(const std::string& path, const std::string& bytes) {
  must(create_folders(parent_folder(path)));
  must(write_file_atomic(path, bytes));
}

std::string read_utf8_file(const std::string& path) {
  return must(read_text_file(path));
}

#ifdef _WIN32
namespace {

// The name itself, as the file system holds it: no device names, no dots or spaces dropped.
std::wstring extended(const std::string& path) {
  std::wstring wide = must(windows::widen(path));
  for (wchar_t& c : wide) c = c == L'/' ? L'\\' : c;
  return L"\\\\?\\" + wide;
}

}  // namespace

void write_exact_file(const std::string& path, const std::string& bytes) {
  // The search starts past a drive root such as "C:\". For "C:\a\b.txt" the first cut is at 4 and
  // creates "C:\a"; the file name itself is never made a folder. A folder that already exists just
  // makes the call fail, which is ignored.
  for (size_t cut = path.find_first_of("\\/", 3); cut != std::string::npos;
       cut = path.find_first_of("\\/", cut + 1)) {
    ::CreateDirectoryW(extended(path.substr(0, cut)).c_str(), nullptr);
  }
  windows::Handle file(::CreateFileW(extended(path).c_str(), GENERIC_WRITE, 0, nullptr,
                                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) windows::throw_last_error("cannot create", path);
  DWORD written = 0;
  if (!::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
      written != bytes.size()) {
    windows::throw_last_error("cannot write", path);
  }
}

bool exact_file_exists(const std::string& path) {
  return ::GetFileAttributesW(extended(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string read_exact_file(const std::string& path) {
  windows::Handle file(::CreateFileW(extended(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) windows::throw_last_error("cannot open", path);
  std::string bytes;
  char buf[4096];
  DWORD got = 0;
  while (::ReadFile(file.get(), buf, sizeof buf, &got, nullptr) && got > 0) bytes.append(buf, got);
  return bytes;
}

void remove_exact_file(const std::string& path) {
  ::DeleteFileW(extended(path).c_str());
  ::RemoveDirectoryW(extended(parent_folder(path)).c_str());
}
#else
void write_exact_file(const std::string& path, const std::string& bytes) {
  write_file(path, bytes);
}

bool exact_file_exists(const std::string& path) {
  return exists(path);
}

std::string read_exact_file(const std::string& path) {
  return read_file(path);
}

void remove_exact_file(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  std::filesystem::remove(parent_folder(path), ec);  // only when empty
}
#endif

std::vector<std::string> quarantine_names(const std::string& q) {
  std::vector<std::string> names = list_folder(q);
  // The lock file lies among the copies and the list, so it is taken out before a test compares
  // names.
  std::erase(names, std::string(QUARANTINE_LOCK_NAME));
  return names;
}

void expect_nothing_lost(const std::string& q,
                         const std::map<std::string, std::string>& originals) {
  // Must come before the store, whose constructor already logs what it loads.
  LogCapture quiet;
  const QuarantineManager again(q);
  auto text = [](const nlohmann::ordered_json& item, const char* key) {
    return item.value(key, std::string());
  };
  std::map<std::string, std::vector<std::string>> copies_of;  // path -> listed copies
  std::set<std::string> listed;
  for (const auto& item : again.get_items()) {
    copies_of[text(item, "path")].push_back(text(item, "quarantined_path"));
    listed.insert(text(item, "quarantined_path"));
  }
  for (const std::string& name : list_folder(q)) {
    // Matches anywhere in the name, so a copy with something after ".vir" is checked too.
    if (name.find(".vir") != std::string::npos) {
      EXPECT_TRUE(listed.count(join_path(q, name))) << "a copy no item lists: " << name;
    }
  }
  for (const auto& [path, content] : originals) {
    // A file back at its own path settles the matter, but only with its old content; a listed copy
    // is then not required.
    if (exists(path)) {
      EXPECT_EQ(read_file(path), content) << path;
      continue;
    }
    bool found = false;
    // A path the list lacks yields an empty vector here, so found stays false and the loss is
    // reported. With several copies, one with the right content is enough.
    for (const std::string& copy : copies_of[path]) {
      found = found || (exists(copy) && read_file(copy) == content);
    }
    EXPECT_TRUE(found) << "lost: " << path << " is gone and no listed copy holds it";
  }
}

}  // namespace qorva::testing
