/*
 * Hands each wait, unscaled, to one replaceable process-wide callback, or without one sleeps the
 * calling thread for the scaled time.
 */
#include "tools/common/tool_time.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

namespace qorva::tools {

namespace {

double time_scale() {
  static const double scale = [] {
    const char* text = std::getenv("QORVA_TOOL_TIME_SCALE");
    if (!text || !*text) return 1.0;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    // The whole text must parse: "0.5" halves waits and "0" drops them, while "2x", "-1" or "inf"
    // give 1.0.
    return (end && *end == '\0' && std::isfinite(v) && v >= 0) ? v : 1.0;
  }();
  return scale;
}

Sleeper& installed() {
  static Sleeper sleeper;
  return sleeper;
}

}  // namespace

void tool_sleep(double seconds) {
  if (const Sleeper& s = installed()) {
    s(seconds);
    return;
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds * time_scale()));
}

Sleeper set_tool_sleeper(Sleeper sleeper) {
  Sleeper previous = std::move(installed());
  // The move leaves the stored function's content unspecified, so this assignment must follow.
  installed() = std::move(sleeper);
  return previous;
}

}  // namespace qorva::tools
