#pragma once
// What both windowless tools share: the administrator test, the relaunch under elevation, and
// the entry that runs a cleaner, reports a failure that escapes it, waits and exits 0.
#include <functional>
#include <string>
#include <vector>

#include "common/user_texts.h"

namespace qorva::tools {

// True when IsUserAnAdmin reports administrator rights; false otherwise or when it fails.
bool is_admin();

// When not administrator, asks the shell to start the own executable again with "runas"
// (the arguments, the first included, joined with single spaces): the work of this copy ends,
// relaunched or refused as the shell says (on Linux pkexec is waited for, its consent and the
// elevated copy's run with it). Already administrator: nothing is asked.
enum class Elevation { already, relaunched, refused };
Elevation elevate(const std::vector<std::string>& args);
// True when already administrator (elevate's `already`).
bool elevate_privileges(const std::vector<std::string>& args);

// The language the user saved in the console, read only (nothing is written, not even for a
// broken file); Chinese when none is saved.
Language saved_language();

struct ToolEntry {
  // Constructs the cleaner and runs it, its balloons in the language given.
  std::function<void(Language)> run_cleanup;
  double final_wait_seconds = 1.0;
  // When the error balloon cannot be shown, write "错误: {error}" to standard output.
  bool print_error_when_balloon_fails = false;
};

// The program's whole life: a refused elevation says so in a balloon. Always returns the exit
// status 0.
int tool_main(int argc, char** argv, const ToolEntry& entry);

}  // namespace qorva::tools
