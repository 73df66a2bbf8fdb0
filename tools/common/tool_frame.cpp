#include "tools/common/tool_frame.h"

#include <exception>

#include "common/log.h"
#include "platform/install_paths.h"
#include "platform/standard_streams.h"
#include "platform/win32.h"
#include "profile/settings.h"
#include "tools/common/notifier.h"
#include "tools/common/tool_time.h"

namespace qorva::tools {

bool is_admin() {
  try {
    return IsUserAnAdmin() != 0;
  } catch (...) {
    return false;
  }
}

Elevation elevate(const std::vector<std::string>& args) {
  if (is_admin()) return Elevation::already;
  // Joined without quoting: an argument holding a blank arrives split, which the elevated
  // copy does not mind since it reads no arguments.
  std::string params;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) params.push_back(' ');
    params += args[i];
  }
  const win32::WideText verb = win32::wide_text("runas");
  const win32::WideText file = win32::wide_text(executable_path());
  const win32::WideText parameters = win32::wide_text(params);
  const HINSTANCE started = ShellExecuteW(nullptr, verb.c_str(), file.c_str(), parameters.c_str(),
                                          nullptr, SW_SHOWNORMAL);
  return reinterpret_cast<uintptr_t>(started) > 32 ? Elevation::relaunched : Elevation::refused;
}

bool elevate_privileges(const std::vector<std::string>& args) {
  return elevate(args) == Elevation::already;
}

Language saved_language() {
  return language_of(read_saved_settings(user_settings_folder()).language);
}

namespace {

void report_failure(Language language, const std::string& error, const ToolEntry& entry) {
  const bool shown = show_windows_notification(
      BALLOON_TITLE, user_text(language, UserText::cleaning_error, {error}), icon_path());
  if (!shown && entry.print_error_when_balloon_fails) log_plain("错误: " + error);
}

}  // namespace

int tool_main(int argc, char** argv, const ToolEntry& entry) {
  prepare_standard_streams();
  try {
    std::vector<std::string> args(argv, argv + argc);
    Language language = Language::zh;
    try {
      const Elevation elevation = elevate(args);
      if (elevation != Elevation::relaunched) language = saved_language();
      if (elevation == Elevation::already) {
        entry.run_cleanup(language);
      } else if (elevation == Elevation::refused) {
        show_windows_notification(BALLOON_TITLE, user_text(language, UserText::elevation_failed),
                                  icon_path());
      }
    } catch (const std::exception& e) {
      report_failure(language, e.what(), entry);
    } catch (...) {
      report_failure(language, "未知错误", entry);
    }
  } catch (...) {
    // Reporting itself failed (out of memory): nothing more can be said.
  }
  tool_sleep(entry.final_wait_seconds);
  return 0;
}

}  // namespace qorva::tools
