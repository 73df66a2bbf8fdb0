#pragma once
// Parsing of the texts /proc gives, kept apart from reading them so it can be tested on
// literal texts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.h"

namespace qorva::proc {

inline constexpr unsigned PF_KTHREAD_FLAG = 0x00200000;
inline constexpr size_t COMM_MAX = 15;  // the kernel keeps 15 bytes of the name

struct Stat {
  int pid = 0;
  std::string comm;  // between the first "(" and the last ")": it may hold both, and spaces
  char state = '?';
  int ppid = 0;
  unsigned flags = 0;
  uint64_t start_time = 0;  // clock ticks after boot
};

// /proc/<pid>/stat; absent when the text is not of that form.
std::optional<Stat> parse_stat(std::string_view text);

// A folder name of /proc that names a process: digits only, no leading zero, fits an int.
std::optional<int> parse_pid(std::string_view name);

// The name of a process as Windows gives it for its image: the comm, unless the kernel cut it,
// in which case the executable's file name when that begins with the comm.
std::string image_name(std::string_view comm, std::string_view exe_path);

// A scope root as QORVA_PROCESS_SCOPE gives it (the facility's own parse, under its old name).
inline std::optional<int> parse_scope(const char* value) {
  return parse_process_scope(value);
}

}  // namespace qorva::proc
