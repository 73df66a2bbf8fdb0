// Desktop entries: the autostart folder's starts the console at sign-in, the applications
// folder's offers "Scan with QORVA" among the programs that open a file. Ours carry a key that
// marks them; one is ours only when that key and its Exec line are as this install writes them.
#include "platform/session_entries.h"

#include <cstdlib>
#include <map>
#include <optional>
#include <string_view>
#include <system_error>

#include "common/utf8.h"
#include "platform/file_chunks.h"
#include "platform/file_ops.h"
#include "platform/install_paths.h"

namespace qorva {
namespace {

constexpr std::string_view MARK_KEY = "X-QORVA-Entry";
// An entry is a few hundred bytes; anything far larger is not ours and is not read whole.
constexpr uint64_t MAX_ENTRY_BYTES = 64 * 1024;

struct EntryKind {
  const char* folder;  // below its home
  const char* name;
  const char* mark;
  const char* args;  // after the program, as written (field codes and all)
};

EntryKind kind_of(SessionEntry entry) {
  if (entry == SessionEntry::start_at_sign_in) {
    return {"autostart", "qorva.desktop", "start-at-sign-in", " --background"};
  }
  return {"applications", "qorva-scan-with.desktop", "scan-with", " --scan %F"};
}

std::string entry_file(const SessionPlaces& places, SessionEntry entry) {
  const EntryKind kind = kind_of(entry);
  const std::string& home =
      entry == SessionEntry::start_at_sign_in ? places.config_home : places.data_home;
  if (home.empty()) return {};
  return join_path(join_path(home, kind.folder), kind.name);
}

// A key file's string value: the escapes it reads back (\\, \n, \t, \r; \s at the start).
std::string escaped_value(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string unescaped_value(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    switch (text[++i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        out += '\\';
        out += text[i];
    }
  }
  return out;
}

// The keys of the [Desktop Entry] group, values unescaped; absent when there is no such group.
// A key given twice has its last value, as GLib's reader gives it.
std::optional<std::map<std::string, std::string, std::less<>>> desktop_group(
    std::string_view text) {
  std::map<std::string, std::string, std::less<>> keys;
  bool in_group = false, seen = false;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_group = line == "[Desktop Entry]";
      seen = seen || in_group;
      continue;
    }
    const size_t eq = line.find('=');
    if (!in_group || eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    keys[std::string(key)] = unescaped_value(value);
  }
  if (!seen) return std::nullopt;
  return keys;
}

std::string entry_text(SessionEntry entry, const std::string& program, const std::string& command,
                       const std::string& icon) {
  const EntryKind kind = kind_of(entry);
  std::string text = "[Desktop Entry]\nType=Application\nVersion=1.4\n";
  if (entry == SessionEntry::start_at_sign_in) {
    text +=
        "Name=QORVA Security\n"
        "Name[zh_CN]=QORVA 安全中心\n"
        "Comment=Protection from sign-in, in the background\n";
  } else {
    text +=
        "Name=Scan with QORVA\n"
        "Name[zh_CN]=使用 QORVA 扫描\n"
        // Only among the programs that open a file, never in the menu.
        "NoDisplay=true\n"
        "MimeType=application/octet-stream;application/x-msdownload;"
        "application/x-ms-dos-executable;inode/directory;\n";
  }
  // Once the program is gone (the package removed), the desktop passes the entry over.
  text += "TryExec=" + escaped_value(program) + "\n";
  text += "Exec=" + escaped_value(command) + "\n";
  // The install's own icon file where a desktop entry can name it, else the themed one.
  const bool icon_file = !icon.empty() && icon.front() == '/' && utf8_is_valid(icon);
  text += "Icon=" + (icon_file ? escaped_value(icon) : std::string("qorva")) + "\n";
  text += "Terminal=false\n";
  if (entry == SessionEntry::start_at_sign_in) text += "X-GNOME-Autostart-enabled=true\n";
  text += std::string(MARK_KEY) + "=" + kind.mark + "\n";
  return text;
}

std::optional<std::string> absolute_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value && value[0] == '/') return std::string(value);
  return std::nullopt;
}

}  // namespace

