#pragma once
// What the console calls in the page: the functions under window.QORVA (common/page_functions.h),
// each call sent as data. No call is made while no window exists.
#include <functional>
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

// The console's PageChannel for the quarantine store and the scan; what the store notes of its
// items goes to `noted` (the user's history) when given.
class ConsolePageChannel : public PageChannel {
 public:
  using Noted = std::function<void(std::string_view action, const nlohmann::ordered_json& record,
                                   const nlohmann::ordered_json& extra)>;
  explicit ConsolePageChannel(PageContract& page, Noted noted = {})
      : page_(page), noted_(std::move(noted)) {}
  bool call(PageFunction function, const PageArgs& args, std::string* error = nullptr) override {
    return page_.call(function, args, error);
  }
  void note(std::string_view action, const nlohmann::ordered_json& record,
            const nlohmann::ordered_json& extra) override {
    if (noted_) noted_(action, record, extra);
  }

 private:
  PageContract& page_;
  Noted noted_;
};

}  // namespace qorva
