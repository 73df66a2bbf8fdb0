/*
 * Supplies the Windows side of the test helpers, on Win32 calls and, for deep folder chains, on
 * opens relative to a folder handle. Children that take over standard streams go through one
 * starter that wants three inheritable handles, so its callers open or duplicate those first and
 * own the process handle afterwards. Nothing here can drop privileges: those helpers refuse or
 * fail. Where Wine treats links differently, Linux commands do the work and their effect is then
 * polled for, since the exit code of such a command is not looked at.
 */
#include <windows.h>
// After windows.h.
#include <gtest/gtest.h>
#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <stdexcept>
#include <utility>

#include "common/fs_path.h"
#include "platform/windows/command_line.h"
#include "platform/windows/nt_files.h"
#include "platform/windows/wide_text.h"
#include "testing/test_support.h"

namespace qorva::testing {

namespace fs = std::filesystem;
using windows::Handle;
using windows::narrow;
using windows::widen_or_throw;

namespace {

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

// Removes one entry; a folder's content first, a link as itself.
void remove_wide(const std::wstring& path) {
  const DWORD attrs = ::GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return;
  // Windows refuses to delete a read-only entry, so the attribute goes first.
  if (attrs & FILE_ATTRIBUTE_READONLY) {
    ::SetFileAttributesW(path.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
  }
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    ::DeleteFileW(path.c_str());
    return;
  }
  // A folder link is a reparse point too. It is not entered, so its target keeps its content, and
  // RemoveDirectoryW below removes just the link.
  if (!(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    WIN32_FIND_DATAW found;
    HANDLE find = ::FindFirstFileW((path + L"\\*").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring name = found.cFileName;
        // Skipping "." and ".." keeps the recursion from going round in the same folder or
        // climbing out of it.
        if (name != L"." && name != L"..") remove_wide(path + L"\\" + name);
      } while (::FindNextFileW(find, &found));
      ::FindClose(find);
    }
  }
  ::RemoveDirectoryW(path.c_str());
}

// The system's value, which tells an empty variable from an unset one.
std::optional<std::string> system_variable(const std::string& name) {
  const std::wstring wide = widen_or_throw(name);
  // 64 characters is only a first try; the loop grows the buffer when the value is longer.
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n =
        ::GetEnvironmentVariableW(wide.c_str(), value.data(), static_cast<DWORD>(value.size()));
    // Zero means either an empty value or an error. The last error was cleared before the call
    // because a successful call need not reset it.
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // On success n leaves out the terminator and is below the size; otherwise it is the size
    // needed with the terminator. A value of 100 characters first gives 101, and after the resize
    // gives 100, which is below 101.
    if (n < value.size()) return narrow(std::wstring_view(value.data(), n));
    value.resize(n);
  }
}

// An empty string makes _putenv_s remove the variable from the C runtime's copy, so getenv finds
// nothing for an empty value as for an unset one. The system call keeps the two apart, which is
// why system_variable asks the system.
void put_variable(const std::string& name, const std::optional<std::string>& value) {
  // The C runtime's copy first: it may pass its change on to the system, which then gets ours.
  ::_putenv_s(name.c_str(), value ? value->c_str() : "");
  ::SetEnvironmentVariableW(widen_or_throw(name).c_str(),
                            value ? widen_or_throw(*value).c_str() : nullptr);
}

// Variable names ignore case on Windows, so "Path" and "PATH" have to match here.
bool same_name(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](wchar_t x, wchar_t y) { return std::towupper(x) == std::towupper(y); });
}

// Searching from index 1 skips a leading '=': "PATH=x" gives "PATH" and "=C:=C:\dir" gives "=C:".
// An entry without a further '=' is returned whole, as find then gives npos.
std::wstring_view variable_name(std::wstring_view entry) {
  // Entries such as "=C:=C:\dir" begin with their '='.
  return entry.substr(0, entry.find(L'=', 1));
}

// This process's environment with the run's changes, as CreateProcessW takes it.
std::wstring environment_block(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::wstring> entries;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    // The block is a row of terminated strings closed by an empty one, so each step goes past one
    // string and its terminator.
    for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1) entries.emplace_back(p);
    ::FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : changes) {
    const std::wstring wide = widen_or_throw(name);
    // The old entry goes first in both cases: a change without a value is then complete, and one
    // with a value cannot leave a second entry that differs only in case.
    std::erase_if(entries,
                  [&](const std::wstring& e) { return same_name(variable_name(e), wide); });
    if (value) entries.push_back(wide + L"=" + widen_or_throw(*value));
  }
  // The system keeps its block sorted by name, whatever the case.
  std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [](wchar_t x, wchar_t y) { return std::towupper(x) < std::towupper(y); });
  });
  std::wstring out;
  for (const auto& e : entries) out += e + L'\0';
  // The extra terminator closes the block: two entries become "A=1\0B=2\0\0".
  out += L'\0';
  return out;
}

