// Placeholder until the kernel half of the layer lands.
#include "platform/win32/linux_backend.h"

namespace qorva::win32 {

BOOL LinuxBackend::is_user_an_admin() { return FALSE; }
HINSTANCE LinuxBackend::shell_execute(HWND, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, int) {
  return nullptr;
}
HANDLE LinuxBackend::open_process(DWORD, BOOL, DWORD) { return nullptr; }
BOOL LinuxBackend::set_process_working_set_size(HANDLE, SIZE_T, SIZE_T) { return FALSE; }
HANDLE LinuxBackend::get_current_process() { return INVALID_HANDLE_VALUE; }
BOOL LinuxBackend::close_handle(HANDLE) { return FALSE; }

}  // namespace qorva::win32
