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
using windows::widen_or_throw;

constexpr const wchar_t* RUN_KEY = L"\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* RUN_VALUE = L"QORVA";
constexpr const wchar_t* VERB_KEYS[] = {L"\\Classes\\*\\shell\\QORVA.Scan",
                                        L"\\Classes\\Directory\\shell\\QORVA.Scan"};
constexpr const wchar_t* VERB_LABEL = L"Scan with QORVA";

[[noreturn]] void fail(LONG status, const std::string& what) {
  throw std::system_error(static_cast<int>(status), std::system_category(), what);
}

class Key {
 public:
  Key() = default;
  ~Key() {
    if (key_) ::RegCloseKey(key_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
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
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  DWORD got = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  status = ::RegQueryValueExW(key.get(), name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()),
                              &got);
  if (status != ERROR_SUCCESS || type != REG_SZ) return {ValueRead::Kind::other, {}};
  text.resize(got / sizeof(wchar_t));
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  return {ValueRead::Kind::text, text};
}

bool key_exists(const std::wstring& key_path) {
  Key key;
  return ::RegOpenKeyExW(HKEY_CURRENT_USER, key_path.c_str(), 0, KEY_QUERY_VALUE, key.out()) !=
         ERROR_FILE_NOT_FOUND;
}

void write_value(const std::wstring& key_path, const wchar_t* name, const std::wstring& text) {
  Key key;
  LONG status = ::RegCreateKeyExW(HKEY_CURRENT_USER, key_path.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                                  nullptr, key.out(), nullptr);
  if (status != ERROR_SUCCESS) fail(status, "cannot create HKCU\\" + narrow(key_path));
  status = ::RegSetValueExW(key.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                            static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  if (status != ERROR_SUCCESS) fail(status, "cannot write HKCU\\" + narrow(key_path));
}

void delete_tree(const std::wstring& key_path) {
  const LONG status = ::RegDeleteTreeW(HKEY_CURRENT_USER, key_path.c_str());
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
    fail(status, "cannot remove HKCU\\" + narrow(key_path));
  }
}

}  // namespace

SessionPlaces SessionPlaces::of_user() {
  SessionPlaces places;
  places.registry_root = "Software";
  return places;
}

SessionEntries::SessionEntries(std::string program, std::string icon, SessionPlaces places)
    : program_(std::move(program)), icon_(std::move(icon)), places_(std::move(places)) {}

std::string quoted_session_program(const std::string& program) {
  if (program.find('"') != std::string::npos) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            "a command line cannot name " + program);
  }
  return "\"" + program + "\"";
}

std::string SessionEntries::command(SessionEntry entry) const {
  return quoted_session_program(program_) +
         (entry == SessionEntry::start_at_sign_in ? " --background" : " --scan \"%1\"");
}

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
  try {
    return widen_or_throw(entries.command(entry));
  } catch (const std::system_error&) {
    return {};
  }
}

}  // namespace

EntryState SessionEntries::state(SessionEntry entry) const {
  const std::wstring expected = expected_line(*this, entry);
  const std::wstring root = widen_or_throw(places_.registry_root);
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
    if (one == EntryState::off && key_exists(key)) one = EntryState::foreign;
    all_ours = all_ours && one == EntryState::on;
    any_foreign = any_foreign || one == EntryState::foreign;
  }
  if (all_ours) return EntryState::on;
  return any_foreign ? EntryState::foreign : EntryState::off;
}

void SessionEntries::set(SessionEntry entry, bool on) const {
  const std::wstring root = widen_or_throw(places_.registry_root);
  const std::wstring line = on ? widen_or_throw(command(entry)) : std::wstring();
  if (entry == SessionEntry::start_at_sign_in) {
    if (on) {
      write_value(root + RUN_KEY, RUN_VALUE, line);
    } else if (state(entry) == EntryState::on) {
      Key key;
      LONG status =
          ::RegOpenKeyExW(HKEY_CURRENT_USER, (root + RUN_KEY).c_str(), 0, KEY_SET_VALUE, key.out());
      if (status == ERROR_SUCCESS) status = ::RegDeleteValueW(key.get(), RUN_VALUE);
      if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
        fail(status, "cannot remove " + places(entry).front());
      }
    }
    return;
  }
  for (const wchar_t* verb : VERB_KEYS) {
    const std::wstring key = root + verb;
    const ValueRead read = read_value(key + L"\\command", nullptr);
    const std::wstring expected = expected_line(*this, entry);
    const bool ours =
        read.kind == ValueRead::Kind::text && !expected.empty() && read.text == expected;
    if (!on) {
      if (ours) delete_tree(key);
      continue;
    }
    // Ours in place of whatever was there: no value of another's (Extended, a second command)
    // stays to change what the verb does.
    delete_tree(key);
    write_value(key, nullptr, VERB_LABEL);
    if (!icon_.empty()) write_value(key, L"Icon", widen_or_throw(icon_));
    write_value(key + L"\\command", nullptr, line);
  }
}

}  // namespace qorva
