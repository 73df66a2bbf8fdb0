#pragma once
// Calls into the page: window.QORVA.<function>(args...). Lower layers (the quarantine store,
// the scan) get a PageChannel from whoever creates them, so they never see the window host.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace qorva {

// The arguments of one call; records keep their member order on the way to the page.
using PageArgs = std::vector<nlohmann::ordered_json>;

class PageChannel {
 public:
  virtual ~PageChannel() = default;
  // Makes the call when a window exists. Returns true when the script was handed to the page;
  // false when no window exists (error left empty) or the call failed (error describes it).
  // Never throws.
  virtual bool call(std::string_view function, const PageArgs& args,
                    std::string* error = nullptr) = 0;
};

// The script text of one page call: each argument as JSON (texts as quoted, escaped string
// literals, records as JSON, numbers in decimal). Throws nlohmann::json::exception when an
// argument cannot be encoded (a text that is not UTF-8).
std::string page_call_script(std::string_view function, const PageArgs& args);

}  // namespace qorva
