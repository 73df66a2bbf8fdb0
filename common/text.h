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
// ASCII lower case (paths and names compared without regard to case).
std::string ascii_lower(std::string_view text);
bool ends_with_ignore_case(std::string_view text, std::string_view suffix);
// The text with every control character (C0, DEL, C1), bidirectional control (U+061C, U+200E,
// U+200F, U+202A..U+202E, U+2066..U+2069) and line or paragraph separator (U+2028, U+2029)
// written as a visible escape ("\\n", "\\x1b", "\\u009b", "\\u202e"), so that a name from
// outside stays on its line, cannot drive a terminal and cannot show itself as another name.
std::string escape_control_characters(std::string_view text);
// A name or path as the page and the log show it: escape_control_characters, and every byte
// that is not part of well-formed UTF-8 as "\\xHH" (a surrogate that a Windows name may hold,
// encoded as three bytes, as "\\ud800"). The raw bytes stay wherever the file is acted on.
std::string shown_text(std::string_view raw);
// The parts of a text between runs of spaces (only ' ': a tab stays inside its part).
std::vector<std::string_view> split_on_spaces(std::string_view text);
// A path's components: the parts between any of `separators`, without the empty and "." ones.
std::vector<std::string_view> path_parts(std::string_view path, std::string_view separators);

}  // namespace qorva
