// The tests' helper program on Windows, where there is no shell to stand in for: each command
// does one small observable thing (see child_program() in test_support.h).
#include <windows.h>
// After windows.h.
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/windows/wide_text.h"

namespace {

using qorva::windows::widen;

// Maps the file's first `bytes` and touches every page, says so on standard output, then
// holds them until it is ended.
int hold(const std::string& file, size_t bytes) {
  qorva::windows::Handle f(::CreateFileW(widen(file).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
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
  return ::GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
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
  std::ofstream(dir + "/ran.tmp", std::ios::binary) << (argc - 1) << " "
                                  << qorva::windows::narrow(std::wstring_view(self, n)) << "\n";
  if (!::MoveFileExW(widen(dir + "/ran.tmp").c_str(), widen(dir + "/ran").c_str(),
                     MOVEFILE_REPLACE_EXISTING)) {
    return 3;
  }
  for (int i = 0; i < 200 && !exists(dir + "/release"); ++i) ::Sleep(50);
  std::ofstream(dir + "/done") << "";
  return 0;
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
  if (command == "hold" && argc == 4) return hold(argv[2], std::strtoull(argv[3], nullptr, 10));
  std::fprintf(stderr, "unknown command: %s\n", command.c_str());
  return 64;
}
