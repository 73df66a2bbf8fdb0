/*
 * Paths pass through byte for byte, and setting a variable replaces any value already there.
 */
#include "platform/native_text.h"

#include <cstdlib>

namespace qorva {

NativePath native_path(const std::string& path) {
  return path;
}

bool set_environment_variable(const std::string& name, const std::string& value) {
  return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

}  // namespace qorva
