#pragma once
// What the console calls in the page: the functions under window.QORVA (common/page_functions.h),
// each call sent as data. No call is made while no window exists.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/page_channel.h"

namespace qorva {

class WindowHost;

class PageContract {
 public:
  explicit PageContract(WindowHost& host) : host_(host) {}

  // One call in the first window. False when there is no window (error left empty) or when
  // the call could not be encoded or handed over (error says why). Never throws.
  bool call(PageFunction function, const PageArgs& args, std::string* error = nullptr);

  // The quarantine's calls: failures are ignored.
  bool add_quarantine(const nlohmann::ordered_json& item);
  bool remove_quarantine(const std::string& item_id);
  bool clear_quarantine();
  // What the active defense stopped, for the page's protection view.
  bool add_interception(const nlohmann::ordered_json& record);

 private:
  WindowHost& host_;
};

// The console's PageChannel for the quarantine store and the scan.
class ConsolePageChannel : public PageChannel {
 public:
  explicit ConsolePageChannel(PageContract& page) : page_(page) {}
  bool call(PageFunction function, const PageArgs& args, std::string* error = nullptr) override {
    return page_.call(function, args, error);
  }

 private:
  PageContract& page_;
};

}  // namespace qorva
