#pragma once
// The console runs once per user. The first start holds the claim in the user's runtime folder;
// a later start hands over what it was asked (open the window, take paths to check) to the
// running console, says so and ends, so no second console and no second monitor ever run, also
// while one runs in the background.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "console/handover.h"
#include "platform/instance_lock.h"

namespace qorva {

class ConsoleInstance {
 public:
  // Does what a later start asked (on the claim's thread): opens or raises the window, takes
  // the paths. Its result goes into the answer (an object; members of its own besides
  // "backend" and "address_file").
  using Handler = std::function<nlohmann::json(const HandOver& request)>;

  // Claims the console's name for this user, or hands `request` to the console that holds it
  // (its activation token is this start's own). `patience` is how long a console that is still
  // starting or ending is waited for.
  explicit ConsoleInstance(HandOver request = {},
                           std::chrono::milliseconds patience = std::chrono::seconds(3));
  ~ConsoleInstance();
  ConsoleInstance(const ConsoleInstance&) = delete;
  ConsoleInstance& operator=(const ConsoleInstance&) = delete;

  // For a later start: logs what the running console answered and gives the exit status.
  // Empty for the start that is to run the console: the first, or one that could not tell
  // (it logs why and runs as if it were alone).
  std::optional<int> hand_over() const;

  // Once the window host exists: its backend ("native" or "headless") and what is done with a
  // later start's request. Until then a later start waits (not long).
  void attach(const std::string& backend, Handler handler);
  // Every log line of this process: the headless host names its address file only there.
  void note_log_line(std::string_view line);
  // Stops answering and frees the name (before the process ends without destructors).
  void release();

 private:
  std::string _answer(const std::string& request);

  HandOver request_;
  InstanceClaim claim_;  // its outcome is fixed by the constructor
  std::chrono::milliseconds patience_;
  std::mutex mutex_;  // guards what the claim's thread reads: the four fields below
  std::condition_variable changed_;
  std::string backend_;
  Handler handler_;
  std::string address_file_;
  bool releasing_ = false;
};

}  // namespace qorva
