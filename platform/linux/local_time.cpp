/*
 * Turns a time_t into local calendar fields with the reentrant localtime_r.
 */
#include "platform/local_time.h"

namespace qorva {

std::tm local_calendar_time(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

}  // namespace qorva
