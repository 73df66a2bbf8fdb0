#include "platform/windows/wide_text.h"

#include "common/utf8.h"

namespace qorva::windows {

std::wstring widen(std::string_view utf8) {
  auto text = wtf8_to_utf16(utf8);
  if (!text)
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            "not UTF-8: " + utf8_drop_ill_formed(utf8));
  return std::wstring(text->begin(), text->end());
}

std::string narrow(std::wstring_view utf16) {
  return utf16_to_wtf8(
      std::u16string_view(reinterpret_cast<const char16_t*>(utf16.data()), utf16.size()));
}

std::error_code last_error() {
  return std::error_code(static_cast<int>(::GetLastError()), std::system_category());
}

void throw_last_error(const std::string& what, const std::string& path) {
  const std::error_code code = last_error();
  throw std::system_error(code, path.empty() ? what : what + " " + path);
}

}  // namespace qorva::windows
