/*
 * Turns UTF-8 into UTF-16, with an empty string standing for a failed conversion.
 */
#include "platform/standard_streams.h"

#include "common/utf8.h"

namespace qorva {

std::u16string console_units(std::string_view text) {
  return utf8_to_utf16(utf8_drop_ill_formed(text)).value_or(std::u16string());
}

}  // namespace qorva
