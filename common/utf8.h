#pragma once
// UTF-8 decoding that drops each maximal ill-formed subpart (no replacement character),
// and the UTF-8 <-> UTF-16 conversions that texts for Windows calls need.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qorva {

// Streaming decoder: state carries across chunks, so a sequence cut by a chunk edge decodes
// exactly as if the input were whole.
class Utf8Decoder {
 public:
  // Feeds bytes; calls emit(uint32_t code_point) for every well-formed character.
  template <typename Emit>
  void feed(const uint8_t* p, size_t n, Emit&& emit);
  // Ends the input: a sequence still open is ill-formed and dropped.
  void finish() {
    need_ = 0;
    lo_ = 0x80;
    hi_ = 0xBF;
  }
  // True when no multi-byte sequence is open.
  bool idle() const { return need_ == 0; }

 private:
  uint32_t cp_ = 0;
  int need_ = 0;
  uint8_t lo_ = 0x80, hi_ = 0xBF;
};

// Appends the UTF-8 form of a scalar value (no surrogate, at most U+10FFFF).
void append_utf8(std::string& out, uint32_t cp);

// The text with every ill-formed subpart removed.
std::string utf8_drop_ill_formed(std::string_view text);
bool utf8_is_valid(std::string_view text);

// Absent when the input is not well-formed.
std::optional<std::u16string> utf8_to_utf16(std::string_view text);
std::optional<std::string> utf16_to_utf8(std::u16string_view text);

// Windows names are any sequence of UTF-16 units, unpaired surrogates included. Their 8-bit
// form is WTF-8: UTF-8 in which an unpaired surrogate is the three bytes its code point would
// take (ED A0..BF 80..BF). Every UTF-16 text has exactly one such form and back, so a name
// survives the trip; a surrogate pair written as two such sequences is refused (absent).
std::string utf16_to_wtf8(std::u16string_view text);
std::optional<std::u16string> wtf8_to_utf16(std::string_view text);

template <typename Emit>
void Utf8Decoder::feed(const uint8_t* p, size_t n, Emit&& emit) {
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = p[i];
    if (need_ > 0) {
      if (b >= lo_ && b <= hi_) {
        cp_ = (cp_ << 6) | (b & 0x3F);
        lo_ = 0x80;
        hi_ = 0xBF;
        if (--need_ == 0) emit(cp_);
        continue;
      }
      // The open sequence is a maximal ill-formed subpart: drop it and take b afresh.
      need_ = 0;
      lo_ = 0x80;
      hi_ = 0xBF;
    }
    if (b < 0x80) {
      emit(static_cast<uint32_t>(b));
    } else if (b >= 0xC2 && b <= 0xDF) {
      cp_ = b & 0x1F;
      need_ = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      cp_ = b & 0x0F;
      need_ = 2;
      lo_ = (b == 0xE0) ? 0xA0 : 0x80;
      hi_ = (b == 0xED) ? 0x9F : 0xBF;
    } else if (b >= 0xF0 && b <= 0xF4) {
      cp_ = b & 0x07;
      need_ = 3;
      lo_ = (b == 0xF0) ? 0x90 : 0x80;
      hi_ = (b == 0xF4) ? 0x8F : 0xBF;
    }
    // 0x80..0xC1 and 0xF5..0xFF can begin nothing: each is dropped alone.
  }
}

}  // namespace qorva
