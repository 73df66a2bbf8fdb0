#pragma once
// One instance of a program per user: the first process to claim a name holds it and answers
// the processes that come later, one line of request and one line of answer each. On Linux a
// lock file and a Unix socket beside it, in the user's runtime folder. On Windows a lock file
// held open with no sharing (the system lets go of it, and deletes it, when its holder ends
// however it ends) and a named pipe whose name comes from the lock file's path.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace qorva {

// The user's private runtime folder: XDG_RUNTIME_DIR when only this user may enter it, else
// "qorva-<uid>" in the temporary folder, made (or found) private to the user. On Windows
// "QORVA" in the user's local application-data folder. Empty, with the reason in *error, when
// neither can be had.
std::string user_runtime_folder(std::string* error = nullptr);

// Holds a claimed name: answers each later process's request on its own thread, one at a time.
class InstanceHolder {
 public:
  // Gets the request line; its result is the answer line (line breaks in it are sent as spaces).
  using Handler = std::function<std::string(const std::string& request)>;

  // Stops answering, then removes the socket and the lock file and frees the name.
  ~InstanceHolder();
  InstanceHolder(const InstanceHolder&) = delete;
  InstanceHolder& operator=(const InstanceHolder&) = delete;

 private:
  friend struct InstanceClaimer;
  // The system's own lock and channel, and the thread that serves them.
  struct Impl;
  explicit InstanceHolder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct InstanceClaim {
  enum class Outcome {
    holding,     // this process holds the name now
    answered,    // another process holds it and answered
    unanswered,  // another process holds it and gave no answer in time
    failed,      // the name could not be claimed nor its holder asked
  };
  Outcome outcome = Outcome::failed;
  std::unique_ptr<InstanceHolder> holder;  // holding
  std::string answer;                      // answered: the holder's answer line
  std::string error;                       // unanswered, failed: why
};

// Claims `name` in `folder` for this process, which then answers later claims with `handler`.
// When another process holds it, sends it `request` and returns its answer instead; a holder
// that is still starting or ending is waited for, up to `patience`.
InstanceClaim claim_instance(const std::string& folder, const std::string& name,
                             const std::string& request, InstanceHolder::Handler handler,
                             std::chrono::milliseconds patience = std::chrono::seconds(3));

}  // namespace qorva
