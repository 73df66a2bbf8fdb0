#include "platform/windows/command_line.h"

namespace qorva::windows {

std::wstring quote_argument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  // Backslashes are literal except before a quote, where each must be doubled.
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

std::wstring command_line(const std::wstring& program, const std::vector<std::wstring>& args) {
  // The program's own word ends at the next quote, with no escapes: always quoting it keeps a
  // path with spaces (or one that begins like an option) whole.
  std::wstring line = L"\"" + program + L"\"";
  for (const auto& arg : args) line += L" " + quote_argument(arg);
  return line;
}

}  // namespace qorva::windows
