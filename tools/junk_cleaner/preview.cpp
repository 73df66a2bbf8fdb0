#include "tools/junk_cleaner/preview.h"

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "platform/standard_streams.h"

namespace qorva::tools {

std::vector<std::string> preview_lines(const std::vector<JunkEntry>& entries) {
  std::vector<std::string> lines;
  uint64_t bytes = 0;
  for (const JunkEntry& e : entries) {
    lines.push_back(
        nlohmann::json{{"task", e.task}, {"path", shown_text(e.path)}, {"size", e.size}}.dump());
    bytes += e.size;
  }
  lines.push_back(
      nlohmann::json{{"total", {{"entries", entries.size()}, {"bytes", bytes}}}}.dump());
  return lines;
}

int print_preview(std::FILE* out) {
  prepare_standard_streams();
  SystemCleaner cleaner;
  cleaner.preview = true;
  cleaner.run_tasks();
  std::string text;
  for (const std::string& line : preview_lines(cleaner.preview_entries())) text += line + "\n";
  write_standard(out, text);
  return std::fflush(out) == 0 && !std::ferror(out) ? 0 : 1;
}

}  // namespace qorva::tools
