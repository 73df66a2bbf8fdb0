// The tests' helper program on Windows, where there is no shell to stand in for: each command
// does one small observable thing (see child_program() in test_support.h).
#include <windows.h>
// After windows.h.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "platform/windows/command_line.h"
#include "platform/windows/wide_text.h"

namespace {

using qorva::windows::widen_or_throw;

// Maps the file's first `bytes` and touches every page, says so on standard output, then
// holds them until it is ended.
int hold(const std::string& file, size_t bytes) {
  qorva::windows::Handle f(::CreateFileW(widen_or_throw(file).c_str(), GENERIC_READ,
                                         FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f) return 1;
  qorva::windows::Handle map(::CreateFileMappingW(f.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
  if (!map) return 1;
  const void* view = ::MapViewOfFile(map.get(), FILE_MAP_READ, 0, 0, bytes);
  if (!view) return 1;
  volatile char sum = 0;
  for (size_t i = 0; i < bytes; i += 4096) sum = sum + static_cast<const char*>(view)[i];
  std::fputs("r", stdout);
  std::fflush(stdout);
  ::Sleep(INFINITE);
  return 0;
}

bool exists(const std::string& path) {
  return ::GetFileAttributesW(widen_or_throw(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Run with no arguments (as the launcher starts a tool): when QORVA_TEST_CHILD_RECORD names a
// folder, writes "<argument count> <own path>" to its "ran", waits there for "release" (ten
// seconds at most), then leaves "done".
int record() {
  const char* folder = std::getenv("QORVA_TEST_CHILD_RECORD");
  if (!folder) return 2;
  const std::string dir = folder;
  wchar_t self[MAX_PATH * 4];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
  int argc = 0;
  if (LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc)) ::LocalFree(argv);
  std::ofstream(dir + "/ran.tmp", std::ios::binary)
      << (argc - 1) << " " << qorva::windows::narrow(std::wstring_view(self, n)) << "\n";
  if (!::MoveFileExW(widen_or_throw(dir + "/ran.tmp").c_str(), widen_or_throw(dir + "/ran").c_str(),
                     MOVEFILE_REPLACE_EXISTING)) {
    return 3;
  }
  for (int i = 0; i < 200 && !exists(dir + "/release"); ++i) ::Sleep(50);
  std::ofstream(dir + "/done") << "";
  return 0;
}

// Prints its own id, then starts each command line read from standard input and prints the
// child's id (0 when it could not start): a Windows parent that a test started, whose subtree
// the test can name. At the end of its input it ends the children it started that still run.
int launch() {
  std::printf("%lu\n", ::GetCurrentProcessId());
  std::fflush(stdout);
  std::vector<qorva::windows::Handle> children;
  for (std::string line; std::getline(std::cin, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::wstring command = widen_or_throw(line);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (command.empty() || !::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0,
                                             nullptr, nullptr, &startup, &started)) {
      std::fprintf(stderr, "cannot start %s: %s\n", line.c_str(),
                   qorva::windows::last_error().message().c_str());
      std::printf("0\n");
    } else {
      ::CloseHandle(started.hThread);
      children.emplace_back(started.hProcess);
      std::printf("%lu\n", started.dwProcessId);
    }
    std::fflush(stdout);
  }
  for (const auto& child : children) {
    if (::WaitForSingleObject(child.get(), 0) == WAIT_TIMEOUT) ::TerminateProcess(child.get(), 1);
  }
  return 0;
}

// An inheritable copy of one of this process's standard handles (none where it has none).
qorva::windows::Handle inheritable_standard(DWORD which) {
  HANDLE own = ::GetStdHandle(which);
  HANDLE copy = nullptr;
  if (own && own != INVALID_HANDLE_VALUE &&
      ::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE,
                        DUPLICATE_SAME_ACCESS)) {
    return qorva::windows::Handle(copy);
  }
  return {};
}

// "run NAME=VALUE... -- PROGRAM ARG...": runs the program with these variables set and this
// process's standard handles, and exits with its code. Under Wine a program started from Linux
// gets the prefix's profile folders whatever Linux says; its children keep what they are given.
// The child is in a job that ends it when this process ends, however that comes; what the child
// starts stays out of the job: under Wine that includes the prefix's services (the desktop, the
// tray), which the tests running beside this one share.
int run(int argc, char** argv) {
  int at = 2;
  for (; at < argc && std::string(argv[at]) != "--"; ++at) {
    const std::string assignment = argv[at];
    const size_t equals = assignment.find('=');
    if (equals == std::string::npos || equals == 0) return 64;
    if (!::SetEnvironmentVariableW(widen_or_throw(assignment.substr(0, equals)).c_str(),
                                   widen_or_throw(assignment.substr(equals + 1)).c_str())) {
      return 65;
    }
  }
  if (++at >= argc) return 64;
  const std::wstring program = widen_or_throw(argv[at]);
  std::vector<std::wstring> args;
  for (int i = at + 1; i < argc; ++i) args.push_back(widen_or_throw(argv[i]));
  std::wstring line = qorva::windows::command_line(program, args);

  qorva::windows::Handle job(::CreateJobObjectW(nullptr, nullptr));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
  if (!job || !::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                         sizeof limits)) {
    return 66;
  }
  const qorva::windows::Handle in = inheritable_standard(STD_INPUT_HANDLE);
  const qorva::windows::Handle out = inheritable_standard(STD_OUTPUT_HANDLE);
  const qorva::windows::Handle err = inheritable_standard(STD_ERROR_HANDLE);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in.get();
  startup.hStdOutput = out.get();
  startup.hStdError = err.get();
  PROCESS_INFORMATION started{};
  std::fflush(nullptr);
  // Suspended until it is in the job, so that nothing it starts escapes it.
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED,
                        nullptr, nullptr, &startup, &started)) {
    std::fprintf(stderr, "cannot start %s: %s\n", argv[at],
                 qorva::windows::last_error().message().c_str());
    return 67;
  }
  const qorva::windows::Handle process(started.hProcess);
  const qorva::windows::Handle thread(started.hThread);
  if (!::AssignProcessToJobObject(job.get(), process.get())) {
    ::TerminateProcess(process.get(), 1);
    return 66;
  }
  ::ResumeThread(thread.get());
  ::WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 1;
  ::GetExitCodeProcess(process.get(), &code);
  return static_cast<int>(code);
}

}  // namespace

int main(int argc, char** argv) {
  // Lines end as on Linux, so tests compare the same texts on both systems.
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
  if (argc < 2) return record();
  const std::string command = argv[1];
  if (command == "exit" && argc == 3) return std::atoi(argv[2]);
  if (command == "sleep" && argc == 3) {
    ::Sleep(static_cast<DWORD>(std::atol(argv[2])));
    return 0;
  }
  if (command == "echo" || command == "warn") {
    std::FILE* to = command == "echo" ? stdout : stderr;
    for (int i = 2; i < argc; ++i) std::fprintf(to, "%s\n", argv[i]);
    return 0;
  }
  if (command == "env") {
    for (int i = 2; i < argc; ++i) {
      const char* value = std::getenv(argv[i]);
      std::printf("%s\n", value ? value : "<unset>");
    }
    return 0;
  }
  if (command == "launch" && argc == 2) return launch();
  if (command == "run") return run(argc, argv);
  if (command == "hold" && argc == 4) return hold(argv[2], std::strtoull(argv[3], nullptr, 10));
  if (command == "desktop" && argc == 2) {
    // Under Wine the desktop's process starts from the first program that asks for the desktop
    // and keeps that program's output open; asked for here, it holds none of a test's.
    ::GetDesktopWindow();
    ::Sleep(INFINITE);
  }
  std::fprintf(stderr, "unknown command: %s\n", command.c_str());
  return 64;
}
