#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "hostile_peers.h"

namespace qorva::testing {

long proc_status(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const std::string prefix = field + ":";
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}

long own_peak_memory_kb() {
  return proc_status(::getpid(), "VmHWM");
}

std::string why_not_owner_only(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "cannot stat " + path;
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_uid != ::geteuid()) return "owned by uid " + std::to_string(st.st_uid);
  if ((st.st_mode & 0777) != 0600) return "mode " + std::to_string(st.st_mode & 0777);
  return {};
}

}  // namespace qorva::testing
