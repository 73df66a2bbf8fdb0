#pragma once
// Size and number texts of the two tools.
#include <cstdint>
#include <string>

namespace qorva::tools {

// The value with the given decimals (0 to 3), rounded to the nearest on its exact binary
// value, an exact tie going to the even digit: 1.25 -> "1.2", 1.75 -> "1.8", 62.5 -> "62".
// Independent of the C library's printf, which rounds differently on some platforms.
std::string fixed_decimal(double value, int decimals);

// 1024-based: "{n} B", then KB and MB with one decimal, then GB with gigabyte_decimals.
std::string format_binary_size(uint64_t bytes, int gigabyte_decimals);

}  // namespace qorva::tools
