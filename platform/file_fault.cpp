/*
 * Gives FileFault values an error category of their own, so they travel in a std::error_code
 * beside the system's codes. Comparing such a code with a std::errc goes through
 * default_error_condition, which also supplies the message text.
 */
#include "platform/file_fault.h"

#include <string>

namespace qorva {
namespace {

class FileFaultCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "qorva.file"; }

  std::error_condition default_error_condition(int fault) const noexcept override {
    switch (static_cast<FileFault>(fault)) {
      case FileFault::folder:
        return std::errc::is_a_directory;
      case FileFault::link:
        return std::errc::too_many_symbolic_link_levels;
      case FileFault::special:
        return std::errc::invalid_argument;
      case FileFault::changed:
        // No generic condition fits, so it stays a condition of this category and equals no
        // std::errc value.
        break;
    }
    return {fault, *this};
  }

  // The words of the condition it stands for, as the system's own code would give them.
  std::string message(int fault) const override {
    if (static_cast<FileFault>(fault) == FileFault::changed) return "the file changed";
    return default_error_condition(fault).message();
  }
};

}  // namespace

const std::error_category& file_fault_category() {
  // Categories compare by address, so every code must refer to this one object.
  static const FileFaultCategory category;
  return category;
}

}  // namespace qorva
