#pragma once
// The console's command line: `--background` (no window until a later start asks for one) and
// `--scan PATH...` (the paths to the running console, or to this one once it runs). Whatever
// follows `--scan` is a path, leading dashes and all.
#include <optional>
#include <string>
#include <vector>

namespace qorva {

struct ConsoleOptions {
  bool background = false;
  bool scan = false;
  std::vector<std::string> scan_paths;  // absolute, and each a file or a folder when parsed
};

struct ParsedConsoleOptions {
  ConsoleOptions options;
  std::optional<int> exit;  // the start ends at once with this status (a line said why)
};

// Reads the arguments after the program's name. Paths are made absolute against `folder` (the
// caller's working folder; empty: the process's own). A path that is neither a file nor a
// folder is left out with a line; a scan with none left ends the start with status 2. An
// unknown argument is named in a line and passed over.
ParsedConsoleOptions parse_console_options(const std::vector<std::string>& args,
                                           const std::string& folder = {});

}  // namespace qorva
