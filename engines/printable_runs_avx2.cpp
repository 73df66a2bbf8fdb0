// 32 bytes per step. Within a stretch of non-ASCII bytes the decoder emits a character exactly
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

QORVA_AVX2 inline __m256i in_range(__m256i x, uint8_t lo, uint8_t hi) {
  const __m256i clamped =
      _mm256_min_epu8(_mm256_max_epu8(x, _mm256_set1_epi8(static_cast<char>(lo))),
                      _mm256_set1_epi8(static_cast<char>(hi)));
  return _mm256_cmpeq_epi8(clamped, x);
}

QORVA_AVX2 inline __m256i eq(__m256i x, uint8_t v) {
  return _mm256_cmpeq_epi8(x, _mm256_set1_epi8(static_cast<char>(v)));
}

// Bit i set: byte i is one of [A-Za-z0-9_\-./:]. Bytes >= 0x80 compare as negative: never set.
QORVA_AVX2 inline uint32_t run_chars(__m256i b) {
  const __m256i punct_digits = _mm256_and_si256(_mm256_cmpgt_epi8(b, _mm256_set1_epi8(0x2C)),
                                                _mm256_cmpgt_epi8(_mm256_set1_epi8(0x3B), b));
  const __m256i folded = _mm256_or_si256(b, _mm256_set1_epi8(0x20));
  const __m256i letters = _mm256_and_si256(_mm256_cmpgt_epi8(folded, _mm256_set1_epi8(0x60)),
                                           _mm256_cmpgt_epi8(_mm256_set1_epi8(0x7B), folded));
  const __m256i any = _mm256_or_si256(_mm256_or_si256(punct_digits, letters), eq(b, 0x5F));
  return static_cast<uint32_t>(_mm256_movemask_epi8(any));
}

// Bit i set: a well-formed multi-byte sequence begins at byte i.
QORVA_AVX2 inline uint32_t sequence_starts(const uint8_t* q) {
  const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
  const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 1));
  const __m256i b2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 2));
  const __m256i b3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 3));
  const __m256i c1 = in_range(b1, 0x80, 0xBF);
  const __m256i c2 = in_range(b2, 0x80, 0xBF);
  const __m256i c12 = _mm256_and_si256(c1, c2);

  const __m256i two = _mm256_and_si256(in_range(b0, 0xC2, 0xDF), c1);

  const __m256i bad3 = _mm256_or_si256(_mm256_and_si256(eq(b0, 0xE0), in_range(b1, 0x80, 0x9F)),
                                       _mm256_and_si256(eq(b0, 0xED), in_range(b1, 0xA0, 0xBF)));
  const __m256i three = _mm256_andnot_si256(bad3, _mm256_and_si256(in_range(b0, 0xE0, 0xEF), c12));

  const __m256i bad4 = _mm256_or_si256(_mm256_and_si256(eq(b0, 0xF0), in_range(b1, 0x80, 0x8F)),
                                       _mm256_and_si256(eq(b0, 0xF4), in_range(b1, 0x90, 0xBF)));
  const __m256i four = _mm256_andnot_si256(
      bad4,
      _mm256_and_si256(_mm256_and_si256(in_range(b0, 0xF0, 0xF4), c12), in_range(b3, 0x80, 0xBF)));
  return static_cast<uint32_t>(
      _mm256_movemask_epi8(_mm256_or_si256(two, _mm256_or_si256(three, four))));
}

// Folds k (1..32) characters into the count: bit i of v says whether character i is a run
// character.
QORVA_AVX2 inline void fold_bits(uint32_t v, unsigned k, uint64_t& runs, uint64_t& current) {
  static constexpr uint64_t PREVIOUS[5] = {0x0, 0x8, 0xC, 0xE, 0xF};
  // Bits 0..3 stand for the last four characters before this block.
  const uint64_t x = (uint64_t{v} << 4) | PREVIOUS[current < 4 ? current : 4];
  const uint64_t four_in_a_row = x & (x << 1) & (x << 2) & (x << 3);
  // A run is counted where its fourth character arrives.
  const uint64_t fourth = four_in_a_row & ~(four_in_a_row << 1);
  const uint64_t mask = (k == 32) ? 0xFFFFFFFFull : ((uint64_t{1} << k) - 1);
  runs += static_cast<uint64_t>(std::popcount((fourth >> 4) & mask));
  if ((v & mask) == mask) {
    current += k;
  } else {
    current = static_cast<uint64_t>(std::countl_one(static_cast<uint32_t>(v << (32 - k))));
  }
}

}  // namespace

QORVA_AVX2 size_t count_printable_runs_avx2(const uint8_t* p, size_t n, uint64_t& runs,
                                            uint64_t& current) {
  size_t i = 0;
  uint64_t r = runs;
  uint64_t c = current;
  for (; i + 35 <= n; i += 32) {
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    const uint32_t chars = run_chars(b0);
    const uint32_t high = static_cast<uint32_t>(_mm256_movemask_epi8(b0));
    if (high == 0) {
      fold_bits(chars, 32, r, c);
      continue;
    }
    const uint32_t kept = ~high | sequence_starts(p + i);
    const unsigned k = static_cast<unsigned>(std::popcount(kept));
    if (k != 0) fold_bits(_pext_u32(chars, kept), k, r, c);
  }
  runs = r;
  current = c;
  return i;
}

}  // namespace qorva::detail
