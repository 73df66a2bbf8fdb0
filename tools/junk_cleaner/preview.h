#pragma once
// The junk cleaner's preview: what a clean would remove, one JSON object a line
// ({"task","path","size"}), then {"total":{"entries","bytes"}}. Nothing is removed, no balloon
// is shown and no elevation asked. A name that is not UTF-8 is shown as the log shows it.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/junk_cleaner/system_cleaner.h"

namespace qorva::tools {

std::vector<std::string> preview_lines(const std::vector<JunkEntry>& entries);
// Runs every task as a preview and prints its lines; the exit status (0, or 1 when the output
// could not be written).
int print_preview(std::FILE* out);

}  // namespace qorva::tools
