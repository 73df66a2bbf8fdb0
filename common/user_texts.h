#pragma once
// The words QORVA's programs show the user outside the page (balloons, chooser titles), in the
// user's language. Log lines and stored reasons are not among them: other programs read those,
// so they keep their one wording.
#include <initializer_list>
#include <string>
#include <string_view>

namespace qorva {

enum class Language { zh, en };

// The saved language setting: "en" is English, anything else the default Chinese.
Language language_of(std::string_view setting);
const char* language_code(Language language);

// A language named by the locale variables, taken in their order of precedence (LANGUAGE,
// LC_ALL, LC_MESSAGES, LANG; an unset or empty one passes): Chinese for a "zh" locale, else
// English. Null pointers are unset variables.
Language language_of_locale(const char* language, const char* lc_all, const char* lc_messages,
                            const char* lang);
// The same, read from this process's environment.
Language locale_language();

enum class UserText {
  threat_blocked,        // {path}: the defense quarantined a threat
  installer_ended,       // the defense ended a Windows Installer process
  no_way_in,             // {file}: no road opened the page; the address is in that file
  choose_scan_folder,    // the folder chooser's title
  choose_file,           // the file chooser's title
  junk_started,          // the junk cleaner's first balloon
  junk_done,             // {size} freed
  junk_nothing,          // nothing to clean
  junk_thumbnail_cache,  // {size}, a line of junk_done on Linux
  junk_trash,            // {size}, likewise
  junk_old_temp,         // {size}, likewise
  memory_started,        // the memory cleaner's first balloon, followed by the usage line
  memory_started_plain,  // the same when the figures cannot be read
  memory_done,           // its last balloon, followed by the freed part and the usage line
  memory_freed,          // {freed}, appended to memory_done
  memory_freed_unknown,  // appended to memory_done when the figures could not be read
  elevation_failed,      // the relaunch as administrator did not happen
  memory_usage,          // {used} {total} {percent}
  cleaning_error,        // {error}: a failure escaped a tool's work
};

// The text in `language`, each "{}" of it replaced by the next of `values`.
std::string user_text(Language language, UserText text,
                      std::initializer_list<std::string_view> values = {});

}  // namespace qorva
