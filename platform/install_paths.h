#pragma once
// Installed paths and the user's folders. On Linux the install folder is the folder of the
// running executable, unless QORVA_INSTALL_ROOT names another.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva {

std::string executable_path();
std::string install_root();
// Joins with the platform's separator; an empty base gives the bare name (a relative path).
std::string join_path(std::string_view base, std::string_view name);
// The last component of a path: after its last separator (a slash; on Windows a backslash too,
// elsewhere a backslash is a character of a name like any other).
std::string file_name_of(std::string_view path);
// The operating system's own program folders, which the active defense leaves alone: on Linux
// /usr/, /bin/, /sbin/ and the lib folders, at the start of the path as the kernel gives it, but
// not /usr/local/ (what an administrator installed by hand). On Windows none beyond the system
// folders the defense names itself.
bool in_operating_system_folders(std::string_view path);
// The system's own folder when SystemRoot says nothing: "C:\Windows"; none on Linux.
std::optional<std::string> default_system_root();

// USERPROFILE as given (even empty); when unset, HOME on Linux ("C:\Users" on Windows).
std::string profile_folder();

// The folder of the user's own settings and records: on Linux "qorva" in XDG_CONFIG_HOME when
// that is an absolute path, else in "$HOME/.config"; on Windows "QORVA" in APPDATA when set,
// else in the roaming application-data known folder. Nothing is made. Empty when there is no
// such folder (no HOME, no known folder).
std::string user_settings_folder();
// The folder of the user's own data (the histories): on Linux "qorva" in XDG_DATA_HOME when that
// is an absolute path, else in "$HOME/.local/share"; on Windows "QORVA" in LOCALAPPDATA when
// set, else in the local application-data known folder. Nothing is made; empty when there is
// no such folder.
std::string user_data_folder();

// The content folders updated content goes to, each holding versioned Engine folders and the
// pointer to the current one; nothing is made. The machine's, written by a privileged updater:
// QORVA_MACHINE_CONTENT when set, else "/var/lib/qorva/content" on Linux, "QORVA\Content" in
// ProgramData on Windows. The user's, for a user without those rights: "qorva/content" in the
// user's data folder (XDG_DATA_HOME, else "$HOME/.local/share"), on Windows "QORVA\Content" in
// the local application-data folder; empty when there is none.
std::string machine_content_folder();
std::string user_content_folder();

// The engine files of one Engine folder (the install's, or a version of updated content).
struct EngineFiles {
  std::string folder, virus_db, white_db, model, config;
  static EngineFiles under(std::string_view engine_folder);
};

// Installed files (each computed once, on first use).
const std::string& html_path();
const std::string& icon_path();
const std::string& model_path();
const std::string& config_path();
const std::string& virus_db_path();
const std::string& white_db_path();
const std::string& junk_cleaner_path();
const std::string& memory_cleaner_path();
// The profile folder joined with "QORVA_Quarantine".
const std::string& quarantine_path();

// The same paths under an explicit install root (tests and tools use these).
struct InstallPaths {
  std::string root, html, icon, model, config, virus_db, white_db, junk_cleaner, memory_cleaner;
  std::string engine;            // the shipped Engine folder
  std::string updater;           // qorva-update
  std::string console, scanner;  // QORVA and qorva-scan
  static InstallPaths under(std::string_view root);
  // The install's own programs: the console, the scanner and the two tools.
  std::vector<std::string> programs() const {
    return {console, scanner, junk_cleaner, memory_cleaner};
  }
};

}  // namespace qorva