// Handles are not inherited by default; TRUE makes one created with this structure inheritable, as
// the handle list of start_child requires.
SECURITY_ATTRIBUTES inheritable() {
  return {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
}

// Writing always starts from an empty file, reading needs an existing one. All three sharing modes
// are allowed, so a test can read, rewrite or delete the file while a child still holds it.
Handle open_for_child(const std::string& path, bool write) {
  SECURITY_ATTRIBUTES sa = inheritable();
  return Handle(::CreateFileW(widen_or_throw(path).c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                              write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr));
}

// An inheritable copy of one of this process's standard handles, or the null device.
Handle standard_for_child(DWORD which) {
  HANDLE own = ::GetStdHandle(which);
  HANDLE copy = nullptr;
  // A copy is made because the original may not be inheritable, and because the returned Handle
  // closes what it holds: the process's own standard stream has to stay open.
  if (own && own != INVALID_HANDLE_VALUE &&
      ::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE,
                        DUPLICATE_SAME_ACCESS)) {
    return Handle(copy);
  }
  // Standard input is opened for reading, the two outputs for writing.
  return open_for_child("NUL", which != STD_INPUT_HANDLE);
}

// Starts a child with exactly these three handles to inherit, so that children started at the
// same time by other threads never hold each other's files or pipes open.
bool start_child(const std::wstring& program, const std::vector<std::wstring>& args,
                 const std::wstring* env, HANDLE in, HANDLE out, HANDLE err,
                 PROCESS_INFORMATION* pi) {
  // The attribute list keeps a pointer to this array and not a copy, so it must live until the
  // list is deleted below.
  HANDLE inherit[] = {in, out, err};
  // The first call is meant to fail: it only reports how much storage the list needs.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size)) return false;
  const bool listed = ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                                  inherit, sizeof inherit, nullptr, nullptr);
  STARTUPINFOEXW si{};
  // The size is that of the extended structure; it and EXTENDED_STARTUPINFO_PRESENT tell the
  // system that an attribute list follows.
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = attrs;
  // CreateProcessW may write into the command line, so it gets a buffer of its own that can be
  // changed.
  std::wstring line = windows::command_line(program, args);
  // The child may share this process's output; flushing first keeps earlier text ahead of the
  // child's.
  std::fflush(nullptr);
  // No console at all (its handles are the ones given): a new console's host under Wine is
  // started from the test and keeps the test's output open after the child has ended.
  const bool started =
      listed &&
      ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                       EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | DETACHED_PROCESS,
                       env ? const_cast<wchar_t*>(env->c_str()) : nullptr, nullptr, &si.StartupInfo,
                       pi);
  ::DeleteProcThreadAttributeList(attrs);
  // On success pi holds a process and a thread handle, and the caller has to close both.
  return started;
}

}  // namespace

TempFolder::TempFolder(const std::string& prefix, const std::string& base) {
  std::string root = base;
  if (root.empty()) {
    std::error_code ec;
    root = fs::temp_directory_path(ec).string();
    if (ec) throw std::runtime_error("no temporary folder: " + ec.message());
  }
  while (!root.empty() && is_separator(root.back())) root.pop_back();
  // The counter is shared by all threads, so two folders made within the same clock tick still get
  // different tags.
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    const unsigned tag = (::GetCurrentProcessId() << 12) ^
                         static_cast<unsigned>(::GetTickCount64()) ^ (counter++ * 2654435761u);
    char name[16];
    // Eight hex digits and the terminator fit easily into the 16 characters.
    std::snprintf(name, sizeof name, "%08x", tag);
    const std::string candidate = root + "\\" + prefix + "-" + name;
    if (::CreateDirectoryW(widen_or_throw(candidate).c_str(), nullptr)) {
      path_ = candidate;
      return;
    }
    // Only a name already taken is worth another try; a missing root or denied access would fail a
    // hundred times alike.
    if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  throw std::runtime_error("cannot make a temporary folder under " + root);
}

TempFolder::~TempFolder() {
  remove_tree(path_text(path_));
}

