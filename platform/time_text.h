#pragma once
// Local date and time texts.
#include <chrono>
#include <string>

namespace qorva {

// strftime of the local time at `when` (now by default).
std::string local_time_text(const char* format, std::chrono::system_clock::time_point when =
                                                    std::chrono::system_clock::now());
// Wall-clock seconds since the epoch, as a double.
double wall_seconds();

}  // namespace qorva
