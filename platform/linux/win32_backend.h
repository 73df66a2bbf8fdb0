#pragma once
// The Linux meaning of the Windows calls. Its shell half (windows, icons, notifications over
// the session D-Bus) lives in win32_shell.cpp; its kernel half (admin test, elevation with
// pkexec, process trims with process_madvise) in win32_kernel.cpp.
#include "platform/win32_backend.h"

namespace qorva::win32 {

class LinuxBackend : public Backend {
 public:
  HWND create_window(DWORD, LPCWSTR, LPCWSTR, DWORD, int, int, int, int, HWND, HMENU, HINSTANCE,
                     LPVOID) override;
  BOOL destroy_window(HWND hwnd) override;
  HANDLE load_image(HINSTANCE, LPCWSTR name, UINT type, int cx, int cy, UINT load) override;
  HICON load_icon(HINSTANCE, LPCWSTR name) override;
  BOOL shell_notify_icon(DWORD message, NOTIFYICONDATAW* data) override;
  BOOL is_user_an_admin() override;
  HINSTANCE shell_execute(HWND, LPCWSTR op, LPCWSTR file, LPCWSTR params, LPCWSTR dir,
                          int show) override;
  HANDLE open_process(DWORD access, BOOL inherit, DWORD pid) override;
  BOOL set_process_working_set_size(HANDLE process, SIZE_T min, SIZE_T max) override;
  HANDLE get_current_process() override;
  BOOL close_handle(HANDLE handle) override;
};

}  // namespace qorva::win32
