// The session entries in places of the test's own (folders it made; on Windows a key of its own
// under HKCU of the run's Wine prefix): what stands there decides the state, off removes ours
// alone, on writes ours over anything, and the command lines survive the readers' own parsing.
#include "platform/session_entries.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/file_ops.h"
#include "platform/install_paths.h"
#include "testing/test_support.h"

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "platform/windows/wide_text.h"
#else
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qorva {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

const SessionEntry BOTH[] = {SessionEntry::start_at_sign_in, SessionEntry::scan_with};

std::string name_of(SessionEntry entry) {
  return entry == SessionEntry::start_at_sign_in ? "start at sign-in" : "scan with";
}

#ifdef _WIN32

// A key of the test's own under HKCU stands in for "Software"; removed with all below it.
class Places {
 public:
  explicit Places(const TempFolder&) {
    static int serial = 0;
    root_ = "Software\\QORVA-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
            std::to_string(++serial);
  }
  ~Places() { ::RegDeleteTreeW(HKEY_CURRENT_USER, windows::widen_or_throw(root_).c_str()); }
  SessionPlaces places() const {
    return {.config_home = {}, .data_home = {}, .registry_root = root_};
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

std::wstring key_of(const Places& places, const std::string& below) {
  return windows::widen_or_throw(places.root() + below);
}
const char* RUN = "\\Microsoft\\Windows\\CurrentVersion\\Run";
const char* VERBS[] = {"\\Classes\\*\\shell\\QORVA.Scan",
                       "\\Classes\\Directory\\shell\\QORVA.Scan"};

void put(const std::wstring& key_path, const wchar_t* name, DWORD type, const std::wstring& text) {
  HKEY key = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, key_path.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                              nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ::RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  ::RegCloseKey(key);
}

// The text of a value, or "<absent>" / "<not text>".
std::string value_of(const std::wstring& key_path, const wchar_t* name) {
  DWORD type = 0, size = 0;
  LONG status =
      ::RegGetValueW(HKEY_CURRENT_USER, key_path.c_str(), name, RRF_RT_ANY, &type, nullptr, &size);
  if (status == ERROR_FILE_NOT_FOUND) return "<absent>";
  if (status != ERROR_SUCCESS || type != REG_SZ) return "<not text>";
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  status = ::RegGetValueW(HKEY_CURRENT_USER, key_path.c_str(), name, RRF_RT_REG_SZ, nullptr,
                          text.data(), &size);
  if (status != ERROR_SUCCESS) return "<not text>";
  text.resize(::wcslen(text.c_str()));
  return windows::narrow(text);
}

// Everything an entry's places hold, to see that a step changed nothing.
std::string snapshot(const Places& places, SessionEntry entry) {
  if (entry == SessionEntry::start_at_sign_in) return value_of(key_of(places, RUN), L"QORVA");
  std::string out;
  for (const char* verb : VERBS) {
    out += value_of(key_of(places, verb), nullptr) + "|" +
           value_of(key_of(places, std::string(verb) + "\\command"), nullptr) + ";";
  }
  return out;
}

// What only this system can have stand there; false when it has no such thing.
bool plant_system(const std::string& what, const Places& places, SessionEntry entry,
                  const SessionEntries& ours) {
  const bool sign_in = entry == SessionEntry::start_at_sign_in;
  if (what == "foreign") {
    if (sign_in) {
      put(key_of(places, RUN), L"QORVA", REG_SZ, L"\"C:\\Other\\updater.exe\" /quiet");
    } else {
      for (const char* verb : VERBS)
        put(key_of(places, std::string(verb) + "\\command"), nullptr, REG_SZ, L"notepad \"%1\"");
    }
    return true;
  }
  if (what == "malformed") {
    // Our very line, but as a value of another type, which the shell would read otherwise.
    const std::wstring line = windows::widen_or_throw(*ours.command(entry));
    if (sign_in) {
      put(key_of(places, RUN), L"QORVA", REG_EXPAND_SZ, line);
    } else {
      for (const char* verb : VERBS) put(key_of(places, verb), nullptr, REG_SZ, L"Scan with QORVA");
    }
    return true;
  }
  return false;  // no links or folders stand in for a value
}

// The command split as the shell and the C runtime split a line.
std::vector<std::string> split_command(const std::string& line) {
  int count = 0;
  wchar_t** words = ::CommandLineToArgvW(windows::widen_or_throw(line).c_str(), &count);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(windows::narrow(words[i]));
  ::LocalFree(words);
  return out;
}

#else

class Places {
 public:
  explicit Places(const TempFolder& tmp) : tmp_(tmp) {}
  SessionPlaces places() const {
    return {.config_home = tmp_ / "config", .data_home = tmp_ / "data", .registry_root = {}};
  }

 private:
  const TempFolder& tmp_;
};

std::string file_of(const Places& places, SessionEntry entry) {
  return SessionEntries("", "", places.places()).places(entry).front();
}

std::string snapshot(const Places& places, SessionEntry entry) {
  const std::string path = file_of(places, entry);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "<absent>";
  if (S_ISLNK(st.st_mode)) return "<link to " + fs::read_symlink(path).string() + ">";
  if (S_ISDIR(st.st_mode)) return "<folder>";
  return testing::read_file(path);
}

bool plant_system(const std::string& what, const Places& places, SessionEntry entry,
                  const SessionEntries& ours) {
  const std::string path = file_of(places, entry);
  const bool sign_in = entry == SessionEntry::start_at_sign_in;
  if (what == "foreign") {
    testing::write_file(path, "[Desktop Entry]\nType=Application\nName=Updater\nExec=updater %F\n");
  } else if (what == "malformed") {
    testing::write_file(path, std::string("\xff\x00 not an entry\n", 16));
  } else if (what == "disabled") {
    // Ours, switched off by the desktop's own settings.
    EXPECT_TRUE(ours.set(entry, true).ok());
    testing::write_file(path,
                        testing::read_file(path) +
                            (sign_in ? "X-GNOME-Autostart-enabled=false\n" : "Hidden=true\n"));
  } else if (what == "link") {
    // A link to a file holding our very entry: still not a file of ours.
    EXPECT_TRUE(ours.set(entry, true).ok());
    const std::string target = path + ".target";
    fs::rename(path, target);
    fs::create_symlink(target, path);
  } else if (what == "folder") {
    testing::make_folders(path + "/inside");
  } else {
    return false;
  }
  return true;
}

#endif

// Plants what stands there before the step; false when this system has no such thing.
bool plant(const std::string& what, const Places& places, SessionEntry entry,
           const SessionEntries& ours, const SessionEntries& other) {
  if (what == "absent") return true;
  if (what == "ours" || what == "other install") {
    EXPECT_TRUE((what == "ours" ? ours : other).set(entry, true).ok());
    return true;
  }
  return plant_system(what, places, entry, ours);
}

// State, then off, then on, from each thing that may stand there.
TEST(SessionEntries, WhatStandsThereDecidesAndOnlyOursIsEverRemoved) {
  struct Case {
    std::string what;
    EntryState before;
    bool on_writes;  // switching on puts ours there
  };
  const std::vector<Case> cases = {
      {"absent", EntryState::off, true},
      {"ours", EntryState::on, true},
      {"foreign", EntryState::foreign, true},
      {"other install", EntryState::foreign, true},
      {"malformed", EntryState::foreign, true},
      {"disabled", EntryState::foreign, true},
      {"link", EntryState::foreign, true},
      // Nothing of another's is removed to make room: the folder stays, the switch stays off.
      {"folder", EntryState::foreign, false},
  };
  for (const SessionEntry entry : BOTH) {
    for (const Case& c : cases) {
      SCOPED_TRACE(name_of(entry) + ", " + c.what);
      TempFolder tmp("session");
      const Places places(tmp);
      const std::string program = join_path(tmp.path().string(), "QORVA");
      const SessionEntries ours(program, join_path(tmp.path().string(), "talvoLOGO.ico"),
                                places.places());
      const SessionEntries other(join_path(tmp.path().string(), "elsewhere/QORVA"), "",
                                 places.places());
      if (!plant(c.what, places, entry, ours, other)) continue;  // no such thing here
      EXPECT_EQ(ours.state(entry), c.before);

      const std::string planted = snapshot(places, entry);
      EXPECT_TRUE(ours.set(entry, false).ok());
      if (c.before == EntryState::on) {
        EXPECT_EQ(snapshot(places, entry), snapshot(Places(tmp), entry));
        EXPECT_EQ(ours.state(entry), EntryState::off);
      } else {
        EXPECT_EQ(snapshot(places, entry), planted) << "off changed what was not ours";
        EXPECT_EQ(ours.state(entry), c.before);
      }
      if (c.before == EntryState::on) plant(c.what, places, entry, ours, other);

      EXPECT_EQ(ours.set(entry, true).ok(), c.on_writes);
      EXPECT_EQ(ours.state(entry), c.on_writes ? EntryState::on : c.before);
      if (!c.on_writes) {
        EXPECT_EQ(snapshot(places, entry), planted);
      } else {
        // Another install sees ours as not its own.
        EXPECT_EQ(other.state(entry), EntryState::foreign);
      }
#ifndef _WIN32
      if (c.on_writes) {
        const std::string path = file_of(places, entry);
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        // Only the entry stands in its folder (no temporary left), and a link's target stayed.
        std::vector<std::string> expected = {fs::path(path).filename().string()};
        if (c.what == "link") {
          expected.push_back(expected.front() + ".target");
          EXPECT_EQ(ours.state(entry), EntryState::on);
        }
        EXPECT_EQ(testing::list_folder(parent_folder(path)), expected);
      }
#endif
    }
  }
}

#ifndef _WIN32

// Each entry as the desktop reads it (GLib's own desktop-entry reader and launcher), from an
// install whose path holds every character the Exec rules reserve but "%" (GLib looks for the
// program before it undoes the doubled "%%", so no desktop of GLib's could start such a path).
TEST(SessionEntries, TheDesktopsOwnLauncherRunsTheProgramWithTheArguments) {
  TempFolder tmp("session");
  testing::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + tmp.file("no-bus"));
  const std::string folder = tmp.file("my apps \"$`\\x'; ~&|*?#()<> 安全");
  testing::make_folders(folder);
  const std::string program = folder + "/QORVA";
  const std::string record = tmp.file("args");
  testing::write_file(program, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                                   record + ".part\" && mv \"" + record + ".part\" \"" + record +
                                   "\"\n");
  ::chmod(program.c_str(), 0700);
  const Places places(tmp);
  const SessionEntries ours(program, folder + "/talvoLOGO.ico", places.places());
  const std::string scanned = tmp.file("a file with spaces $HOME %f.exe");
  testing::write_file(scanned, "x");

  struct Case {
    SessionEntry entry;
    std::vector<std::string> files;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {SessionEntry::start_at_sign_in, {}, "--background\n"},
      {SessionEntry::scan_with, {scanned, folder}, "--scan\n" + scanned + "\n" + folder + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(name_of(c.entry));
    ASSERT_TRUE(ours.set(c.entry, true).ok());
    const std::string file = ours.places(c.entry).front();
    // The desktop's own checker of the format, where it is installed.
    if (fs::exists("/usr/bin/desktop-file-validate")) {
      const testing::ProgramRun check{.program = "/usr/bin/desktop-file-validate",
                                      .args = {file},
                                      .env = {},
                                      .as_nobody = false,
                                      .out_file = tmp.file("validate.txt"),
                                      .err_file = {}};
      const testing::ProgramResult result = testing::run_program(check);
      EXPECT_TRUE(result.exited && result.status == 0)
          << testing::read_file(tmp.file("validate.txt"));
    }
    GDesktopAppInfo* app = g_desktop_app_info_new_from_filename(file.c_str());
    ASSERT_NE(app, nullptr) << testing::read_file(file);
    GList* files = nullptr;
    for (const std::string& f : c.files)
      files = g_list_append(files, g_file_new_for_path(f.c_str()));
    GError* error = nullptr;
    fs::remove(record);
    EXPECT_TRUE(g_app_info_launch(G_APP_INFO(app), files, nullptr, &error))
        << (error ? error->message : "");
    if (error) g_error_free(error);
    g_list_free_full(files, g_object_unref);
    if (c.entry == SessionEntry::scan_with) {
      EXPECT_TRUE(g_app_info_supports_files(G_APP_INFO(app)));
      EXPECT_FALSE(g_app_info_should_show(G_APP_INFO(app)));  // not in the menu
      const char* const* types = g_app_info_get_supported_types(G_APP_INFO(app));
      std::vector<std::string> got;
      for (; types && *types; ++types) got.emplace_back(*types);
      EXPECT_EQ(got,
                (std::vector<std::string>{"application/octet-stream", "application/x-msdownload",
                                          "application/x-ms-dos-executable", "inode/directory"}));
    }
    g_object_unref(app);
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(record); }));
    EXPECT_EQ(testing::read_file(record), c.expected);
  }
}

