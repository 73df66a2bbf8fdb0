#pragma once
// The console runs once per user. The first start holds the claim in the user's runtime folder;
// a later start asks it to bring its window forward (a headless one: to say where its address
// file is), says so and ends, so no second console and no second monitor ever run.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/instance_lock.h"

namespace qorva {

class ConsoleInstance {
 public:
  // Brings the running console's windows forward; gets the later start's activation token.
  using Present = std::function<void(const std::string& activation_token)>;

  // Claims the console's name for this user, or asks the console that holds it. `patience` is
  // how long a console that is still starting or ending is waited for.
  explicit ConsoleInstance(std::chrono::milliseconds patience = std::chrono::seconds(3));
  ~ConsoleInstance();
  ConsoleInstance(const ConsoleInstance&) = delete;
  ConsoleInstance& operator=(const ConsoleInstance&) = delete;

  // For a later start: logs what the running console answered and gives the exit status.
  // Empty for the start that is to run the console: the first, or one that could not tell
  // (it logs why and runs as if it were alone).
  std::optional<int> hand_over() const;

  // Once the window host exists: its backend ("native" or "headless") and, for a native one,
  // how its windows are brought forward (called on the claim's thread).
  void attach(const std::string& backend, Present present);
  // Every log line of this process: the headless host names its address file only there.
  void note_log_line(std::string_view line);
  // Stops answering and frees the name (before the process ends without destructors).
  void release();

 private:
  std::string _answer(const std::string& request);

  InstanceClaim claim_;  // its outcome is fixed by the constructor
  std::chrono::milliseconds patience_;
  std::mutex mutex_;  // guards what the claim's thread reads: the four fields below
  std::condition_variable changed_;
  std::string backend_;
  Present present_;
  std::string address_file_;
  bool releasing_ = false;
};

}  // namespace qorva
