#pragma once
// Calls into the page, as data: {"fn": <name>, "args": [...]}, which the page runs as
// window.QORVA[fn](...args). Lower layers (the quarantine store, the scan) get a PageChannel
// from whoever creates them, so they never see the window host.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/page_functions.h"

namespace qorva {

// The arguments of one call; records keep their member order on the way to the page.
using PageArgs = std::vector<nlohmann::ordered_json>;

class PageChannel {
 public:
  virtual ~PageChannel() = default;
  // Makes the call when a window exists. Returns true when the call was handed to the page;
  // false when no window exists (error left empty) or the call failed (error describes it).
  // Never throws.
  virtual bool call(PageFunction function, const PageArgs& args, std::string* error = nullptr) = 0;
  // What the caller did to one of its records ("quarantined", "restored", "deleted" an item),
  // with `extra` members, for the user's history; nothing by default. Never throws.
  virtual void note(std::string_view /*action*/, const nlohmann::ordered_json& /*record*/,
                    const nlohmann::ordered_json& /*extra*/) {}
};

// One call as it travels: a JSON object on one line, {"fn": name, "args": [...]}, its texts as
// they are (U+2028 and U+2029 escaped, so that the line also reads as a script literal). Throws
// nlohmann::json::exception when an argument cannot be encoded (a text that is not UTF-8).
std::string page_call_json(PageFunction function, const PageArgs& args);

}  // namespace qorva
