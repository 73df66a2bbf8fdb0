#include "fixtures.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/log.h"

namespace qorva::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/qorva_quarantine_XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  // Unprivileged children must be able to pass through.
  ::chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  remove_tree(path_);
}

void remove_tree(const std::string& path) {
  // Folders made read-only by a test get their write bit back first.
  ::nftw(
      path.c_str(),
      [](const char* p, const struct stat* st, int type, struct FTW*) {
        if (type == FTW_D) ::chmod(p, (st->st_mode & 07777) | S_IRWXU);
        return 0;
      },
      16, FTW_PHYS);
  ::nftw(
      path.c_str(),
      [](const char* p, const struct stat*, int type, struct FTW*) {
        if (type == FTW_DP) {
          ::rmdir(p);
        } else {
          ::unlink(p);
        }
        return 0;
      },
      16, FTW_PHYS | FTW_DEPTH);
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out << content;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> list_folder(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return names;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

void make_folders(const std::string& path) {
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos == path.size() || path[pos] == '/') ::mkdir(path.substr(0, pos).c_str(), 0755);
  }
}

LogCapture::LogCapture() {
  previous_ = set_log_sink([this](std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  });
}

LogCapture::~LogCapture() {
  set_log_sink(previous_);
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool LogCapture::contains(const std::string& line) const {
  std::lock_guard lock(mutex_);
  return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
}

std::vector<std::string> LogCapture::starting_with(const std::string& prefix) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& line : lines_) {
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  }
  return out;
}

bool RecordingPage::call(std::string_view function, const PageArgs& args,
                         std::string* error) {
  std::lock_guard lock(mutex_);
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
  return calls_;
}

size_t RecordingPage::attempts() const {
  std::lock_guard lock(mutex_);
  return attempts_;
}

bool can_drop_privileges() {
  return ::geteuid() == 0;
}

void give_to_nobody(const std::string& path) {
  if (::chown(path.c_str(), NOBODY, NOBODY) != 0) {
    throw std::runtime_error("chown " + path + ": " + std::strerror(errno));
  }
}

void run_unprivileged(const std::function<void()>& body) {
  ASSERT_TRUE(can_drop_privileges());
  std::fflush(nullptr);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 0;
    if (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) {
      code = 3;
    } else {
      // Only the child's own results count: the parent may have failed before the fork.
      ::testing::TestPartResultArray results;
      {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        body();
      }
      for (int i = 0; i < results.size(); ++i) {
        const auto& r = results.GetTestPartResult(i);
        std::printf("%s:%d: unprivileged child: %s\n", r.file_name() ? r.file_name() : "?",
                    r.line_number(), r.message());
        if (r.failed()) code = 1;
      }
    }
    std::fflush(nullptr);
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by a signal";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the unprivileged child failed (see its output above)";
}

}  // namespace qorva::testing
