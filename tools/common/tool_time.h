#pragma once
// The tools' waits. Tests replace the sleeper, or shorten every wait of a whole program with
// QORVA_TOOL_TIME_SCALE (a factor, read once).
#include <functional>

namespace qorva::tools {

using Sleeper = std::function<void(double seconds)>;

// Waits the given seconds (times the scale), or hands them to the installed sleeper.
void tool_sleep(double seconds);
// Installs a sleeper (empty restores the real one); returns the previous one.
Sleeper set_tool_sleeper(Sleeper sleeper);

}  // namespace qorva::tools
