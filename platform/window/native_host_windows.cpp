// The console's native window on Windows is still to come: asking for it says so, and the
// caller runs headless.
#include <stdexcept>

#include "platform/window/native_host.h"

namespace qorva {

std::unique_ptr<WindowHost> make_native_host() {
  throw std::runtime_error("Windows 版本尚无原生窗口");
}

}  // namespace qorva
