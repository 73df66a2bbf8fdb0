/*
 * Encodes page updates as JSON calls and sends each to the host's first window; the wrappers all
 * go through the one method that turns exceptions into false.
 */
#include "console/page_contract.h"

#include "host/window_host.h"

namespace qorva {

bool PageContract::call(PageFunction function, const PageArgs& args, std::string* error) {
  try {
    auto window = host_.first_window();
    if (!window) return false;
    return window->send_call(page_call_json(function, args), error);
  } catch (const std::exception& e) {
    // Encoding can throw, as it does for a name that is not UTF-8.
    if (error) *error = e.what();
    return false;
  }
}

bool PageContract::add_quarantine(const nlohmann::ordered_json& item) {
  return call(PageFunction::add_quarantine, {item});
}

bool PageContract::remove_quarantine(const std::string& item_id) {
  return call(PageFunction::remove_quarantine, {item_id});
}

bool PageContract::clear_quarantine() {
  return call(PageFunction::clear_quarantine, {});
}

bool PageContract::add_interception(const nlohmann::ordered_json& record) {
  return call(PageFunction::add_interception, {record});
}

}  // namespace qorva
