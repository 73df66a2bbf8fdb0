// Placeholder until the D-Bus notification backend lands.
#include "platform/win32/linux_backend.h"

namespace qorva::win32 {

// Null is how CreateWindowExW reports failure, so callers see that no window exists.
HWND LinuxBackend::create_window(DWORD, LPCWSTR, LPCWSTR, DWORD, int, int, int, int, HWND, HMENU,
                                 HINSTANCE, LPVOID) {
  return nullptr;
}
BOOL LinuxBackend::destroy_window(HWND) { return FALSE; }
HANDLE LinuxBackend::load_image(HINSTANCE, LPCWSTR, UINT, int, int, UINT) { return nullptr; }
HICON LinuxBackend::load_icon(HINSTANCE, LPCWSTR) { return nullptr; }
// FALSE for every message, NIM_ADD included; the record is never read, so null is accepted too.
BOOL LinuxBackend::shell_notify_icon(DWORD, NOTIFYICONDATAW*) { return FALSE; }

}  // namespace qorva::win32
