#pragma once
// Windows sources only: a child's command line, quoted so that the C runtime's splitting (and
// CommandLineToArgvW) gives back exactly the texts we meant, spaces and quotes included.
#include <string>
#include <vector>

namespace qorva::windows {

// One argument as it must stand on a command line.
std::wstring quote_argument(const std::wstring& arg);
// The program's path, then each argument, each quoted where it needs it.
std::wstring command_line(const std::wstring& program, const std::vector<std::wstring>& args = {});

}  // namespace qorva::windows
