/*
 * Holds the process's one LinuxBackend, built on first use.
 */
#include "platform/win32/linux_backend.h"

namespace qorva::win32 {

Backend& linux_backend() {
  static LinuxBackend b;
  return b;
}

}  // namespace qorva::win32
