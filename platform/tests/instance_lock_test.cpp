// One instance per user: the first claim holds the name and answers later ones; a holder that
// ended cleanly, was killed or is still ending gives the name over; a holder that never answers
// is told apart; nobody else is answered; the runtime folder is only ever a private one.
#include "platform/instance_lock.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/install_paths.h"
#include "platform/process.h"
#include "testing/test_support.h"

namespace qorva {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Outcome = InstanceClaim::Outcome;
using qorva::testing::list_folder;
using qorva::testing::ScopedEnv;
using qorva::testing::TempFolder;

// Run as its own child with QORVA_TEST_INSTANCE_HOLDER naming a folder, this program claims
// "app" there, says so with a file "ready" beside it, and holds until it is killed.
const bool HOLDER_CHILD = [] {
  const char* folder = std::getenv("QORVA_TEST_INSTANCE_HOLDER");
  if (!folder) return false;
  InstanceClaim claim =
      claim_instance(folder, "app", "", [](const std::string& r) { return "child " + r; });
  if (claim.outcome != InstanceClaim::Outcome::holding) std::exit(3);
  std::ofstream(std::string(folder) + "/ready") << "";
  for (;;) std::this_thread::sleep_for(1h);
}();

// The lock file held as a holder holds it, without a holder's answering side.
class HeldLock {
 public:
  explicit HeldLock(const std::string& path) {
#ifdef _WIN32
    handle_ = ::CreateFileW(fs::path(path).wstring().c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    held_ = handle_ != INVALID_HANDLE_VALUE;
#else
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    held_ = fd_ >= 0 && ::flock(fd_, LOCK_EX) == 0;
#endif
  }
  ~HeldLock() {
    release();
  }
  bool held() const {
    return held_;
  }
  void release() {
#ifdef _WIN32
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
#else
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
#endif
  }

 private:
  bool held_ = false;
#ifdef _WIN32
  HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
  int fd_ = -1;
#endif
};

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = (dir.path() / "run").string();
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all);
  }

  // A holder that answers every request with "got " and the request.
  InstanceClaim claim(const std::string& request = "", std::chrono::milliseconds patience = 2s) {
    return claim_instance(
        folder, "app", request, [](const std::string& r) { return "got " + r; }, patience);
  }

  TempFolder dir{"qorva-instance"};
  std::string folder;
};

TEST_F(InstanceLockTest, TheFirstHoldsAndAnswersEveryLaterClaim) {
  InstanceClaim first = claim();
  ASSERT_EQ(first.outcome, Outcome::holding) << first.error;
  ASSERT_TRUE(first.holder);
  for (const std::string request : {"present", "{\"a\": 1}", ""}) {
    InstanceClaim later = claim(request);
    EXPECT_EQ(later.outcome, Outcome::answered) << later.error;
    EXPECT_FALSE(later.holder);
    EXPECT_EQ(later.answer, "got " + request);
  }
}

TEST_F(InstanceLockTest, AnswersAreOneLineAndAThrowingHandlerAnswersEmpty) {
  std::atomic<int> calls = 0;
  InstanceClaim first = claim_instance(folder, "app", "", [&](const std::string& r) {
    if (++calls == 1) throw std::runtime_error("boom");
    return "line one\nline two\r" + r;
  });
  ASSERT_EQ(first.outcome, Outcome::holding);
  InstanceClaim thrown = claim("x");
  EXPECT_EQ(thrown.outcome, Outcome::answered);
  EXPECT_EQ(thrown.answer, "");
  InstanceClaim next = claim("x");  // the holder goes on after a throw
  EXPECT_EQ(next.answer, "line one line two x");
}

TEST_F(InstanceLockTest, AHolderThatEndsLeavesNothingAndFreesTheName) {
  {
    InstanceClaim first = claim();
    ASSERT_EQ(first.outcome, Outcome::holding);
#ifdef _WIN32
    EXPECT_EQ(list_folder(folder), (std::vector<std::string>{"app.lock"}));  // the pipe is apart
#else
    EXPECT_EQ(list_folder(folder), (std::vector<std::string>{"app.lock", "app.sock"}));
#endif
  }
  EXPECT_TRUE(list_folder(folder).empty());
  InstanceClaim again = claim();
  EXPECT_EQ(again.outcome, Outcome::holding) << again.error;
}

