#pragma once
// Installed paths and the user's folders. On Linux the install folder is the folder of the
// running executable, unless QORVA_INSTALL_ROOT names another.
#include <string>
#include <string_view>
#include <vector>

namespace qorva {

std::string executable_path();
std::string install_root();
// Joins with the platform's separator; an empty base gives the bare name (a relative path).
std::string join_path(std::string_view base, std::string_view name);

// USERPROFILE as given (even empty); when unset, HOME on Linux ("C:\Users" on Windows).
std::string profile_folder();

// Installed files (each computed once, on first use).
const std::string& HTML_PATH();
const std::string& ICON_PATH();
const std::string& MODEL_PATH();
const std::string& CONFIG_PATH();
const std::string& VIRUS_DB_PATH();
const std::string& WHITE_DB_PATH();
const std::string& JUNK_CLEANER_PATH();
const std::string& MEMORY_CLEANER_PATH();
// The profile folder joined with "QORVA_Quarantine".
const std::string& QUARANTINE_PATH();

// The same paths under an explicit install root (tests and tools use these).
struct InstallPaths {
  std::string root, html, icon, model, config, virus_db, white_db, junk_cleaner, memory_cleaner;
  std::string console, scanner;  // QORVA and qorva-scan
  static InstallPaths under(std::string_view root);
  // The install's own programs: the console, the scanner and the two tools.
  std::vector<std::string> programs() const {
    return {console, scanner, junk_cleaner, memory_cleaner};
  }
};

}  // namespace qorva
