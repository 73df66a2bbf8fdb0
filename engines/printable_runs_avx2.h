#pragma once
// The vectorised half of PrintableRunCounter (internal to the engines library).
#include <cstddef>
#include <cstdint>

namespace qorva::detail {

// Counts runs over whole 64-byte blocks while at least 3 bytes of look-ahead follow each block,
// starting with no UTF-8 sequence open; `runs` and `current` carry the counter's state in and
// out. Returns the bytes consumed; no sequence is left open afterwards either. Call only when
// the CPU has AVX2 and BMI2.
size_t count_printable_runs_avx2(const uint8_t* p, size_t n, uint64_t& runs, uint64_t& current);

}  // namespace qorva::detail
