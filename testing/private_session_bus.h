#pragma once
// A session bus of the test's own: a `dbus-daemon --session` child listening in a temporary
// folder, with DBUS_SESSION_BUS_ADDRESS pointing at it while the object lives.
#include <sys/types.h>

#include <optional>
#include <string>

namespace qorva::testing {

class PrivateSessionBus {
 public:
  // Starts the daemon and waits for its address. Throws std::runtime_error when it cannot.
  // open_to_every_user: any user may connect (an unprivileged child of a test run as root).
  explicit PrivateSessionBus(bool open_to_every_user = false);
  // Ends the daemon, restores the previous DBUS_SESSION_BUS_ADDRESS, removes the folder.
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  const std::string& address() const { return address_; }
  pid_t daemon_pid() const { return pid_; }

 private:
  void _shut_down();

  std::string folder_;
  std::string address_;
  pid_t pid_ = -1;
  std::optional<std::string> previous_address_;
};

}  // namespace qorva::testing
