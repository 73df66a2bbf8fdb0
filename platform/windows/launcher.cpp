// Starting a tool on Windows: CreateProcessW on the full path, quoted as the program's own word
// of its command line, so no shell and no search ever pick another program.
#include "platform/launcher.h"

#include <windows.h>

#include "platform/windows/command_line.h"
#include "platform/windows/wide_text.h"

namespace qorva {

namespace {

bool is_full_path(const std::string& path) {
  // "C:\..." or "C:/..."; a drive-relative "C:x", a rooted "\x" and a bare name are not.
  const bool drive = path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
  const bool share = path.size() >= 2 && path[0] == '\\' && path[1] == '\\';
  return drive || share;
}

}  // namespace

bool launch_program(const std::string& path, std::string* error) {
  if (!is_full_path(path)) {
    if (error) *error = "not a full path: " + path;
    return false;
  }
  const Result<std::wstring> wide = windows::widen(path);
  if (!wide.ok()) {
    if (error) *error = wide.error().message();
    return false;
  }
  {
    const std::wstring& program = *wide;
    std::wstring line = windows::command_line(program);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                          nullptr, &si, &pi)) {
      if (error) *error = windows::last_error().message();
      return false;
    }
    // Nobody waits for the tool: its handles go at once.
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return true;
  }
}

}  // namespace qorva
