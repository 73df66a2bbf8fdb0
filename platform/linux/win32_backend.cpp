/*
 * Hands out the one backend of the process and converts UTF-8 to UTF-16 for its calls, throwing on
 * ill-formed text.
 */
#include "platform/linux/win32_backend.h"

#include <system_error>

#include "common/utf8.h"

namespace qorva::win32 {

Backend& system_backend() {
  static LinuxBackend b;
  return b;
}

WideText wide_text(std::string_view utf8) {
  auto text = utf8_to_utf16(utf8);
  if (!text) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            "not UTF-8: " + utf8_drop_ill_formed(utf8));
  }
  return *text;
}

}  // namespace qorva::win32
