/*
 * Compares from left to right and remembers only the latest star, so a mismatch means a retry from
 * there, not recursion.
 */
#include "tools/junk_cleaner/name_match.h"

namespace qorva::tools {

namespace {
// Folds ASCII letters only; other bytes must be equal.
char fold(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
}  // namespace

bool wildcard_match(std::string_view name, std::string_view pattern) {
  if (!name.empty() && name.front() == '.') return false;
  size_t n = 0, p = 0;
  size_t star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (p < pattern.size() && fold(pattern[p]) == fold(name[n])) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      // Let the last star swallow one more character and try again from there.
      p = star + 1;
      // "a.tmp.tmp" against "*.tmp": the first ".tmp" fits but leaves text over, so the star grows
      // to "a.tmp".
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace qorva::tools
