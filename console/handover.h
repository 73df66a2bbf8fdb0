#pragma once
// What a later start of the console asks the running one, as one line: open (or raise) the
// window, run in the background (nothing to show), or take paths to check. The line comes
// through the user's own instance channel, but any program of the user may write there: it is
// read as data only, checked whole, and anything of another shape is refused.
#include <optional>
#include <string>
#include <vector>

namespace qorva {

struct HandOver {
  enum class Ask { present, background, scan };
  Ask ask = Ask::present;
  std::string activation_token;    // of the later start, handed to the desktop; may be empty
  std::vector<std::string> paths;  // scan: absolute paths, as bytes
};

// Caps on what one request may carry; a request past them is refused whole.
inline constexpr size_t HANDOVER_MAX_PATHS = 256;
inline constexpr size_t HANDOVER_MAX_PATH_BYTES = 16 * 1024;
inline constexpr size_t HANDOVER_MAX_TOKEN_BYTES = 1024;

// The request line. Paths travel as the hex of their bytes: a Linux name need not be UTF-8.
std::string handover_request(const HandOver& request);

// The request in `line`, or empty with the reason: not JSON, another shape, an unknown ask,
// too many or too long paths, a path that is not absolute or holds a NUL.
std::optional<HandOver> parse_handover(const std::string& line, std::string* why = nullptr);

// Whether the running console may be asked for this path: absolute on this system, no NUL.
bool is_absolute_path(const std::string& path);

}  // namespace qorva
