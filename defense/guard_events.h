#pragma once
// What a watch hands the file, download and exec guards: batches of events read by the guard's
// own thread, and for an exec the kernel's request, to be answered once. The platform's watches
// are adapted to this; tests hand events of their own.
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/file_chunks.h"

namespace qorva {

enum class GuardEventKind { closed_written, moved_in, created, exec_permission };

// An exec the kernel holds until it is answered. Answers after the first change nothing, and
// one never answered is allowed when the request goes.
class ExecRequest {
 public:
  virtual ~ExecRequest() = default;
  virtual void answer(bool allow) = 0;
  // The process that asks to run the file.
  virtual int pid() const = 0;
  // The very file the kernel is about to run (not whatever its name names now); absent when
  // it cannot be had.
  virtual std::optional<RegularFile> open_file() = 0;
};

struct GuardEvent {
  GuardEventKind kind = GuardEventKind::closed_written;
  std::string path;  // native; may be empty for an exec whose path the system could not give
  std::shared_ptr<ExecRequest> request;  // an exec_permission's
};

struct GuardBatch {
  std::vector<GuardEvent> events;
  // What went wrong with the watch since the last batch (a limit reached, a folder that could
  // not be watched), each said once by the watch.
  std::vector<std::string> problems;
};

class GuardEventSource {
 public:
  virtual ~GuardEventSource() = default;
  // Blocks until events come or `stop` is requested (then an empty batch, soon).
  virtual GuardBatch wait(std::stop_token stop) = 0;
  // "fanotify", "inotify" or "windows".
  virtual const char* road() const = 0;
  // Answers every request still held, allowed; the source reads nothing more.
  virtual void close() = 0;
};

}  // namespace qorva
