/*
 * Turns texts from /proc into numbers and names without reading a file itself. Text that is not of
 * the expected form gives an absent result, and image_name falls back to the comm it was given.
 */
#include "platform/linux/proc_parse.h"

#include <charconv>
#include <vector>

namespace qorva::proc {

namespace {

// The whole text must be the number: "12a" fails because from_chars stops at the "a", and a value
// too large for T fails as well.
template <typename T>
bool parse_number(std::string_view text, T& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::optional<Stat> parse_stat(std::string_view text) {
  // "pid (comm) state ppid ...": the comm may itself hold ") ", so the last ")" ends it.
  auto open = text.find('(');
  auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  Stat s;
  std::string_view head = text.substr(0, open);
  while (!head.empty() && head.back() == ' ') head.remove_suffix(1);
  if (!parse_number(head, s.pid)) return std::nullopt;
  s.comm = std::string(text.substr(open + 1, close - open - 1));

  std::vector<std::string_view> fields;  // fields[0] is field 3 (state)
  std::string_view rest = text.substr(close + 1);
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\n')) ++i;
    size_t start = i;
    while (i < rest.size() && rest[i] != ' ' && rest[i] != '\n') ++i;
    if (i > start) fields.push_back(rest.substr(start, i - start));
  }
  // state(3) ppid(4) pgrp session tty tpgid flags(9) ... starttime(22)
  if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
  s.state = fields[0][0];
  // The index is the field number minus 3: ppid 4 is fields[1], flags 9 is fields[6] and starttime
  // 22 is fields[19], hence the minimum of 20.
  if (!parse_number(fields[1], s.ppid) || !parse_number(fields[6], s.flags) ||
      !parse_number(fields[19], s.start_time)) {
    return std::nullopt;
  }
  return s;
}

std::optional<int> parse_pid(std::string_view name) {
  // from_chars would accept "-5" and "007"; the check on the first character keeps both out.
  if (name.empty() || name[0] < '1' || name[0] > '9') return std::nullopt;
  int pid = 0;
  if (!parse_number(name, pid)) return std::nullopt;
  return pid;
}

std::string image_name(std::string_view comm, std::string_view exe_path) {
  if (comm.size() < COMM_MAX || exe_path.empty()) return std::string(comm);
  auto slash = exe_path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? exe_path : exe_path.substr(slash + 1);
  // With the comm "a-long-program-", 15 bytes, and /usr/bin/a-long-program-name, the result is
  // "a-long-program-name". A script's link names its interpreter, which normally does not begin
  // with the comm, so the comm stays.
  if (base.size() > comm.size() && base.substr(0, comm.size()) == comm) return std::string(base);
  return std::string(comm);
}

}  // namespace qorva::proc
