// 64 bytes per step. Within a stretch of non-ASCII bytes the decoder emits a character exactly
// where a well-formed sequence begins (an ASCII byte always ends an open sequence, and a lead
// byte is never taken as a continuation), so each position is one of: a run character, a run
// breaker (other ASCII, or the lead of a well-formed sequence), or a byte that decoding drops.
// Dropped bytes are squeezed out with PEXT and the rest is a bit string of run characters.
#include "engines/printable_runs_avx2.h"

#include <immintrin.h>

#include <bit>

namespace qorva::detail {

namespace {

#define QORVA_AVX2 __attribute__((target("avx2,bmi,bmi2,popcnt,lzcnt")))

// Signed byte compares: 0x80..0xFF order as -128..-1, below every ASCII byte.
QORVA_AVX2 inline __m256i below(__m256i x, uint8_t v) {
  return _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(v)), x);
}
QORVA_AVX2 inline __m256i above(__m256i x, uint8_t v) {
  return _mm256_cmpgt_epi8(x, _mm256_set1_epi8(static_cast<char>(v)));
}
QORVA_AVX2 inline __m256i eq(__m256i x, uint8_t v) {
  return _mm256_cmpeq_epi8(x, _mm256_set1_epi8(static_cast<char>(v)));
}

// Bit i set: byte i is one of [A-Za-z0-9_\-./:]. Bytes >= 0x80 are negative: never set.
QORVA_AVX2 inline uint32_t run_chars(__m256i b) {
  const __m256i punct_digits = _mm256_and_si256(above(b, 0x2C), below(b, 0x3B));
  const __m256i folded = _mm256_or_si256(b, _mm256_set1_epi8(0x20));
  const __m256i letters = _mm256_and_si256(above(folded, 0x60), below(folded, 0x7B));
  const __m256i any = _mm256_or_si256(_mm256_or_si256(punct_digits, letters), eq(b, 0x5F));
  return static_cast<uint32_t>(_mm256_movemask_epi8(any));
}

// Bit i set: a well-formed multi-byte sequence begins at byte i.
QORVA_AVX2 inline uint32_t sequence_starts(const uint8_t* q) {
  const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
  const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 1));
  const __m256i b2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 2));
  const __m256i b3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 3));
  const __m256i c1 = below(b1, 0xC0);  // 0x80..0xBF
  const __m256i c12 = _mm256_and_si256(c1, below(b2, 0xC0));

  const __m256i two = _mm256_and_si256(_mm256_and_si256(above(b0, 0xC1), below(b0, 0xE0)), c1);

  // E0 needs A0..BF next, ED 80..9F; F0 needs 90..BF, F4 80..8F.
  const __m256i low_9f = below(b1, 0xA0);
  const __m256i low_8f = below(b1, 0x90);
  const __m256i bad3 = _mm256_or_si256(_mm256_and_si256(eq(b0, 0xE0), low_9f),
                                       _mm256_andnot_si256(low_9f, eq(b0, 0xED)));
  const __m256i lead3 = _mm256_and_si256(above(b0, 0xDF), below(b0, 0xF0));
  const __m256i three = _mm256_andnot_si256(bad3, _mm256_and_si256(lead3, c12));

  const __m256i bad4 = _mm256_or_si256(_mm256_and_si256(eq(b0, 0xF0), low_8f),
                                       _mm256_andnot_si256(low_8f, eq(b0, 0xF4)));
  const __m256i lead4 = _mm256_and_si256(above(b0, 0xEF), below(b0, 0xF5));
  const __m256i four =
      _mm256_andnot_si256(bad4, _mm256_and_si256(_mm256_and_si256(lead4, c12), below(b3, 0xC0)));
  return static_cast<uint32_t>(
      _mm256_movemask_epi8(_mm256_or_si256(two, _mm256_or_si256(three, four))));
}

// Folds k (1..64) characters into the count: bit i of v says whether character i is a run
// character.
QORVA_AVX2 inline void fold_bits(uint64_t v, unsigned k, uint64_t& runs, uint64_t& current) {
  // Bit 3 stands for the last character before these, bit 0 for the fourth last.
  static constexpr uint64_t PREVIOUS[5] = {0x0, 0x8, 0xC, 0xE, 0xF};
  const uint64_t p = PREVIOUS[current < 4 ? current : 4];
  const uint64_t four_in_a_row =
      v & ((v << 1) | (p >> 3)) & ((v << 2) | (p >> 2)) & ((v << 3) | (p >> 1));
  // A run is counted where its fourth character arrives.
  const uint64_t fourth = four_in_a_row & ~((four_in_a_row << 1) | (current >= 4 ? 1 : 0));
  const uint64_t mask = (k == 64) ? ~uint64_t{0} : ((uint64_t{1} << k) - 1);
  runs += static_cast<uint64_t>(std::popcount(fourth & mask));
  if ((v & mask) == mask) {
    current += k;
  } else {
    current = static_cast<uint64_t>(std::countl_one(v << (64 - k)));
  }
}

}  // namespace

QORVA_AVX2 size_t count_printable_runs_avx2(const uint8_t* p, size_t n, uint64_t& runs,
                                            uint64_t& current) {
  size_t i = 0;
  uint64_t r = runs;
  uint64_t c = current;
  for (; i + 67 <= n; i += 64) {
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32));
    const uint64_t chars = uint64_t{run_chars(lo)} | uint64_t{run_chars(hi)} << 32;
    const uint64_t high = uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(lo))} |
                          uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(hi))} << 32;
    if (high == 0) {
      fold_bits(chars, 64, r, c);
      continue;
    }
    const uint64_t starts = uint64_t{sequence_starts(p + i)} | uint64_t{sequence_starts(p + i + 32)}
                                                                   << 32;
    const uint64_t kept = ~high | starts;
    const unsigned k = static_cast<unsigned>(std::popcount(kept));
    if (k != 0) fold_bits(_pext_u64(chars, kept), k, r, c);
  }
  runs = r;
  current = c;
  return i;
}

}  // namespace qorva::detail