// A desktop entry holds UTF-8 text alone: a path of other bytes cannot be named there, so
// switching on fails and nothing is written.
TEST(SessionEntries, AProgramWhosePathIsNotUtf8IsRefusedAndNothingWritten) {
  TempFolder tmp("session");
  const Places places(tmp);
  const SessionEntries ours(tmp.file("odd\xff\xfe/QORVA"), "", places.places());
  for (const SessionEntry entry : BOTH) {
    const Result<> refused = ours.set(entry, true);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().is(std::errc::invalid_argument)) << refused.error().message();
    EXPECT_EQ(ours.state(entry), EntryState::off);
    EXPECT_FALSE(testing::exists(ours.places(entry).front()));
  }
}

TEST(SessionEntries, TheUsersPlacesFollowXdgAndHome) {
  TempFolder tmp("session");
  testing::ScopedEnv env("HOME", tmp.path().string());
  env.set("XDG_CONFIG_HOME", tmp.file("cfg"));
  env.set("XDG_DATA_HOME", "relative/is/ignored");
  SessionEntries entries("/opt/q/QORVA", "");
  EXPECT_EQ(entries.places(SessionEntry::start_at_sign_in).front(),
            tmp.file("cfg") + "/autostart/qorva.desktop");
  EXPECT_EQ(entries.places(SessionEntry::scan_with).front(),
            tmp.path().string() + "/.local/share/applications/qorva-scan-with.desktop");
  env.set("HOME", std::nullopt);
  env.set("XDG_CONFIG_HOME", std::nullopt);
  const SessionEntries homeless("/opt/q/QORVA", "");
  EXPECT_EQ(homeless.state(SessionEntry::start_at_sign_in), EntryState::off);
  EXPECT_FALSE(homeless.set(SessionEntry::start_at_sign_in, true).ok());
}

