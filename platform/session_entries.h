#pragma once
// The two entries QORVA may keep in the user's session: starting at sign-in (in the background)
// and the file manager's "Scan with QORVA". On Linux each is a desktop entry (the autostart
// folder of XDG_CONFIG_HOME; the applications folder of XDG_DATA_HOME, shown only among the
// programs that open a file); on Windows the Run value and the per-user verbs for files and
// folders under HKCU. An entry someone else wrote, or one of another install, is told apart
// and left alone unless the user asks for ours in its place.
#include <string>
#include <vector>

#include "platform/result.h"

namespace qorva {

enum class SessionEntry { start_at_sign_in, scan_with };

enum class EntryState {
  off,      // nothing there
  on,       // ours, starting this install's program as we would
  foreign,  // something else there (another program's, another install's, changed by hand,
            // disabled, unreadable, not a file): shown as off, never removed
};

// Where the entries live. Linux: the folders holding autostart/ and applications/; Windows: the
// key under HKEY_CURRENT_USER that holds Microsoft\Windows\CurrentVersion\Run and Classes
// ("Software" for the user's own). Tests give places of their own.
struct SessionPlaces {
  std::string config_home;
  std::string data_home;
  std::string registry_root;
  // The user's: XDG_CONFIG_HOME and XDG_DATA_HOME when they are absolute paths, else
  // HOME/.config and HOME/.local/share (empty without HOME); "Software" on Windows.
  static SessionPlaces of_user();
};

class SessionEntries {
 public:
  // `program` is the console these entries start (this install's), `icon` the icon they show.
  SessionEntries(std::string program, std::string icon,
                 SessionPlaces places = SessionPlaces::of_user());

  // What stands there now. Never throws: what cannot be read is foreign.
  EntryState state(SessionEntry entry) const;
  // On writes ours in place of whatever stands there (the folders made as needed; on Linux a
  // whole file of the owner alone, renamed into place). Off removes ours and leaves anything
  // else. A failure names the place and the cause; the state is then what state() reads.
  Result<> set(SessionEntry entry, bool on) const;

  // The file or the registry places of an entry, for messages.
  std::vector<std::string> places(SessionEntry entry) const;
  // The command line an entry runs, as it is written there (a desktop entry's Exec value
  // unescaped; the registry command); an error for a program no entry can name.
  Result<std::string> command(SessionEntry entry) const;

 private:
  std::string program_;
  std::string icon_;
  SessionPlaces places_;
};

// The program's path as the first word of an entry's command line, quoted for what reads it: on
// Linux by the Exec rules of desktop entries (in double quotes, with `"`, `` ` ``, `$` and `\`
// escaped inside, and `%` doubled); on Windows as the shell and the C runtime split a line (in
// double quotes, which a Windows path cannot hold). An error (invalid_argument) for a path no
// entry can name: on Linux one that is not UTF-8 text (a desktop entry holds nothing else); on
// Windows one holding a double quote.
Result<std::string> quoted_session_program(const std::string& program);

}  // namespace qorva
