#include "common/text.h"

#include <algorithm>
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

namespace {

constexpr char HEX[] = "0123456789abcdef";

unsigned char byte_at(std::string_view text, size_t i) {
  return i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
}

// The code point of a three-byte sequence at i that reorders or breaks text (U+200E, U+200F,
// U+2028..U+202E, U+2066..U+2069), or 0.
unsigned invisible_format_at(std::string_view text, size_t i) {
  if (byte_at(text, i) != 0xE2) return 0;
  const unsigned b1 = byte_at(text, i + 1), b2 = byte_at(text, i + 2);
  const unsigned cp = 0x2000 | ((b1 & 0x3F) << 6) | (b2 & 0x3F);
  if (b1 < 0x80 || b1 > 0xBF || b2 < 0x80 || b2 > 0xBF) return 0;
  const bool hidden = cp == 0x200E || cp == 0x200F || (cp >= 0x2028 && cp <= 0x202E) ||
                      (cp >= 0x2066 && cp <= 0x2069);
  return hidden ? cp : 0;
}

void append_u_escape(std::string& out, unsigned cp) {
  out.append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(HEX[(cp >> shift) & 15]);
}

// The length of the well-formed UTF-8 sequence at i, or 0.
size_t utf8_sequence_at(std::string_view text, size_t i) {
  const unsigned b = byte_at(text, i);
  size_t need = 0;
  unsigned lo = 0x80, hi = 0xBF;
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    lo = b == 0xE0 ? 0xA0 : 0x80;
    hi = b == 0xED ? 0x9F : 0xBF;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    lo = b == 0xF0 ? 0x90 : 0x80;
    hi = b == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    const unsigned c = byte_at(text, i + k);
    if (i + k >= text.size() || c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return 0;
  }
  return need + 1;
}

}  // namespace

std::string escape_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (const unsigned cp = invisible_format_at(text, i)) {
      append_u_escape(out, cp);
      i += 2;
      continue;
    }
    if (c == 0xD8 && byte_at(text, i + 1) == 0x9C) {  // U+061C, the Arabic letter mark
      append_u_escape(out, 0x061C);
      ++i;
      continue;
    }
    const bool c1 = c == 0xC2 && i + 1 < text.size() &&
                    static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (c >= 0x20 && c != 0x7F && !c1) {
      out.push_back(static_cast<char>(c));
      continue;
    }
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
        out.append(c1 ? "\\u00" : "\\x").push_back(HEX[code >> 4]);
        out.push_back(HEX[code & 15]);
    }
  }
  return out;
}

std::string shown_text(std::string_view raw) {
  std::string marked;
  marked.reserve(raw.size());
  for (size_t i = 0; i < raw.size();) {
    if (const size_t n = utf8_sequence_at(raw, i)) {
      marked.append(raw.substr(i, n));
      i += n;
      continue;
    }
    const unsigned b1 = byte_at(raw, i + 1), b2 = byte_at(raw, i + 2);
    if (byte_at(raw, i) == 0xED && b1 >= 0xA0 && b1 <= 0xBF && b2 >= 0x80 && b2 <= 0xBF &&
        i + 2 < raw.size()) {
      append_u_escape(marked, 0xD000 | ((b1 & 0x3F) << 6) | (b2 & 0x3F));
      i += 3;
      continue;
    }
    const unsigned b = byte_at(raw, i);
    marked.append("\\x").push_back(HEX[b >> 4]);
    marked.push_back(HEX[b & 15]);
    ++i;
  }
  return escape_control_characters(marked);
}

std::vector<std::string_view> path_parts(std::string_view path, std::string_view separators) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = std::min(path.find_first_of(separators, start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

}  // namespace qorva
