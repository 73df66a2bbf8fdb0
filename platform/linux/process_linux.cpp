// Placeholder until the /proc backend lands.
#include <stdexcept>

#include "platform/process.h"

namespace qorva {

namespace {
class Unavailable : public ProcessFacility {
 public:
  std::vector<int> list_pids() override { throw std::runtime_error("process list unavailable"); }
  std::vector<ProcessInfo> list_processes() override {
    throw std::runtime_error("process list unavailable");
  }
  ProcessInfo describe(int pid, bool) override {
    throw ProcessError(ProcessErrorKind::vanished, "no such process " + std::to_string(pid));
  }
  std::unique_ptr<ProcessHandle> open(int pid) override {
    throw ProcessError(ProcessErrorKind::vanished, "no such process " + std::to_string(pid));
  }
};
}  // namespace

ProcessFacility& system_processes() {
  static Unavailable f;
  return f;
}

}  // namespace qorva
