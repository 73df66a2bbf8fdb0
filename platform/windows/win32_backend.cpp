// The Windows calls themselves. Our record is the shell's version-2 layout, which the system
// reads by its cbSize. Opening a process honours QORVA_PROCESS_SCOPE as the process list does.
#include "platform/win32_backend.h"

#include <algorithm>
#include <exception>

#include "platform/process.h"
#include "platform/windows/wide_text.h"

namespace qorva::win32 {

namespace {

// Whether the process list of the safety seam holds the process; any doubt keeps it out.
bool in_scope(DWORD pid) {
  try {
    const std::vector<int> pids = system_processes().list_pids();
    return std::find(pids.begin(), pids.end(), static_cast<int>(pid)) != pids.end();
  } catch (const std::exception&) {
    return false;
  }
}

class WindowsBackend : public Backend {
 public:
  HWND create_window(DWORD ex_style, LPCWSTR class_name, LPCWSTR window_name, DWORD style, int x,
                     int y, int w, int h, HWND parent, HMENU menu, HINSTANCE instance,
                     LPVOID param) override {
    return ::CreateWindowExW(ex_style, class_name, window_name, style, x, y, w, h, parent, menu,
                             instance, param);
  }
  BOOL destroy_window(HWND hwnd) override { return ::DestroyWindow(hwnd); }
  HANDLE load_image(HINSTANCE instance, LPCWSTR name, UINT type, int cx, int cy,
                    UINT load) override {
    return ::LoadImageW(instance, name, type, cx, cy, load);
  }
  HICON load_icon(HINSTANCE instance, LPCWSTR name) override { return ::LoadIconW(instance, name); }
  BOOL shell_notify_icon(DWORD message, NOTIFYICONDATAW* data) override {
    // The fields up to cbSize are the system's, so the shell reads no further than ours.
    return ::Shell_NotifyIconW(message, reinterpret_cast<::NOTIFYICONDATAW*>(data));
  }
  BOOL is_user_an_admin() override { return ::IsUserAnAdmin(); }
  HINSTANCE shell_execute(HWND hwnd, LPCWSTR op, LPCWSTR file, LPCWSTR params, LPCWSTR dir,
                          int show) override {
    return ::ShellExecuteW(hwnd, op, file, params, dir, show);
  }
  HANDLE open_process(DWORD access, BOOL inherit, DWORD pid) override {
    HANDLE h = ::OpenProcess(access, inherit, pid);
    if (!h || !process_scope_from_env()) return h;
    // The open handle keeps the id from going to another process, so the test below is about
    // this very one.
    if (in_scope(pid)) return h;
    ::CloseHandle(h);
    ::SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  BOOL set_process_working_set_size(HANDLE process, SIZE_T min, SIZE_T max) override {
    return ::SetProcessWorkingSetSize(process, min, max);
  }
  HANDLE get_current_process() override { return ::GetCurrentProcess(); }
  BOOL close_handle(HANDLE handle) override { return ::CloseHandle(handle); }
};

}  // namespace

Backend& system_backend() {
  static WindowsBackend b;
  return b;
}

WideText wide_text(std::string_view utf8) {
  return windows::widen_or_throw(utf8);
}

}  // namespace qorva::win32
