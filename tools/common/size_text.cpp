/*
 * Turns sizes and other numbers into text with whole-number arithmetic, so that rounding rests on
 * the exact binary value. A double is split into a mantissa and a power of two, scaled by a power
 * of ten, rounded and written digit by digit; the size text picks a unit and passes the quotient
 * through the same path.
 */
#include "tools/common/size_text.h"

#include <cmath>
#include <cstdio>

namespace qorva::tools {

std::string fixed_decimal(double value, int decimals) {
  if (decimals < 0) decimals = 0;
  if (decimals > 3) decimals = 3;
  if (!std::isfinite(value)) return value != value ? "nan" : (value < 0 ? "-inf" : "inf");
  const bool negative = std::signbit(value);
  const double magnitude = std::fabs(value);
  int exp = 0;
  const double m = std::frexp(magnitude, &exp);
  if (exp > 60) {  // far beyond any size or percentage; binary rounding is good enough there
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
  }
  // magnitude = mantissa * 2^exp exactly, with a 53-bit whole mantissa.
  const uint64_t mantissa = static_cast<uint64_t>(std::ldexp(m, 53));
  exp -= 53;
  uint64_t pow10 = 1;
  for (int i = 0; i < decimals; ++i) pow10 *= 10;
  const unsigned __int128 scaled = static_cast<unsigned __int128>(mantissa) * pow10;
  unsigned __int128 q = 0;
  if (exp >= 0) {
    // The shift is at most 7 here, so 53 mantissa bits, 10 for the factor 1000 and the shift fit
    // 128 bits.
    q = scaled << exp;
  } else if (-exp < 128) {
    // From a shift of 128 on, the value is below 2^-75 and q stays 0.
    const int shift = -exp;
    q = scaled >> shift;
    const unsigned __int128 rest = scaled - (q << shift);
    const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
    // 0.25 with one decimal scales to 2.5: the tie leaves the even 2, "0.2". 0.75 gives 7.5 and
    // goes up to 8, "0.8".
    if (rest > half || (rest == half && (q & 1))) ++q;
  }
  const unsigned __int128 whole = q / pow10;
  uint64_t fraction = static_cast<uint64_t>(q % pow10);

  std::string digits;
  unsigned __int128 w = whole;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(w % 10)));
    w /= 10;
  } while (w != 0);
  // A negative value that rounds to zero loses its sign: -0.04 with one decimal is "0.0".
  std::string out = (negative && q != 0) ? "-" + digits : digits;
  if (decimals > 0) {
    std::string frac(static_cast<size_t>(decimals), '0');
    for (int i = decimals - 1; i >= 0; --i) {
      frac[static_cast<size_t>(i)] = static_cast<char>('0' + fraction % 10);
      fraction /= 10;
    }
    out += "." + frac;
  }
  return out;
}

std::string format_binary_size(uint64_t bytes, int gigabyte_decimals) {
  const double b = static_cast<double>(bytes);
  // The limits test the bytes, not the rounded text: 1048575 still gives "1024.0 KB".
  if (bytes < 1024) return std::to_string(bytes) + " B";
  if (bytes < 1048576) return fixed_decimal(b / 1024, 1) + " KB";
  if (bytes < 1073741824) return fixed_decimal(b / 1048576, 1) + " MB";
  return fixed_decimal(b / 1073741824, gigabyte_decimals) + " GB";
}

}  // namespace qorva::tools
