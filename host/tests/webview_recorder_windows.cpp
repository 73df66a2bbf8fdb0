// Stands in for msedge.exe in the console's tests: appends each argument it was started with
// to the file named by QORVA_TEST_RECORD, one a line, and after a --user-data-dir= argument a
// line "exists" when that folder was there at the start. Then ends with status 0.
#include <windows.h>
// After windows.h.
#include <shellapi.h>

#include <cstdio>
#include <string>

#include "platform/windows/wide_text.h"

int main() {
  using qorva::windows::narrow;
  wchar_t record[MAX_PATH * 2];
  const DWORD n = ::GetEnvironmentVariableW(L"QORVA_TEST_RECORD", record, MAX_PATH * 2);
  if (n == 0 || n >= MAX_PATH * 2) return 2;
  int count = 0;
  LPWSTR* args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!args) return 2;
  std::string text;
  const std::wstring data_dir = L"--user-data-dir=";
  for (int i = 1; i < count; ++i) {
    const std::wstring arg = args[i];
    text += narrow(arg) + "\n";
    if (arg.rfind(data_dir, 0) == 0) {
      const DWORD attrs = ::GetFileAttributesW(arg.substr(data_dir.size()).c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY))
        text += "exists\n";
    }
  }
  ::LocalFree(args);
  FILE* out = _wfopen(record, L"ab");
  if (!out) return 2;
  std::fwrite(text.data(), 1, text.size(), out);
  std::fclose(out);
  return 0;
}
