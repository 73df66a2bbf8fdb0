#pragma once
// Log lines: one event, one line on standard output, written whole even when threads race.
#include <functional>
#include <string>
#include <string_view>

namespace qorva {

// Writes "[<tag>] <text>". Control characters in the text are written as escapes ("\\n",
// "\\x1b"), so no value can break a line or forge another.
void log_line(std::string_view tag, std::string_view text);
// Writes a line that carries no tag (the few messages that have none).
void log_plain(std::string_view text);

// Where lines go. The default writes each line with a single write(2) to standard output.
using LogSink = std::function<void(std::string_view line)>;
// Replaces the sink; returns the previous one. An empty sink restores the default.
LogSink set_log_sink(LogSink sink);
// A sink writing to standard error (for programs whose standard output is their result).
LogSink stderr_log_sink();

}  // namespace qorva
