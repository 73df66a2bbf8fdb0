#pragma once
// Inside the file event roads: what every backend tells the same way.
#include <optional>
#include <string>
#include <vector>

#include "platform/file_events.h"

namespace qorva::file_events_detail {

// A problem event for each of `folders` the scope leaves out entirely.
std::vector<FileEvent> out_of_scope(const std::vector<std::string>& folders,
                                    const std::optional<std::vector<std::string>>& scope);

// A problem event: `text` about `path`.
FileEvent problem(std::string path, std::string text);

}  // namespace qorva::file_events_detail
