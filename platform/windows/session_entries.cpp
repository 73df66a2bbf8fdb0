// The user's own registry: the Run value starts the console at sign-in, the verbs for every file
// and for folders offer "Scan with QORVA" in Explorer. One is ours only when its command is the
// line this install writes.
#include "platform/session_entries.h"

#include <windows.h>

#include <optional>
#include <system_error>

#include "platform/windows/wide_text.h"

namespace qorva {
namespace {

using windows::narrow;
using windows::widen;

// These paths start with a backslash because they are appended to places_.registry_root, which has
// none at its end: "Software" plus RUN_KEY gives Software\Microsoft\Windows\CurrentVersion\Run
// under HKCU.
constexpr const wchar_t* RUN_KEY = L"\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* RUN_VALUE = L"QORVA";
// state, set and places walk this array, so a key added here is checked, written, removed and
// named along with the others.
constexpr const wchar_t* VERB_KEYS[] = {L"\\Classes\\*\\shell\\QORVA.Scan",
                                        L"\\Classes\\Directory\\shell\\QORVA.Scan"};
constexpr const wchar_t* VERB_LABEL = L"Scan with QORVA";

// Registry calls return their error code directly instead of leaving it for GetLastError, so the
// status is passed in and read as a system error code.
Error failure(LONG status, const std::string& what) {
  return Error::of(std::error_code(static_cast<int>(status), std::system_category()), what);
}

// Owns one registry handle and closes it when the scope ends, so the early returns below need no
// cleanup. Copying is deleted because two owners would close the same handle twice.
class Key {
 public:
  Key() = default;
  ~Key() {
    if (key_) ::RegCloseKey(key_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  // Gives an open or create call the place to store its handle. A handle already held is not
  // closed first, so use it once per Key.
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

// What a value holds: nothing (no key or no value), a text, or anything else.
struct ValueRead {
  enum class Kind { absent, text, other } kind = Kind::absent;
  std::wstring text;
};

// Asks for the type and size first, then fetches the text. A null name reads the key's default
// value, which is where a verb keeps its command line. Failures other than "not found" come back
// as other, so an unreadable value is not mistaken for a free place.
ValueRead read_value(const std::wstring& key_path, const wchar_t* name) {
  Key key;
  LONG status = ::RegOpenKeyExW(HKEY_CURRENT_USER, key_path.c_str(), 0, KEY_QUERY_VALUE, key.out());
  if (status == ERROR_FILE_NOT_FOUND) return {};
  if (status != ERROR_SUCCESS) return {ValueRead::Kind::other, {}};
  DWORD type = 0, size = 0;
  status = ::RegQueryValueExW(key.get(), name, nullptr, &type, nullptr, &size);
  if (status == ERROR_FILE_NOT_FOUND) return {};
  // A command of ours is a plain text of at most a long path's length.
  if (status != ERROR_SUCCESS || type != REG_SZ || size > 70000)
    return {ValueRead::Kind::other, {}};
  // The size is in bytes and may be odd, and the stored text may lack its terminator. The extra
  // character covers both: 11 bytes give 5 + 1 characters, a buffer of 12 bytes.
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  DWORD got = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  status = ::RegQueryValueExW(key.get(), name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()),
                              &got);
  // The value can change between the two queries: one that grew past the buffer fails here, and
  // one that changed type is caught by the second check.
  if (status != ERROR_SUCCESS || type != REG_SZ) return {ValueRead::Kind::other, {}};
  // The byte count now tells what was really read. Terminators must go too, since write_value
  // stores one and the text is later compared with a string that has none.
  text.resize(got / sizeof(wchar_t));
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  return {ValueRead::Kind::text, text};
}

// Any result but "not found" counts as existing, so a key that is there but refuses access is
// still seen as taken.
bool key_exists(const std::wstring& key_path) {
  Key key;
  return ::RegOpenKeyExW(HKEY_CURRENT_USER, key_path.c_str(), 0, KEY_QUERY_VALUE, key.out()) !=
         ERROR_FILE_NOT_FOUND;
}

// Opens the key or creates it with its missing parents, then sets one value; a null name sets the
// default value. The byte count includes the terminator: the 15 characters of VERB_LABEL are
// stored as 32 bytes.
Result<> write_value(const std::wstring& key_path, const wchar_t* name, const std::wstring& text) {
  Key key;
  LONG status = ::RegCreateKeyExW(HKEY_CURRENT_USER, key_path.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                                  nullptr, key.out(), nullptr);
  if (status != ERROR_SUCCESS) return failure(status, "cannot create HKCU\\" + narrow(key_path));
  status = ::RegSetValueExW(key.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                            static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  if (status != ERROR_SUCCESS) return failure(status, "cannot write HKCU\\" + narrow(key_path));
  return {};
}

// Removes the key with its values and subkeys. A key that is already missing counts as success, so
// set can call this without looking first.
Result<> delete_tree(const std::wstring& key_path) {
  const LONG status = ::RegDeleteTreeW(HKEY_CURRENT_USER, key_path.c_str());
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
    return failure(status, "cannot remove HKCU\\" + narrow(key_path));
  }
  return {};
}

}  // namespace

SessionPlaces SessionPlaces::of_user() {
  SessionPlaces places;
  places.registry_root = "Software";
  return places;
}

SessionEntries::SessionEntries(std::string program, std::string icon, SessionPlaces places)
    : program_(std::move(program)), icon_(std::move(icon)), places_(std::move(places)) {}

// The quotes keep a path with spaces in one piece. A quote inside the path would end that piece
// early and turn the rest into arguments, so such a path is refused rather than escaped.
Result<std::string> quoted_session_program(const std::string& program) {
  if (program.find('"') != std::string::npos) {
    return Error::of(std::errc::invalid_argument, "a command line cannot name " + program);
  }
  return "\"" + program + "\"";
}

// Explorer puts the chosen path in place of %1, and the quotes around it keep its spaces. state
// and set compare this text exactly, so after a change to it, entries written earlier count as
// foreign.
Result<std::string> SessionEntries::command(SessionEntry entry) const {
  Result<std::string> program = quoted_session_program(program_);
  if (!program.ok()) return program;
  return *program + (entry == SessionEntry::start_at_sign_in ? " --background" : " --scan \"%1\"");
}

// Names the places for people to read, with the Run value's name in brackets. set uses the first
// one in its error message.
std::vector<std::string> SessionEntries::places(SessionEntry entry) const {
  const std::string root = "HKCU\\" + places_.registry_root;
  if (entry == SessionEntry::start_at_sign_in) return {root + narrow(RUN_KEY) + " [QORVA]"};
  std::vector<std::string> out;
  for (const wchar_t* verb : VERB_KEYS) out.push_back(root + narrow(verb));
  return out;
}

namespace {

// The line an entry of ours holds; empty when no entry can name the program, so that nothing
// there is ours.
std::wstring expected_line(const SessionEntries& entries, SessionEntry entry) {
  const Result<std::string> line = entries.command(entry);
  if (!line.ok()) return {};
  return widen(*line).value_or(std::wstring());
}

}  // namespace

// No value is off, a text equal to the expected line is on, and anything else is foreign. If no
// line can be formed, whatever is found is foreign.
EntryState SessionEntries::state(SessionEntry entry) const {
  const std::wstring expected = expected_line(*this, entry);
  const std::wstring root = widen(places_.registry_root).value_or(std::wstring());
  const auto judge = [&](const ValueRead& read) {
    if (read.kind == ValueRead::Kind::absent) return EntryState::off;
    const bool ours =
        read.kind == ValueRead::Kind::text && !expected.empty() && read.text == expected;
    return ours ? EntryState::on : EntryState::foreign;
  };
  if (entry == SessionEntry::start_at_sign_in) return judge(read_value(root + RUN_KEY, RUN_VALUE));
  // Both verbs ours is on; a verb of another's anywhere is foreign; else (one of ours at most)
  // nothing complete is there.
  bool all_ours = true, any_foreign = false;
  for (const wchar_t* verb : VERB_KEYS) {
    const std::wstring key = root + verb;
    EntryState one = judge(read_value(key + L"\\command", nullptr));
    // A verb key without a command still occupies the name, so it is reported as foreign rather
    // than off.
    if (one == EntryState::off && key_exists(key)) one = EntryState::foreign;
    all_ours = all_ours && one == EntryState::on;
    any_foreign = any_foreign || one == EntryState::foreign;
  }
  // One verb of ours beside a missing one gives off; one of ours beside a foreign one gives
  // foreign.
  if (all_ours) return EntryState::on;
  return any_foreign ? EntryState::foreign : EntryState::off;
}

// Switching on replaces whatever is in the place, while switching off removes an entry only if it
// holds our exact line. A foreign entry is therefore left alone on the way off, and the call still
// succeeds.
Result<> SessionEntries::set(SessionEntry entry, bool on) const {
  Result<std::wstring> root = widen(places_.registry_root);
  if (!root.ok()) return root.error();
  const std::wstring expected = expected_line(*this, entry);
  // Checked before anything is touched, so an existing verb is not deleted when there is no line
  // to put in its place.
  if (on && expected.empty()) {
    // Why no line can be written: the program's own error.
    const Result<std::string> line = command(entry);
    if (!line.ok()) return line.error();
    return Error::of(std::errc::invalid_argument, "a command line cannot name " + program_);
  }
  if (entry == SessionEntry::start_at_sign_in) {
    if (on) return write_value(*root + RUN_KEY, RUN_VALUE, expected);
    if (state(entry) != EntryState::on) return {};
    Key key;
    LONG status =
        ::RegOpenKeyExW(HKEY_CURRENT_USER, (*root + RUN_KEY).c_str(), 0, KEY_SET_VALUE, key.out());
    if (status == ERROR_SUCCESS) status = ::RegDeleteValueW(key.get(), RUN_VALUE);
    // "Not found" means that the value or its key went away after the check above, which is the
    // result that was wanted.
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
      return failure(status, "cannot remove " + places(entry).front());
    }
    return {};
  }
  for (const wchar_t* verb : VERB_KEYS) {
    const std::wstring key = *root + verb;
    // Each verb is judged on its own here rather than through state, so a single verb of ours is
    // removed even when the other is missing or foreign.
    const ValueRead read = read_value(key + L"\\command", nullptr);
    const bool ours =
        read.kind == ValueRead::Kind::text && !expected.empty() && read.text == expected;
    if (!on) {
      if (!ours) continue;
      if (Result<> gone = delete_tree(key); !gone.ok()) return gone;
      continue;
    }
    // Ours in place of whatever was there: no value of another's (Extended, a second command)
    // stays to change what the verb does.
    if (Result<> gone = delete_tree(key); !gone.ok()) return gone;
    if (Result<> label = write_value(key, nullptr, VERB_LABEL); !label.ok()) return label;
    // The icon is optional: an empty or unconvertible path leaves the verb without one instead of
    // failing the call.
    if (const Result<std::wstring> icon = widen(icon_); !icon_.empty() && icon.ok()) {
      if (Result<> shown = write_value(key, L"Icon", *icon); !shown.ok()) return shown;
    }
    // Written last, so the verb matches the expected line only once its label and any icon are in
    // place.
    if (Result<> line = write_value(key + L"\\command", nullptr, expected); !line.ok()) return line;
  }
  return {};
}

}  // namespace qorva
