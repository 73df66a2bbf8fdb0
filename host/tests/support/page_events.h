#pragma once
// What one Server-Sent Event of the page's channel carries: the calls that came together, a data
// line each (one call's JSON, {"fn": name, "args": [...]}), numbered by the last of them.
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace qorva::testing {

struct PageEvent {
  std::string id;                  // the last call's number; empty without one
  std::vector<std::string> calls;  // each call's JSON text, in the order they were made
};

// Throws when a data line is not one call.
inline PageEvent parse_page_event(const std::string& block) {
  PageEvent event;
  size_t pos = 0;
  while (pos < block.size()) {
    size_t nl = block.find('\n', pos);
    if (nl == std::string::npos) nl = block.size();
    const std::string line = block.substr(pos, nl - pos);
    if (line.rfind("id: ", 0) == 0) event.id = line.substr(4);
    if (line.rfind("data: ", 0) == 0) {
      const nlohmann::json call = nlohmann::json::parse(line.substr(6));
      if (!call.is_object() || call.size() != 2 || !call["fn"].is_string() ||
          !call["args"].is_array()) {
        throw std::runtime_error("not a page call: " + line);
      }
      event.calls.push_back(line.substr(6));
    }
    pos = nl + 1;
  }
  return event;
}

// A call's function and arguments.
inline std::string call_function(const std::string& call) {
  return nlohmann::json::parse(call)["fn"].get<std::string>();
}
inline nlohmann::json call_args(const std::string& call) {
  return nlohmann::json::parse(call)["args"];
}

}  // namespace qorva::testing