TEST_F(InstanceLockTest, AHolderInAnotherProcessRefusesASecondAndIsTakenOverOnceKilled) {
  ScopedEnv env("QORVA_TEST_INSTANCE_HOLDER", folder);
  testing::ChildProcess holder(executable_path());
  ASSERT_GT(holder.pid(), 0);
  ASSERT_TRUE(testing::eventually([&] { return testing::exists(folder + "/ready"); }, 20s, 10ms));
  InstanceClaim second = claim("ping");
  EXPECT_EQ(second.outcome, Outcome::answered) << second.error;
  EXPECT_EQ(second.answer, "child ping");
  EXPECT_FALSE(second.holder);

  // Killed, it cleans nothing up: the system's own release of its lock is what is left.
  make_system_facility(current_process_id())->open(holder.pid())->kill();
  ASSERT_TRUE(holder.wait().has_value());
  InstanceClaim after = claim("", 5s);
  EXPECT_EQ(after.outcome, Outcome::holding) << after.error;
  EXPECT_EQ(claim("pong").answer, "got pong");
}

#ifndef _WIN32
TEST_F(InstanceLockTest, TheSocketOfAKilledHolderIsTakenOver) {
  // What a killed holder leaves: the lock file (its lock gone with the process) and a socket
  // file nobody listens on.
  { std::ofstream(folder + "/app.lock") << ""; }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = folder + "/app.sock";
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);

  InstanceClaim first = claim();
  ASSERT_EQ(first.outcome, Outcome::holding) << first.error;
  EXPECT_EQ(claim("ping").answer, "got ping");
}

#endif

TEST_F(InstanceLockTest, AHolderThatNeverAnswersIsToldApartAfterThePatience) {
  // Holds the lock as a starting holder does before it listens, and never listens.
  HeldLock lock(folder + "/app.lock");
  ASSERT_TRUE(lock.held());
  const auto start = std::chrono::steady_clock::now();
  InstanceClaim later = claim("present", 300ms);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(later.outcome, Outcome::unanswered);
  EXPECT_FALSE(later.error.empty());
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 2s);
}

#ifdef _WIN32
TEST_F(InstanceLockTest, ANameHeldWhileItsHolderEndsIsTakenOnceItIsGone) {
  // An ending holder: it still holds the lock, then lets go.
  const std::string lock_path = folder + "/app.lock";
  HeldLock lock(lock_path);
  ASSERT_TRUE(lock.held());
  std::jthread ending([&] {
    std::this_thread::sleep_for(150ms);
    lock.release();
  });
  InstanceClaim later = claim("present", 2s);
  EXPECT_EQ(later.outcome, Outcome::holding) << later.error;
  EXPECT_FALSE(HeldLock(lock_path).held());  // held by the new holder now
}

TEST(UserRuntimeFolder, IsTheUsersOwnFolderInLocalApplicationData) {
  std::string error;
  const std::string got = user_runtime_folder(&error);
  ASSERT_FALSE(got.empty()) << error;
  EXPECT_EQ(fs::path(got).filename(), "QORVA");
  EXPECT_TRUE(fs::is_directory(got));
  EXPECT_EQ(user_runtime_folder(), got);  // found again as it is
}
#else

TEST_F(InstanceLockTest, ANameHeldWhileItsHolderEndsIsTakenOnceItIsGone) {
  // An ending holder: it still holds the lock, then removes the file and lets go.
  const std::string lock_path = folder + "/app.lock";
  const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  std::jthread ending([&] {
    std::this_thread::sleep_for(150ms);
    ::unlink(lock_path.c_str());
    ::close(lock);
  });
  InstanceClaim later = claim("present", 2s);
  EXPECT_EQ(later.outcome, Outcome::holding) << later.error;
  // Its lock is on the file that is there now, not on the removed one.
  struct stat held {};
  ASSERT_EQ(::stat(lock_path.c_str(), &held), 0);
  const int probe = ::open(lock_path.c_str(), O_RDWR);
  EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0);
  ::close(probe);
}

TEST_F(InstanceLockTest, AnotherUserIsNotAnswered) {
  if (!qorva::testing::can_drop_privileges()) GTEST_SKIP() << "needs root to become nobody";
  InstanceClaim first = claim();
  ASSERT_EQ(first.outcome, Outcome::holding);
  // The folder would keep nobody out anyway; opened up, the holder itself still says nothing.
  fs::permissions(folder, fs::perms::all);
  fs::permissions(folder + "/app.sock", fs::perms::all);
  const std::string path = folder + "/app.sock";
  auto answered = qorva::testing::result_as_nobody<int>([&path] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    // The holder may have shut the door already: a failed send is no answer either.
    const char request[] = "present\n";
    ::send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
    char buf[64];
    const ssize_t n = ::read(fd, buf, sizeof buf);  // the end, or a reset of the unread request
    ::close(fd);
    return n > 0 ? 1 : 0;
  });
  ASSERT_TRUE(answered);
  EXPECT_EQ(*answered, 0);  // connected, then left without a byte
  EXPECT_EQ(claim("me").answer, "got me");
}

