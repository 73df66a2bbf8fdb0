#pragma once
// What one Server-Sent Event of the page's channel carries: the calls that came together, a data
// line each (a JSON text holding one script), numbered by the last of them.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qorva::testing {

struct PageEvent {
  std::string id;                    // the last call's number; empty without one
  std::vector<std::string> scripts;  // in the order they were made
};

inline PageEvent parse_page_event(const std::string& block) {
  PageEvent event;
  size_t pos = 0;
  while (pos < block.size()) {
    size_t nl = block.find('\n', pos);
    if (nl == std::string::npos) nl = block.size();
    const std::string line = block.substr(pos, nl - pos);
    if (line.rfind("id: ", 0) == 0) event.id = line.substr(4);
    if (line.rfind("data: ", 0) == 0) {
      event.scripts.push_back(nlohmann::json::parse(line.substr(6)).get<std::string>());
    }
    pos = nl + 1;
  }
  return event;
}

}  // namespace qorva::testing
