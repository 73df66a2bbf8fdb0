#pragma once
// What the console calls in the page: the functions under window.QORVA, one script text per
// call, each argument as JSON. No call is made while no window exists.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/page_channel.h"

namespace qorva {

class WindowHost;

class PageContract {
 public:
  explicit PageContract(WindowHost& host) : host_(host) {}

  // One call in the first window. False when there is no window (error left empty) or when
  // the call could not be encoded or handed over (error says why). Never throws.
  bool call(std::string_view function, const PageArgs& args, std::string* error = nullptr);

  // The scan's calls log "[JS调用] 失败: {error}" when they fail.
  void clear_scan();
  void set_scan_progress(int percent);
  void scan_done(int risk_count);
  // The result's id, and its threat label and engine as a record, follow the three arguments
  // the page has always taken.
  void add_scan_row(const std::string& file_name, const std::string& file_path,
                    const std::string& result_id, const std::string& threat_name,
                    const std::string& engine);

  // The quarantine's calls: failures are ignored.
  bool add_quarantine(const nlohmann::ordered_json& item);
  bool remove_quarantine(const std::string& item_id);
  bool clear_quarantine();
  // What the active defense stopped, for the page's protection view.
  bool add_interception(const nlohmann::ordered_json& record);

 private:
  void _scan_call(std::string_view function, const PageArgs& args);
  WindowHost& host_;
};

// The console's PageChannel for the quarantine store.
class ConsolePageChannel : public PageChannel {
 public:
  explicit ConsolePageChannel(PageContract& page) : page_(page) {}
  bool call(std::string_view function, const PageArgs& args,
            std::string* error = nullptr) override {
    return page_.call(function, args, error);
  }

 private:
  PageContract& page_;
};

}  // namespace qorva