TEST_F(InstanceLockTest, AFolderWhoseSocketPathIsTooLongFailsWithTheReason) {
  const std::string deep = folder + "/" + std::string(120, 'd');
  fs::create_directory(deep);
  InstanceClaim c = claim_instance(deep, "app", "", nullptr);
  EXPECT_EQ(c.outcome, Outcome::failed);
  EXPECT_NE(c.error.find("too long"), std::string::npos) << c.error;
}

// The runtime folder: XDG_RUNTIME_DIR when it is private, else qorva-<uid> in TMPDIR, made
// private, else qorva in the user's cache folder; never a folder someone else could have
// prepared, so that another user who takes the temporary folder's name first cannot make two
// consoles of one user miss each other.
TEST(UserRuntimeFolder, IsAlwaysAFolderOnlyThisUserMayEnter) {
  TempFolder dir("qorva-runtime");
  const std::string own = "qorva-" + std::to_string(::geteuid());
  struct Case {
    const char* name;
    std::function<void(const fs::path& tmp, const fs::path& xdg)> setup;
    bool xdg_set;
    const char* want;  // "xdg", "tmp", "cache" or "" for an error
  };
  const auto squatted = [&](const fs::path& tmp, const fs::path&) {
    fs::create_directory(tmp / own);
    fs::permissions(tmp / own, fs::perms::all);
  };
  const std::vector<Case> cases = {
      {"private XDG_RUNTIME_DIR", nullptr, true, "xdg"},
      {"no XDG_RUNTIME_DIR", nullptr, false, "tmp"},
      {"XDG_RUNTIME_DIR open to others",
       [](const fs::path&, const fs::path& xdg) { fs::permissions(xdg, fs::perms::all); }, true,
       "tmp"},
      {"the fallback already there and private",
       [&](const fs::path& tmp, const fs::path&) {
         fs::create_directory(tmp / own);
         fs::permissions(tmp / own, fs::perms::owner_all);
       },
       false, "tmp"},
      {"the fallback open to others", squatted, false, "cache"},
      {"the fallback a link to a private folder",
       [&](const fs::path& tmp, const fs::path& xdg) {
         fs::create_directory_symlink(xdg, tmp / own);
       },
       false, "cache"},
      {"the fallback a file",
       [&](const fs::path& tmp, const fs::path&) { std::ofstream(tmp / own) << "x"; }, false,
       "cache"},
      {"the fallback another user's private folder",
       [&](const fs::path& tmp, const fs::path&) {
         fs::create_directory(tmp / own);
         fs::permissions(tmp / own, fs::perms::owner_all);
         if (::chown((tmp / own).c_str(), 65534, 65534) != 0)
           fs::permissions(tmp / own, fs::perms::all);
       },
       false, "cache"},
      {"the cache's folder taken too",
       [&](const fs::path& tmp, const fs::path& xdg) {
         squatted(tmp, xdg);
         fs::create_directories(tmp.parent_path() / (tmp.filename().string() + "-home/.cache"));
         fs::create_directory_symlink(
             xdg, tmp.parent_path() / (tmp.filename().string() + "-home/.cache/qorva"));
       },
       false, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path tmp = dir.path() / ("tmp" + std::to_string(n));
    const fs::path xdg = dir.path() / ("xdg" + std::to_string(n++));
    fs::create_directory(tmp);
    fs::create_directory(xdg);
    fs::permissions(xdg, fs::perms::owner_all);
    if (c.setup) c.setup(tmp, xdg);
    const fs::path home = tmp.parent_path() / (tmp.filename().string() + "-home");
    fs::create_directories(home);
    ScopedEnv env("TMPDIR", tmp.string());
    env.set("XDG_RUNTIME_DIR", c.xdg_set ? std::optional(xdg.string()) : std::nullopt);
    env.set("HOME", home.string());
    env.set("XDG_CACHE_HOME", std::nullopt);
    std::string error;
    const std::string got = user_runtime_folder(&error);
    const std::string want = std::string(c.want) == "xdg" ? xdg.string()
                             : std::string(c.want) == "tmp" ? (tmp / own).string()
                             : std::string(c.want) == "cache" ? (home / ".cache/qorva").string()
                                                              : "";
    EXPECT_EQ(got, want) << c.name;
    EXPECT_EQ(error.empty(), !want.empty()) << c.name << ": " << error;
    if (!want.empty()) {
      struct stat st {};
      ASSERT_EQ(::lstat(got.c_str(), &st), 0) << c.name;
      EXPECT_TRUE(S_ISDIR(st.st_mode) && (st.st_mode & 077) == 0) << c.name;
    }
  }
}

#endif

}  // namespace
}  // namespace qorva
