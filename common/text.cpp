#include "common/text.h"

#include <cstdio>

namespace qorva {

std::string format_score(double score) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4f", score);
  return buf;
}

const char* bool_text(bool value) {
  return value ? "True" : "False";
}

std::string file_name_of(std::string_view path) {
  size_t pos = path.find_last_of("\\/");
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ends_with_ignore_case(std::string_view text, std::string_view suffix) {
  if (suffix.size() > text.size()) return false;
  return ascii_lower(text.substr(text.size() - suffix.size())) == ascii_lower(suffix);
}

std::vector<std::string_view> split_on_spaces(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t j = i;
    while (j < text.size() && text[j] != ' ') ++j;
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace qorva
