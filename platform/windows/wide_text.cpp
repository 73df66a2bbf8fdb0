/*
 * Carries text between UTF-8 and the UTF-16 of Windows calls, and turns the calling thread's last
 * error code into a std::error_code or an exception.
 */
#include "platform/windows/wide_text.h"

#include "common/utf8.h"

namespace qorva::windows {

std::wstring widen(std::string_view utf8) {
  auto text = utf8_to_utf16(utf8);
  if (!text) throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                     "not UTF-8: " + utf8_drop_ill_formed(utf8));
  return std::wstring(text->begin(), text->end());
}

std::string narrow(std::wstring_view utf16) {
  auto text = utf16_to_utf8(std::u16string(utf16.begin(), utf16.end()));
  if (!text) throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                     "not UTF-16");
  return *text;
}

std::error_code last_error() {
  return std::error_code(static_cast<int>(::GetLastError()), std::system_category());
}

void throw_last_error(const std::string& what, const std::string& path) {
  // The code is taken before the message is built, because the allocations of the string work
  // could change the thread's last error.
  const std::error_code code = last_error();
  throw std::system_error(code, path.empty() ? what : what + " " + path);
}

}  // namespace qorva::windows
