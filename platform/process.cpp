// What the process facility's backends share: the default list and path reads, the scope's
// variable and the walk from a process up to the scope's root.
#include "platform/process.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <unordered_map>

namespace qorva {

std::vector<ProcessEntry> ProcessFacility::list_entries() {
  std::vector<ProcessEntry> entries;
  for (int pid : list_pids()) entries.push_back({pid, 0});
  return entries;
}

std::string ProcessFacility::exe_path(int pid) {
  return describe(pid, true).exe_path;
}

ProcessImage ProcessFacility::open_image(int pid) {
  std::string path = exe_path(pid);
  if (path.empty()) {
    throw ProcessError(ProcessErrorKind::access_denied,
                       "no executable to open (pid=" + std::to_string(pid) + ")");
  }
  return image_at(std::move(path));
}

ProcessImage ProcessFacility::image_at(std::string path) {
  Result<RegularFile> file = RegularFile::open(path);
  // This facility tells its failures by exceptions: the file's goes as the system error it was.
  if (!file.ok()) throw std::system_error(file.error().code(), "cannot open " + path);
  return {std::move(path), std::move(*file)};
}

std::optional<int> parse_process_scope(const char* value) {
  if (!value || !*value) return std::nullopt;
  const char* end = value + std::strlen(value);
  int pid = 0;
  auto [at, ec] = std::from_chars(value, end, pid);
  if (value[0] < '1' || value[0] > '9' || ec != std::errc() || at != end) return -1;
  return pid;
}

std::optional<int> process_scope_from_env() {
  return parse_process_scope(std::getenv("QORVA_PROCESS_SCOPE"));
}

std::vector<int> scope_members(const std::vector<ProcessLink>& links, int root) {
  std::unordered_map<int, const ProcessLink*> by_pid;
  for (const auto& link : links) by_pid[link.pid] = &link;
  std::vector<int> members;
  for (const auto& link : links) {
    const ProcessLink* at = &link;
    // The hop limit ends a loop of stale parent ids.
    for (size_t hops = 0; at && hops < 4096; ++hops) {
      if (at->pid == root) {
        members.push_back(link.pid);
        break;
      }
      auto up = by_pid.find(at->parent);
      if (up == by_pid.end() || up->second == at) break;
      const ProcessLink* parent = up->second;
      if (parent->create_time && at->create_time && parent->create_time > at->create_time) break;
      at = parent;
    }
  }
  return members;
}

}  // namespace qorva
