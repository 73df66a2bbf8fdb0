#include "console/page_contract.h"

#include "common/log.h"
#include "platform/window/window_host.h"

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

void PageContract::_scan_call(std::string_view function, const PageArgs& args) {
  std::string error;
  if (!call(function, args, &error) && !error.empty()) log_line("JS调用", "失败: " + error);
}

void PageContract::clear_scan() {
  _scan_call("clearScan", {});
}

void PageContract::set_scan_progress(int percent) {
  _scan_call("setScanProgress", {percent});
}

void PageContract::scan_done(int risk_count) {
  _scan_call("scanDone", {risk_count});
}

void PageContract::add_scan_row(const std::string& file_name, const std::string& file_path,
                                const std::string& result_id, const std::string& threat_name,
                                const std::string& engine) {
  nlohmann::ordered_json found{{"threat_name", threat_name}, {"engine", engine}};
  _scan_call("addScanRow", {file_name, file_path, "risk", result_id, nlohmann::json(found)});
}

bool PageContract::add_quarantine(const nlohmann::ordered_json& item) {
  return call("addQuarantine", {nlohmann::json(item)});
}

bool PageContract::remove_quarantine(const std::string& item_id) {
  return call("removeQuarantine", {item_id});
}

bool PageContract::clear_quarantine() {
  return call("clearQuarantine", {});
}

bool PageContract::add_interception(const nlohmann::ordered_json& record) {
  return call("addInterception", {nlohmann::json(record)});
}

}  // namespace qorva
