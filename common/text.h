#pragma once
// Small text helpers shared by every subsystem.
#include <string>
#include <string_view>
#include <vector>

namespace qorva {

// A score with exactly four decimals, rounded to the nearest: 0.73 -> "0.7300".
std::string format_score(double score);
// "True" / "False", as booleans appear in log lines.
const char* bool_text(bool value);
// The last component of a path: after the last backslash or slash.
std::string file_name_of(std::string_view path);
// ASCII lower case (paths and names compared without regard to case).
std::string ascii_lower(std::string_view text);
bool ends_with_ignore_case(std::string_view text, std::string_view suffix);
// The text with every control character (C0, DEL, C1) written as a visible escape ("\\n",
// "\\x1b", "\\u009b"), so that a name from outside stays on its line and cannot drive a terminal.
std::string escape_control_characters(std::string_view text);
// The parts of a text between runs of spaces (only ' ': a tab stays inside its part).
std::vector<std::string_view> split_on_spaces(std::string_view text);

}  // namespace qorva
