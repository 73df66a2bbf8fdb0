#include "platform/instance_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>

namespace qorva {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t MAX_LINE = 64 * 1024;
// How long a peer that connected is given for its line; the holder answers one at a time.
constexpr milliseconds LINE_TIME{2000};
constexpr milliseconds RETRY_STEP{20};

std::string errno_text(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

bool private_folder(const struct stat& st) {
  // The mask 077 covers the rights of group and others: mode 0700 passes, 0750 does not.
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool socket_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  // The terminating zero has to fit too: with the 108 bytes Linux gives sun_path, a path of 107
  // bytes is accepted and one of 108 is refused.
  if (path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

int ms_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  // poll takes a negative timeout as "wait forever", so a passed deadline must come out as 0,
  // which read_line treats as out of time.
  return left > 0 ? static_cast<int>(left) : 0;
}

// Reads up to the first line break. False when none came in time, the peer ended first, or
// the line is longer than any this exchange has.
bool read_line(int fd, std::string& line, Clock::time_point deadline) {
  line.clear();
  char buf[4096];
  for (;;) {
    // Looked for before the size check and the next read, so a line already complete is returned
    // at once. Bytes after the break are dropped, as an exchange has one line each way.
    if (size_t end = line.find('\n'); end != std::string::npos) {
      line.resize(end);
      return true;
    }
    if (line.size() > MAX_LINE) return false;
    pollfd p{fd, POLLIN, 0};
    // Worked out anew each round, so a peer that sends one byte at a time cannot stretch the
    // deadline.
    const int wait = ms_until(deadline);
    if (wait == 0) return false;
    const int ready = ::poll(&p, 1, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    line.append(buf, static_cast<size_t>(n));
  }
}

bool send_line(int fd, std::string text) {
  for (char& c : text) {
    // The first line break ends the message for the reader, so breaks inside the text become
    // spaces: "a\nb" arrives as "a b".
    if (c == '\n' || c == '\r') c = ' ';
  }
  text.push_back('\n');
  std::string_view left = text;
  while (!left.empty()) {
    // MSG_NOSIGNAL turns a peer that has gone into an error return; without it SIGPIPE could end
    // this process. send may also take part of the text, hence the loop.
    const ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    left.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The holder's answer to one request; empty with the reason when it could not be reached.
std::optional<std::string> ask_holder(const sockaddr_un& addr, const std::string& request,
                                      Clock::time_point deadline, std::string& error) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = errno_text("socket");
    return std::nullopt;
  }
  // A holder that accepted the request gets at least LINE_TIME to answer, even with the caller's
  // patience nearly over: with 5 ms left, read_line still waits up to 2000 ms.
  std::optional<std::string> answer;
  std::string line;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    error = errno_text(addr.sun_path);
  } else if (!send_line(fd, request)) {
    error = errno_text("send");
  } else if (!read_line(fd, line, std::max(deadline, Clock::now() + LINE_TIME))) {
    error = "no answer";
  } else {
    answer = line;
  }
  ::close(fd);
  return answer;
}

}  // namespace

namespace {

// The folder, made private when it is not there; never through a link, never one someone else
// made first. Empty, with the reason, when it is not the user's alone.
std::string own_private_folder(const std::string& folder, std::string& error) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    error = errno_text(folder);
    return {};
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    error = errno_text(folder);
    return {};
  }
  if (!private_folder(st)) {
    error = folder + ": not a folder private to this user";
    return {};
  }
  return folder;
}

}  // namespace

std::string user_runtime_folder(std::string* error) {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    struct stat st {};
    if (::stat(runtime, &st) == 0 && private_folder(st)) return runtime;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string why;
  std::string folder = own_private_folder(
      std::string(tmp && *tmp ? tmp : "/tmp") + "/qorva-" + std::to_string(::geteuid()), why);
  if (!folder.empty()) return folder;
  // Anyone may take that name in a shared temporary folder before the user does: then the
  // user's own cache folder, which no one else can prepare, so that two consoles of the user
  // still find each other.
  const char* cache = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  std::string cache_folder;
  if (cache && *cache == '/') {
    cache_folder = cache;
  } else if (home && *home == '/') {
    cache_folder = std::string(home) + "/.cache";
    ::mkdir(cache_folder.c_str(), 0700);  // a fresh home has none yet
  }
  if (!cache_folder.empty()) {
    std::string cache_why;
    folder = own_private_folder(cache_folder + "/qorva", cache_why);
    if (!folder.empty()) return folder;
    why += "; " + cache_why;
  }
  if (error) *error = why;
  return {};
}

struct InstanceHolder::Impl {
  Impl(int lock_fd, int listen_fd, const int (&wake)[2], std::string lock_path,
       std::string socket_path, Handler handler);
  ~Impl();
  void _serve(std::stop_token stop);
  void _answer(int fd);

  int lock_fd_;
  int listen_fd_;
  int wake_[2] = {-1, -1};  // a byte written here ends the serving thread's wait
  std::string lock_path_;
  std::string socket_path_;
  Handler handler_;
  std::jthread thread_;
};

InstanceHolder::InstanceHolder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InstanceHolder::~InstanceHolder() = default;

