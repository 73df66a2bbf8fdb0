/*
 * Both widening calls run the same converter and build the same message, differing only in whether
 * ill-formed input comes back as an Error or is thrown, while the failure helpers wrap the calling
 * thread's last Windows error in the same two ways.
 */
#include "platform/windows/wide_text.h"

#include "common/utf8.h"

namespace qorva::windows {

namespace {

std::string ill_formed(std::string_view utf8) {
  return "not UTF-8: " + utf8_drop_ill_formed(utf8);
}

}  // namespace

Result<std::wstring> widen(std::string_view utf8) {
  auto text = wtf8_to_utf16(utf8);
  if (!text) return Error::of(std::errc::invalid_argument, ill_formed(utf8));
  return std::wstring(text->begin(), text->end());
}

std::wstring widen_or_throw(std::string_view utf8) {
  auto text = wtf8_to_utf16(utf8);
  if (!text) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument), ill_formed(utf8));
  }
  return std::wstring(text->begin(), text->end());
}

std::string narrow(std::wstring_view utf16) {
  // wchar_t is 16 bits wide on Windows, so the units are viewed in place; the length is passed
  // along, so no terminator is needed.
  return utf16_to_wtf8(
      std::u16string_view(reinterpret_cast<const char16_t*>(utf16.data()), utf16.size()));
}

std::error_code last_error() {
  return std::error_code(static_cast<int>(::GetLastError()), std::system_category());
}

Error last_failure(const std::string& what, const std::string& path) {
  return Error::of(last_error(), path.empty() ? what : what + " " + path);
}

void throw_last_error(const std::string& what, const std::string& path) {
  // Taken before the message is built, since allocating its text could change the thread's last
  // error.
  const std::error_code code = last_error();
  throw std::system_error(code, path.empty() ? what : what + " " + path);
}

}  // namespace qorva::windows
