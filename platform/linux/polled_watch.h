#pragma once
// Linux sources only: a watch read from one descriptor of the kernel's (inotify, fanotify),
// with an eventfd that ends a wait at its owner's stop.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "platform/file_events.h"
#include "platform/file_events_detail.h"

namespace qorva::linux_files {

class PolledWatch : public FileWatch {
 public:
  // Takes over `fd`, which must be non-blocking; `first` is told at the first wait.
  PolledWatch(int fd, int wake_fd, std::vector<FileEvent> first)
      : fd_(fd), pending_(std::move(first)), wake_fd_(wake_fd) {}
  ~PolledWatch() override {
    if (fd_ >= 0) ::close(fd_);
    ::close(wake_fd_);
  }

  std::vector<FileEvent> wait(const std::stop_token& stop,
                              std::chrono::milliseconds limit) override {
    if (!pending_.empty() || stop.stop_requested()) return std::move(pending_);
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int timeout =
        limit.count() < 0 || limit.count() > INT_MAX ? -1 : static_cast<int>(limit.count());
    if (::poll(fds, 2, timeout) <= 0) return {};
    if (fds[1].revents != 0) {
      uint64_t count = 0;
      [[maybe_unused]] ssize_t r = ::read(wake_fd_, &count, sizeof count);
    }
    if (fds[0].revents != 0) _read_all();
    return std::move(pending_);
  }

  void wake() override {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wake_fd_, &one, sizeof one);
  }

 protected:
  // Reads what the descriptor holds now into pending_.
  virtual void _read_all() = 0;
  void _problem(std::string path, std::string text) {
    pending_.push_back(file_events_detail::problem(std::move(path), std::move(text)));
  }
  void _event(FileEventKind kind, std::string path) {
    FileEvent e;
    e.kind = kind;
    e.path = std::move(path);
    pending_.push_back(std::move(e));
  }

  int fd_;
  std::vector<FileEvent> pending_;

 private:
  int wake_fd_;
};

// The eventfd that wakes the waits on `fd`; when none can be had, `fd` is closed and the error
// given.
inline Result<int> wake_fd_for(int fd) {
  const int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd >= 0) return wake_fd;
  const int err = errno;
  ::close(fd);
  return Error::of_errno(err, "eventfd");
}

}  // namespace qorva::linux_files
