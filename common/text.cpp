/*
 * Implements the small text helpers: score and boolean formatting, file names from paths, ASCII
 * case handling, splitting on spaces and escaping control characters. They keep no state and work
 * on bytes, so multi-byte UTF-8 characters pass through whole.
 */
#include "common/text.h"

#include <cstdio>

namespace qorva {

std::string format_score(double score) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4f", score);
  return buf;
}

const char* bool_text(bool value) {
  return value ? "True" : "False";
}

std::string file_name_of(std::string_view path) {
  size_t pos = path.find_last_of("\\/");
  // Without a separator the whole text is the name; with a trailing one the name is empty.
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ends_with_ignore_case(std::string_view text, std::string_view suffix) {
  // Must come before the subtraction below, which would wrap around for a longer suffix.
  if (suffix.size() > text.size()) return false;
  return ascii_lower(text.substr(text.size() - suffix.size())) == ascii_lower(suffix);
}

std::vector<std::string_view> split_on_spaces(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t j = i;
    while (j < text.size() && text[j] != ' ') ++j;
    // Trailing spaces leave j equal to i and add no part. The parts are views into the caller's
    // text, which must outlive them.
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string escape_control_characters(std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // In UTF-8 the C1 controls are C2 followed by 80 to 9F; C2 A0, the no-break space, is
    // printable and stays.
    const bool c1 = c == 0xC2 && i + 1 < text.size() &&
                    static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (c >= 0x20 && c != 0x7F && !c1) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    // For a C1 control the increment also consumes its second byte, which equals the code point:
    // C2 9B gives 0x9B.
    const unsigned code = c1 ? static_cast<unsigned char>(text[++i]) : c;
    switch (code) {
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        // The code fits in one byte, so two digits suffice: 0x1B is written as \x1b.
        out.append(c1 ? "\\u00" : "\\x").push_back(HEX[code >> 4]);
        out.push_back(HEX[code & 15]);
    }
  }
  return out;
}

}  // namespace qorva
