#include "console/page_contract.h"

#include "host/window_host.h"

namespace qorva {

bool PageContract::call(std::string_view function, const PageArgs& args, std::string* error) {
  try {
    auto window = host_.first_window();
    if (!window) return false;
    return window->evaluate_js(page_call_script(function, args), error);
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
}

bool PageContract::add_quarantine(const nlohmann::ordered_json& item) {
  return call("addQuarantine", {item});
}

bool PageContract::remove_quarantine(const std::string& item_id) {
  return call("removeQuarantine", {item_id});
}

bool PageContract::clear_quarantine() {
  return call("clearQuarantine", {});
}

bool PageContract::add_interception(const nlohmann::ordered_json& record) {
  return call("addInterception", {record});
}

}  // namespace qorva
