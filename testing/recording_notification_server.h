#pragma once
// A notification server for tests: owns org.freedesktop.Notifications on a bus and records every
// Notify and CloseNotification it receives. It serves on a thread of its own.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qorva::testing {

struct RecordedNotification {
  std::string app_name;
  uint32_t replaces_id = 0;
  std::string icon;
  std::string summary;
  std::string body;
  int32_t expire_timeout = 0;
  uint32_t id = 0;  // the id the server returned
};

class RecordingNotificationServer {
 public:
  // Connects to the bus at `address` (empty: DBUS_SESSION_BUS_ADDRESS) and owns the name.
  // Throws std::runtime_error when it cannot.
  explicit RecordingNotificationServer(const std::string& address = "");
  ~RecordingNotificationServer();
  RecordingNotificationServer(const RecordingNotificationServer&) = delete;
  RecordingNotificationServer& operator=(const RecordingNotificationServer&) = delete;

  // Waits until at least `count` Notify calls arrived; false on time-out.
  bool wait_for(size_t count, std::chrono::milliseconds timeout);
  // Waits until at least `count` CloseNotification calls arrived; false on time-out.
  bool wait_for_closed(size_t count, std::chrono::milliseconds timeout);

  std::vector<RecordedNotification> notifications() const;
  std::vector<uint32_t> closed() const;  // ids passed to CloseNotification

  struct State;  // shared with the serving thread

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace qorva::testing