bool exists(const std::string& path) {
  return ::GetFileAttributesW(widen_or_throw(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::vector<std::string> list_folder(const std::string& path) {
  // A folder that cannot be searched gives an empty list, as an empty folder does.
  std::vector<std::string> names;
  WIN32_FIND_DATAW found;
  HANDLE find = ::FindFirstFileW((widen_or_throw(path) + L"\\*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(narrow(name));
  } while (::FindNextFileW(find, &found));
  ::FindClose(find);
  std::sort(names.begin(), names.end());
  return names;
}

void make_folders(const std::string& path) {
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    // For "C:\a\b" this tries "C:", "C:\a" and "C:\a\b". Failures are ignored, since the upper
    // ones normally exist; a caller who must know checks the last folder.
    if (pos == path.size() || is_separator(path[pos])) {
      ::CreateDirectoryW(widen_or_throw(path.substr(0, pos)).c_str(), nullptr);
    }
  }
}

void remove_tree(const std::string& path) {
  if (path.empty()) return;
  std::wstring wide = widen_or_throw(path);
  // remove_wide joins names with a backslash, so the path is brought to that form and loses its
  // trailing separators first.
  std::replace(wide.begin(), wide.end(), L'/', L'\\');
  while (wide.size() > 1 && wide.back() == L'\\') wide.pop_back();
  remove_wide(wide);
}

void ScopedEnv::set(const char* name, const std::optional<std::string>& value) {
  // The old value is read before the change and only for the first change of a name, so the
  // destructor goes back to the state before this object.
  if (!saved_.count(name)) saved_[name] = system_variable(name);
  put_variable(name, value);
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) put_variable(name, value);
}

bool can_drop_privileges() {
  return false;
}

std::string cannot_drop_reason() {
  return "Windows has no unprivileged user to drop to";
}

bool drop_to_nobody() {
  return false;
}

void give_to_nobody(const std::string& path) {
  // Throws instead of doing nothing, so that a test that forgot to ask can_drop_privileges cannot
  // go on with a file of the wrong owner.
  throw std::runtime_error("give " + path + " to nobody: " + cannot_drop_reason());
}

void run_unprivileged(const std::function<void()>&) {
  // Body is not run at all, and the calling test is marked as failed rather than passing
  // unnoticed.
  ADD_FAILURE() << "no unprivileged child: " << cannot_drop_reason();
}

bool _result_as_nobody(const std::function<void(void*)>&, void*, size_t) {
  return false;
}

std::string child_program() {
  std::wstring self(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (n == 0) return {};
    // When the buffer is too small the name is cut and n equals the buffer's size, so only a
    // smaller n is a whole name. The buffer then doubles, from 260 to 520 and so on.
    if (n < self.size()) {
      self.resize(n);
      break;
    }
    self.resize(self.size() * 2);
  }
  return (fs::path(self).parent_path() / L"qorva-test-child.exe").string();
}

SleepingProgram sleeping_program() {
  return {child_program(), ".exe", {"sleep", "30000"}};
}

ProgramResult run_program(const ProgramRun& run, std::chrono::milliseconds timeout) {
  // There is no user to drop to, so the run is refused rather than made with full rights.
  if (run.as_nobody) return {};
  Handle in = open_for_child("NUL", false);
  Handle out = run.out_file.empty() ? standard_for_child(STD_OUTPUT_HANDLE)
                                    : open_for_child(run.out_file, true);
  Handle err = run.err_file.empty() ? standard_for_child(STD_ERROR_HANDLE)
                                    : open_for_child(run.err_file, true);
  // Without all three streams nothing is started, so a bad output path shows as a run that did not
  // happen.
  if (!in || !out || !err) return {};
  std::vector<std::wstring> args;
  for (const auto& a : run.args) args.push_back(widen_or_throw(a));
  const std::wstring env = environment_block(run.env);
  PROCESS_INFORMATION pi{};
  if (!start_child(widen_or_throw(run.program), args, &env, in.get(), out.get(), err.get(), &pi))
    return {};
  Handle process(pi.hProcess), thread(pi.hThread);
  // After a timeout the child is ended and waited for, because termination is only requested by
  // the call; its files are released once the process is gone.
  if (::WaitForSingleObject(process.get(), static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
    ::TerminateProcess(process.get(), 1);  // our own child only
    ::WaitForSingleObject(process.get(), INFINITE);
    return {};
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) return {};
  // An exception (an NTSTATUS error code) ends a process as a signal would.
  if (code >= 0xC0000000u) return {true, -1};
  return {true, static_cast<int>(code)};
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::string& working_folder) {
  if (!working_folder.empty()) return;  // Windows' own folder limit: name the program whole
  Handle in = open_for_child("NUL", false);
  Handle out = standard_for_child(STD_OUTPUT_HANDLE);
  Handle err = standard_for_child(STD_ERROR_HANDLE);
  if (!in || !out || !err) return;
  std::vector<std::wstring> wide;
  for (const auto& a : args) wide.push_back(widen_or_throw(a));
  PROCESS_INFORMATION pi{};
  // A null environment lets the child take over this process's current one, with any changes a
  // ScopedEnv has made.
  if (!start_child(widen_or_throw(program), wide, nullptr, in.get(), out.get(), err.get(), &pi))
    return;
  ::CloseHandle(pi.hThread);
  // The handle stays open for the life of the object: it is what wait and the destructor use, and
  // while it is open Windows does not give the process id to another process.
  process_ = pi.hProcess;
  pid_ = static_cast<ProcessId>(pi.dwProcessId);
}

// Tries a Windows link first and, if none shows up, lets Linux's ln make it under Wine. With
// shown_as_link a link that looks like a plain file is removed again and reported as not made, so
// a test that needs to see the link can tell.
bool make_link(const std::string& target, const std::string& link, bool folder,
               bool shown_as_link) {
  const std::wstring wide_link = widen_or_throw(link);
  ::CreateSymbolicLinkW(
      wide_link.c_str(), widen_or_throw(target).c_str(),
      (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  // Wine may show a Linux link to a file as that file: there it is made when it shows at all.
  auto made = [&] {
    const DWORD attrs = ::GetFileAttributesW(wide_link.c_str());
    // For a folder the entry must show as a link, while for a file it is enough that the name
    // shows.
    return attrs != INVALID_FILE_ATTRIBUTES && (!folder || (attrs & FILE_ATTRIBUTE_REPARSE_POINT));
  };
  if (made()) return true;
  const std::string unix_target = wine_unix_path(target);
  const std::string unix_link = wine_unix_path(link);
  // On real Windows there are no Linux paths, so a refused link ends here.
  if (unix_target.empty() || unix_link.empty()) return false;
  if (!run_unix_command("/bin/ln -s \"" + unix_target + "\" \"" + unix_link + "\"")) return false;
  // run_unix_command tells only that the command was started, so the link itself is looked for.
  if (!eventually(made, std::chrono::seconds(5))) return false;
  // Wine shows a Linux link to a file as the file itself: no link a test could tell apart.
  const DWORD attrs = ::GetFileAttributesW(wide_link.c_str());
  if (shown_as_link && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    remove_link(link);
    return false;
  }
  return true;
}

void remove_link(const std::string& link) {
  if (!under_wine()) {
    // Windows deletes a link as itself.
    const std::wstring wide = widen_or_throw(link);
    // DeleteFileW refuses a link to a folder; RemoveDirectoryW takes that one and leaves the
    // target alone.
    if (!::DeleteFileW(wide.c_str())) ::RemoveDirectoryW(wide.c_str());
    return;
  }
  // Wine deletes what a Linux link points to, not the link: Linux's rm takes the link.
  const std::string unix_link = wine_unix_path(link);
  if (unix_link.empty() || !run_unix_command("/bin/rm -f \"" + unix_link + "\"")) return;
  // Gone once its name no longer shows what it pointed to.
  eventually(
      [&] { return ::GetFileAttributesW(widen_or_throw(link).c_str()) == INVALID_FILE_ATTRIBUTES; },
      std::chrono::seconds(5));
}

// True means that the command could be started, not that it succeeded: the wait ends after ten
// seconds at the latest and the exit code is not read. Callers check for the effect they wanted.
bool run_unix_command(const std::string& command_line) {
  std::wstring command = widen_or_throw(command_line);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi)) {
    return false;
  }
  ::WaitForSingleObject(pi.hProcess, 10000);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return true;
}

namespace {

// One set of rights serves every use of a folder handle here: listing it, opening and creating
// entries below it, and marking it for deletion.
constexpr ACCESS_MASK FOLDER_ACCESS = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_ADD_FILE |
                                      FILE_ADD_SUBDIRECTORY | DELETE | windows::LOOK;

// The folder at `level` of a chain of "d" below `base`, each opened from the one above (no path
// of it is ever looked up whole); empty when one is missing.
Handle open_level(const std::string& base, size_t level) {
  Handle at = windows::open_path(base, FOLDER_ACCESS);
  for (size_t i = 0; i < level && at; ++i) {
    Handle child;
    windows::open_relative(at.get(), L"d", FOLDER_ACCESS, FILE_DIRECTORY_FILE, child);
    // A level that could not be opened leaves at empty, which ends the loop.
    at = std::move(child);
  }
  return at;
}

// Deletes one entry of an open folder (a folder of files too): marked for deletion on its own
// handle, gone when that closes.
void delete_below(HANDLE folder, const std::wstring& name) {
  // Opened without following, so that a link is deleted and not what it points to.
  Handle h;
  if (!NT_SUCCESS(windows::open_relative(folder, name, FOLDER_ACCESS, windows::NO_FOLLOW, h)))
    return;
  const auto attributes = windows::attributes_of(h.get());
  if (attributes && (*attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    if (const auto inside = windows::list_wide(h.get())) {
      for (const auto& e : *inside) delete_below(h.get(), e.name);
    }
  }
  // A folder can be marked only when it is empty. The recursive calls above have closed their
  // handles by now, so its entries are already gone.
  FILE_DISPOSITION_INFO gone{TRUE};
  ::SetFileInformationByHandle(h.get(), FileDispositionInfo, &gone, sizeof gone);
}

}  // namespace

DeepTree::DeepTree(const std::string& base, size_t depth) : base_(base), depth_(depth) {
  Handle at = windows::open_path(base, FOLDER_ACCESS);
  for (size_t level = 1; level <= depth && at; ++level) {
    Handle child;
    // FILE_CREATE fails when "d" already exists, so made_ is set only for a chain made wholly by
    // this object.
    if (!NT_SUCCESS(windows::open_relative(at.get(), L"d", FOLDER_ACCESS, FILE_DIRECTORY_FILE,
                                           child, FILE_CREATE))) {
      return;
    }
    at = std::move(child);
  }
  made_ = static_cast<bool>(at);
}

DeepTree::~DeepTree() {
  // Every level open at once (a chain of a few thousand handles), then emptied deepest first.
  std::vector<Handle> chain;
  chain.push_back(windows::open_path(base_, FOLDER_ACCESS));
  // Entry 0 is the base and entry k is level k, so a full chain has depth_ + 1 handles. A chain
  // that was only partly made stops at its last level and is still cleaned up.
  while (chain.size() <= depth_ && chain.back()) {
    Handle child;
    if (!NT_SUCCESS(windows::open_relative(chain.back().get(), L"d", FOLDER_ACCESS,
                                           FILE_DIRECTORY_FILE, child))) {
      break;
    }
    chain.push_back(std::move(child));
  }
  // The last handle can be empty only if the base itself could not be opened; the chain is then
  // empty and the loop below does nothing.
  if (!chain.back()) chain.pop_back();
  // The test comes before the decrement: four handles give levels 3, 2 and 1. Level 0, the base,
  // is not emptied.
  for (size_t level = chain.size(); level-- > 1;) {
    if (const auto inside = windows::list_wide(chain[level].get())) {
      for (const auto& e : *inside) delete_below(chain[level].get(), e.name);
    }
    // A folder marked for deletion stays until its last handle closes, so this one has to go
    // first; otherwise the level above would not be empty when its turn comes.
    chain[level].reset();
    delete_below(chain[level - 1].get(), L"d");
  }
}

std::string DeepTree::path(size_t level) const {
  std::string path = base_;
  // Only the base can hold forward slashes: "C:/t" at level 2 gives "C:\t\d\d".
  std::replace(path.begin(), path.end(), '/', '\\');
  path.reserve(path.size() + 2 * level);
  for (size_t i = 0; i < level; ++i) path += "\\d";
  return path;
}

// Returns the file's path with backslashes throughout, or an empty string on failure. The last
// argument has no effect, as Windows has no executable bit in a file's mode.
std::string DeepTree::write(size_t level, const std::string& name, const std::string& bytes, bool) {
  Handle at = open_level(base_, level);
  std::string relative = name;
  std::replace(relative.begin(), relative.end(), '/', '\\');
  const size_t slash = relative.find('\\');
  if (slash != std::string::npos && at) {
    Handle folder;
    const std::wstring wide = widen_or_throw(relative.substr(0, slash));
    // FILE_OPEN_IF opens the folder or creates it, so several files can be written into the same
    // one.
    if (!NT_SUCCESS(windows::open_relative(at.get(), wide, FOLDER_ACCESS, FILE_DIRECTORY_FILE,
                                           folder, FILE_OPEN_IF))) {
      return {};
    }
    at = std::move(folder);
  }
  if (!at) return {};
  Handle file;
  const std::wstring leaf =
      widen_or_throw(slash == std::string::npos ? relative : relative.substr(slash + 1));
  // An existing file is emptied and written anew.
  if (!NT_SUCCESS(windows::open_relative(at.get(), leaf, GENERIC_WRITE, FILE_NON_DIRECTORY_FILE,
                                         file, FILE_OVERWRITE_IF))) {
    return {};
  }
  DWORD written = 0;
  if (!::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
      written != bytes.size()) {
    return {};
  }
  return path(level) + "\\" + relative;
}

ChildProcess::~ChildProcess() {
  if (!process_) return;
  // A child whose end has been seen needs no termination, but its handle is closed in either case.
  if (!status_) {
    ::TerminateProcess(process_, 1);  // our own child only
    ::WaitForSingleObject(process_, INFINITE);
  }
  ::CloseHandle(process_);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  if (!process_ || status_) return status_;
  DWORD code = 0;
  // A wait that runs out leaves status_ empty, so a later call can wait again.
  if (::WaitForSingleObject(process_, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0 &&
      ::GetExitCodeProcess(process_, &code)) {
    // The code is passed on as it is, unlike in run_program: 0xC0000005 becomes -1073741819, not
    // -1.
    status_ = static_cast<int>(code);
  }
  return status_;
}

ResidentChild::ResidentChild(const std::string& file, size_t bytes) {
  SECURITY_ATTRIBUTES sa = inheritable();
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, &sa, 0)) return;
  // Both ends were created inheritable; the read end loses that in the next step, as only the
  // write end is meant for the child.
  Handle ready(read_end), child_out(write_end);
  ::SetHandleInformation(ready.get(), HANDLE_FLAG_INHERIT, 0);
  Handle in = open_for_child("NUL", false);
  Handle err = standard_for_child(STD_ERROR_HANDLE);
  if (!in || !err) return;
  PROCESS_INFORMATION pi{};
  // The write end serves as the child's standard output, so the first byte the child prints is the
  // sign the read below waits for.
  if (!start_child(widen_or_throw(child_program()),
                   {L"hold", widen_or_throw(file), std::to_wstring(bytes)}, nullptr, in.get(),
                   child_out.get(), err.get(), &pi)) {
    return;
  }
  ::CloseHandle(pi.hThread);
  process_ = pi.hProcess;
  pid_ = static_cast<ProcessId>(pi.dwProcessId);
  // Our copy of the write end goes, so a child that could not map ends the read.
  child_out.reset();
  char c = 0;
  DWORD got = 0;
  // If the child ends without printing, the pipe has no writer left and the read fails instead of
  // blocking.
  if (!::ReadFile(ready.get(), &c, 1, &got, nullptr) || got != 1) {
    ::TerminateProcess(process_, 1);
    ::WaitForSingleObject(process_, INFINITE);
    ::CloseHandle(process_);
    // Cleared so that the destructor does not close the handle a second time.
    process_ = nullptr;
    pid_ = -1;
  }
}

ResidentChild::~ResidentChild() {
  if (!process_) return;
  ::TerminateProcess(process_, 1);  // our own child only
  ::WaitForSingleObject(process_, INFINITE);
  ::CloseHandle(process_);
}

// Gives the whole working set, code and private memory included, whereas the Linux version counts
// file pages alone. Tests should compare a change in the value rather than the value itself.
long resident_kb(ProcessId pid) {
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE,
                               static_cast<DWORD>(pid)));
  if (!process) return -1;
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!::GetProcessMemoryInfo(process.get(), &counters, sizeof counters)) return -1;
  // The system counts in bytes: 10485760 gives 10240.
  return static_cast<long>(counters.WorkingSetSize / 1024);
}

bool under_wine() {
  // Wine alone exports its version from ntdll.
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

std::string wine_unix_path(const std::string& path) {
  using Call = char*(__cdecl*)(const wchar_t*);
  const auto call = reinterpret_cast<Call>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  // Only Wine's kernel32 exports this function, so on real Windows the result is empty, which
  // make_link takes as having no Linux way.
  if (!call) return {};
  char* unix_path = call(windows::widen_or_throw(path).c_str());
  if (!unix_path) return {};
  // The text is copied first, because the buffer comes from the process heap and is freed here.
  std::string out = unix_path;
  ::HeapFree(::GetProcessHeap(), 0, unix_path);
  return out;
}

}  // namespace qorva::testing
