/*
 * Turns clock readings into local text or fractional seconds.
 */
#include "platform/time_text.h"

#include <ctime>

#include "platform/local_time.h"

namespace qorva {

std::string local_time_text(const char* format, std::chrono::system_clock::time_point when) {
  const std::tm tm = local_calendar_time(std::chrono::system_clock::to_time_t(when));
  char buf[128];
  // The count excludes the NUL; a text that does not fit in 128 bytes with it gives 0, hence an
  // empty string.
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

double wall_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace qorva