SessionPlaces SessionPlaces::of_user() {
  SessionPlaces places;
  const char* home = std::getenv("HOME");
  const std::string base = home && *home ? home : "";
  if (auto config = absolute_variable("XDG_CONFIG_HOME")) {
    places.config_home = *config;
  } else if (!base.empty()) {
    places.config_home = join_path(base, ".config");
  }
  if (auto data = absolute_variable("XDG_DATA_HOME")) {
    places.data_home = *data;
  } else if (!base.empty()) {
    places.data_home = join_path(join_path(base, ".local"), "share");
  }
  return places;
}

SessionEntries::SessionEntries(std::string program, std::string icon, SessionPlaces places)
    : program_(std::move(program)), icon_(std::move(icon)), places_(std::move(places)) {}

Result<std::string> quoted_session_program(const std::string& program) {
  if (!utf8_is_valid(program)) {
    return Error::of(std::errc::invalid_argument,
                     "a desktop entry cannot name " + program + ": it is not UTF-8 text");
  }
  std::string out = "\"";
  for (const char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

Result<std::string> SessionEntries::command(SessionEntry entry) const {
  Result<std::string> program = quoted_session_program(program_);
  if (!program.ok()) return program;
  return *program + kind_of(entry).args;
}

std::vector<std::string> SessionEntries::places(SessionEntry entry) const {
  return {entry_file(places_, entry)};
}

EntryState SessionEntries::state(SessionEntry entry) const {
  const std::string path = entry_file(places_, entry);
  if (path.empty()) return EntryState::off;
  std::string text;
  // The last name is opened as itself: a link there is not ours, whatever it points to.
  Result<RegularFile> file =
      RegularFile::open(path, OpenOptions{.beneath = parent_folder(path).size()});
  if (!file.ok()) {
    const bool absent = file.error().is(std::errc::no_such_file_or_directory);
    return absent ? EntryState::off : EntryState::foreign;
  }
  if (file->size() > MAX_ENTRY_BYTES) return EntryState::foreign;
  text.resize(file->size());
  size_t got = 0;
  while (got < text.size()) {
    const Result<size_t> n = file->read(text.data() + got, text.size() - got);
    if (!n.ok()) return EntryState::foreign;
    if (*n == 0) break;
    got += *n;
  }
  text.resize(got);
  const auto keys = desktop_group(text);
  if (!keys) return EntryState::foreign;
  const auto value = [&](std::string_view key) -> std::string {
    const auto it = keys->find(key);
    return it == keys->end() ? std::string() : it->second;
  };
  const Result<std::string> expected = command(entry);
  // No entry of ours can name a program that has no command line.
  const bool ours = expected.ok() && value(MARK_KEY) == kind_of(entry).mark &&
                    value("Type") == "Application" && value("Exec") == *expected;
  // An entry the desktop was told to hide or not to start starts nothing.
  const bool disabled =
      value("Hidden") == "true" ||
      (entry == SessionEntry::start_at_sign_in && value("X-GNOME-Autostart-enabled") == "false");
  return ours && !disabled ? EntryState::on : EntryState::foreign;
}

Result<> SessionEntries::set(SessionEntry entry, bool on) const {
  const std::string path = entry_file(places_, entry);
  if (path.empty()) {
    return Error::of(std::errc::no_such_file_or_directory,
                     "no home folder for the desktop entry (HOME is not set)");
  }
  if (!on) {
    if (state(entry) == EntryState::on) return remove_file(path);
    return {};
  }
  const Result<std::string> line = command(entry);
  if (!line.ok()) return line.error();
  Result<> folders = create_folders(parent_folder(path));
  if (!folders.ok()) return folders;
  return write_file_atomic(path, entry_text(entry, program_, *line, icon_), FileAccess::owner_only);
}

}  // namespace qorva
