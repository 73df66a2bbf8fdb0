#include "platform/native_text.h"

#include <cstdlib>

#include "platform/windows/wide_text.h"

namespace qorva {

NativePath native_path(const std::string& path) {
  return windows::widen(path);
}

bool set_environment_variable(const std::string& name, const std::string& value) {
  try {
    return ::_putenv_s(name.c_str(), value.c_str()) == 0 &&
           ::SetEnvironmentVariableW(windows::widen(name).c_str(), windows::widen(value).c_str());
  } catch (const std::system_error&) {
    return false;  // a text no UTF-16 form carries
  }
}

}  // namespace qorva
