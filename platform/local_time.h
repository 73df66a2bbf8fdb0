#pragma once
// The calendar time of the local time zone.
#include <ctime>

namespace qorva {

// The local calendar time of `t` (thread-safe, unlike std::localtime).
std::tm local_calendar_time(std::time_t t);

}  // namespace qorva
