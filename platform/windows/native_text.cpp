#include "platform/native_text.h"

#include <cstdlib>

#include "platform/windows/wide_text.h"

namespace qorva {

NativePath native_path(const std::string& path) {
  return windows::widen_or_throw(path);
}

bool set_environment_variable(const std::string& name, const std::string& value) {
  const Result<std::wstring> wide_name = windows::widen(name);
  const Result<std::wstring> wide_value = windows::widen(value);
  if (!wide_name.ok() || !wide_value.ok()) return false;  // a text no UTF-16 form carries
  return ::_putenv_s(name.c_str(), value.c_str()) == 0 &&
         ::SetEnvironmentVariableW(wide_name->c_str(), wide_value->c_str());
}

}  // namespace qorva
