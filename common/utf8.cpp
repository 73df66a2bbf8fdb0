/*
 * Turns code points into UTF-8 and converts whole texts between UTF-8, UTF-16 and WTF-8. The
 * readers of plain UTF-8 run Utf8Decoder over the text, and append_utf8 writes the bytes for the
 * functions that produce UTF-8. The plain UTF-16 conversions give back nothing at the first
 * ill-formed unit or byte, while the WTF-8 pair carries lone surrogates through.
 */
#include "common/utf8.h"

namespace qorva {

// cp isn't checked: a surrogate would come out as three ill-formed bytes. U+20AC takes the third
// branch and gives E2 82 AC.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string utf8_drop_ill_formed(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  Utf8Decoder d;
  d.feed(reinterpret_cast<const uint8_t*>(text.data()), text.size(),
         [&](uint32_t cp) { append_utf8(out, cp); });
  d.finish();
  return out;
}

bool utf8_is_valid(std::string_view text) {
  // The decoder drops bad bytes silently, so validity is found by counting the bytes its
  // characters account for: 61 FF 62 yields 2 of 3 and fails.
  size_t decoded_bytes = 0;
  Utf8Decoder d;
  d.feed(reinterpret_cast<const uint8_t*>(text.data()), text.size(), [&](uint32_t cp) {
    decoded_bytes += cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
  });
  return d.idle() && decoded_bytes == text.size();
}

std::optional<std::u16string> utf8_to_utf16(std::string_view text) {
  if (!utf8_is_valid(text)) return std::nullopt;
  std::u16string out;
  out.reserve(text.size());
  Utf8Decoder d;
  d.feed(reinterpret_cast<const uint8_t*>(text.data()), text.size(), [&](uint32_t cp) {
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600: its top ten bits make D83D, its low ten DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  });
  return out;
}

std::optional<std::string> utf16_to_utf8(std::u16string_view text) {
  std::string out;
  // One unit takes at most three bytes; a pair takes four for its two units.
  out.reserve(text.size() * 3);
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= text.size()) return std::nullopt;
      uint32_t lo = text[i + 1];
      if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
      c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return std::nullopt;
    }
    append_utf8(out, c);
  }
  return out;
}

std::string utf16_to_wtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size() * 3);
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    }
    // A joined pair is above 0xFFFF by now, so what matches here is a lone surrogate.
    if (c >= 0xD800 && c <= 0xDFFF) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      continue;
    }
    append_utf8(out, c);
  }
  return out;
}

std::optional<std::u16string> wtf8_to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  size_t start = 0;
  bool after_high = false;  // the last unit written is a lone high surrogate
  // The extra pass at i == text.size() flushes the last run.
  for (size_t i = 0; i <= text.size(); ++i) {
    const bool surrogate =
        i + 2 < text.size() && static_cast<uint8_t>(text[i]) == 0xED &&
        static_cast<uint8_t>(text[i + 1]) >= 0xA0 && static_cast<uint8_t>(text[i + 1]) <= 0xBF &&
        static_cast<uint8_t>(text[i + 2]) >= 0x80 && static_cast<uint8_t>(text[i + 2]) <= 0xBF;
    if (i < text.size() && !surrogate) continue;
    // The well-formed run before this surrogate (or the end).
    if (i > start) {
      auto run = utf8_to_utf16(text.substr(start, i - start));
      if (!run) return std::nullopt;
      out += *run;
      // Text now stands between the surrogates, so a low one that follows can't complete a pair.
      after_high = false;
    }
    if (i == text.size()) break;
    // ED A0 80 gives 0xD000 | 0x800 | 0, which is D800.
    const auto unit =
        static_cast<char16_t>(0xD000 | ((static_cast<uint8_t>(text[i + 1]) & 0x3F) << 6) |
                              (static_cast<uint8_t>(text[i + 2]) & 0x3F));
    if (after_high && unit >= 0xDC00) return std::nullopt;  // a pair has its four-byte form
    out.push_back(unit);
    after_high = unit < 0xDC00;
    // Two here and one from the loop step over the three bytes.
    i += 2;
    start = i + 1;
  }
  return out;
}

}  // namespace qorva