struct InstanceClaimer {
  static std::unique_ptr<InstanceHolder> hold(int lock_fd, const std::string& lock_path,
                                              const std::string& socket_path,
                                              const sockaddr_un& addr,
                                              InstanceHolder::Handler handler, std::string& error) {
    // A socket left by a holder that did not end cleanly; the lock says it is gone.
    ::unlink(socket_path.c_str());
    int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int wake[2] = {-1, -1};
    if (listen_fd < 0) {
      error = errno_text("socket");
    } else if (::bind(listen_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      error = errno_text(socket_path);
    } else if (::listen(listen_fd, 8) != 0) {
      error = errno_text("listen");
    } else if (::pipe2(wake, O_CLOEXEC) != 0) {
      error = errno_text("pipe");
    } else {
      return std::unique_ptr<InstanceHolder>(
          new InstanceHolder(std::make_unique<InstanceHolder::Impl>(
              lock_fd, listen_fd, wake, lock_path, socket_path, std::move(handler))));
    }
    if (listen_fd >= 0) ::unlink(socket_path.c_str());
    close_fd(listen_fd);
    ::unlink(lock_path.c_str());
    ::close(lock_fd);
    return nullptr;
  }
};

// Repeats lock, then request, until one of them settles the claim or patience runs out. With a
// patience of 0 both are still tried once. Failures that waiting cannot cure return at once with
// error filled and outcome left as it was.
InstanceClaim claim_instance(const std::string& folder, const std::string& name,
                             const std::string& request, InstanceHolder::Handler handler,
                             milliseconds patience) {
  InstanceClaim claim;
  const std::string lock_path = folder + "/" + name + ".lock";
  const std::string socket_path = folder + "/" + name + ".sock";
  sockaddr_un addr{};
  if (!socket_address(socket_path, addr)) {
    claim.error = socket_path + ": too long for a socket address";
    return claim;
  }
  const auto deadline = Clock::now() + patience;
  std::string last_error;
  for (;;) {
    // A flock belongs to the open file, so a child that inherited the descriptor would keep the
    // lock after this process ended; O_CLOEXEC prevents that across exec.
    int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) {
      claim.error = errno_text(lock_path);
      return claim;
    }
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
      // A holder that ends removes its lock file first: a lock on a removed file holds nothing.
      struct stat held {};
      // Example: this process opens the file, the old holder unlinks it and lets go, and the lock
      // then succeeds on a file without a name. The path is now missing or has another inode, so
      // the loop starts over with a fresh open.
      struct stat named {};
      if (::fstat(lock_fd, &held) == 0 && ::stat(lock_path.c_str(), &named) == 0 &&
          held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
        // The handler is moved from here alone and a return follows, so no later round sees an
        // emptied one.
        claim.holder = InstanceClaimer::hold(lock_fd, lock_path, socket_path, addr,
                                             std::move(handler), claim.error);
        if (claim.holder) claim.outcome = InstanceClaim::Outcome::holding;
        return claim;
      }
      ::close(lock_fd);
      continue;
    }
    // close may change errno, so it is kept and put back before errno_text reads it.
    const int lock_error = errno;
    ::close(lock_fd);
    if (lock_error != EWOULDBLOCK) {
      errno = lock_error;
      claim.error = errno_text(lock_path);
      return claim;
    }
    if (auto answer = ask_holder(addr, request, deadline, last_error)) {
      claim.outcome = InstanceClaim::Outcome::answered;
      claim.answer = std::move(*answer);
      return claim;
    }
    // The holder may have taken the lock and not be listening yet, or be ending.
    if (Clock::now() >= deadline) {
      claim.outcome = InstanceClaim::Outcome::unanswered;
      claim.error = last_error;
      return claim;
    }
    // The next round tries the lock again before the socket, so if the holder has ended meanwhile
    // this process takes its place.
    std::this_thread::sleep_for(RETRY_STEP);
  }
}

InstanceHolder::Impl::Impl(int lock_fd, int listen_fd, const int (&wake)[2], std::string lock_path,
                           std::string socket_path, Handler handler)
    : lock_fd_(lock_fd),
      listen_fd_(listen_fd),
      wake_{wake[0], wake[1]},
      lock_path_(std::move(lock_path)),
      socket_path_(std::move(socket_path)),
      handler_(std::move(handler)),
      thread_([this](std::stop_token stop) { _serve(stop); }) {}

InstanceHolder::Impl::~Impl() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  ::unlink(socket_path_.c_str());
  close_fd(listen_fd_);
  // Removed while still held, so a later claim never locks a file that is about to go.
  ::unlink(lock_path_.c_str());
  close_fd(lock_fd_);
  close_fd(wake_[0]);
  close_fd(wake_[1]);
}

void InstanceHolder::Impl::_serve(std::stop_token stop) {
  std::stop_callback wake(stop, [this] {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &byte, 1);
  });
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0 || (fds[0].revents & (POLLERR | POLLNVAL)) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    _answer(fd);
    ::close(fd);
  }
}

void InstanceHolder::Impl::_answer(int fd) {
  // The folder is the user's own; the peer's id is checked as well should its modes change.
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid()) {
    return;
  }
  std::string request;
  if (!read_line(fd, request, Clock::now() + LINE_TIME)) return;
  std::string answer;
  try {
    if (handler_) answer = handler_(request);
  } catch (...) {
    answer.clear();  // the asking process gets an empty answer; the thread goes on
  }
  send_line(fd, answer);
}

}  // namespace qorva
