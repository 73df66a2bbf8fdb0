#include "fixtures.h"

#include <stdexcept>

namespace qorva::testing {

bool RecordingPage::call(std::string_view function, const PageArgs& args, std::string* error) {
  std::lock_guard lock(mutex_);
  ++attempts_;
  switch (mode_) {
    case Mode::NO_WINDOW:
      return false;
    case Mode::FAIL:
      if (error) *error = "page gone";
      return false;
    case Mode::THROW:
      throw std::runtime_error("page exploded");
    case Mode::RECORD:
      break;
  }
  calls_.push_back({std::string(function), args, page_call_script(function, args)});
  return true;
}

std::vector<PageCall> RecordingPage::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

size_t RecordingPage::attempts() const {
  std::lock_guard lock(mutex_);
  return attempts_;
}

}  // namespace qorva::testing