#else

// The registry's lines, read back with the registry calls and split as the shell splits them,
// from an install whose path holds spaces, Chinese and a character past the BMP.
TEST(SessionEntries, TheRegistryLinesSplitBackIntoTheProgramAndItsArguments) {
  TempFolder tmp("session");
  const Places places(tmp);
  const std::string program = join_path(tmp.file("my apps 安全 \xF0\x9F\x98\x80"), "QORVA.exe");
  const SessionEntries ours(program, "C:\\Program Files\\talvo\\talvoLOGO.ico", places.places());
  ASSERT_TRUE(ours.set(SessionEntry::start_at_sign_in, true).ok());
  ASSERT_TRUE(ours.set(SessionEntry::scan_with, true).ok());
  const std::string run = value_of(key_of(places, RUN), L"QORVA");
  EXPECT_EQ(split_command(run), (std::vector<std::string>{program, "--background"}));
  const std::string scanned = "C:\\some folder\\a file.exe";
  for (const char* verb : VERBS) {
    SCOPED_TRACE(verb);
    EXPECT_EQ(value_of(key_of(places, verb), nullptr), "Scan with QORVA");
    EXPECT_EQ(value_of(key_of(places, verb), L"Icon"), "C:\\Program Files\\talvo\\talvoLOGO.ico");
    std::string line = value_of(key_of(places, std::string(verb) + "\\command"), nullptr);
    line.replace(line.find("%1"), 2, scanned);  // what the shell puts in its place
    EXPECT_EQ(split_command(line), (std::vector<std::string>{program, "--scan", scanned}));
  }
  const Result<> refused = SessionEntries("C:\\a\"b\\QORVA.exe", "", places.places())
                               .set(SessionEntry::start_at_sign_in, true);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is(std::errc::invalid_argument));
}

TEST(SessionEntries, TheUsersPlacesAreTheRunValueAndTheVerbsOfHkcuSoftware) {
  const SessionEntries entries("C:\\Program Files\\talvo\\QORVA.exe", "");
  EXPECT_EQ(
      entries.places(SessionEntry::start_at_sign_in),
      std::vector<std::string>{"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run [QORVA]"});
  EXPECT_EQ(entries.places(SessionEntry::scan_with),
            (std::vector<std::string>{"HKCU\\Software\\Classes\\*\\shell\\QORVA.Scan",
                                      "HKCU\\Software\\Classes\\Directory\\shell\\QORVA.Scan"}));
  EXPECT_EQ(*entries.command(SessionEntry::start_at_sign_in),
            "\"C:\\Program Files\\talvo\\QORVA.exe\" --background");
  EXPECT_EQ(*entries.command(SessionEntry::scan_with),
            "\"C:\\Program Files\\talvo\\QORVA.exe\" --scan \"%1\"");
}

#endif

}  // namespace
}  // namespace qorva
