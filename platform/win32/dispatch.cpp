// The Windows call names, dispatched to the installed backend.
#include <atomic>

#include "platform/win32/backend.h"

namespace qorva::win32 {
namespace {
// Not owned here, and nothing in this file deletes it; null means no backend has been installed.
std::atomic<Backend*> g_backend{nullptr};
}

// Looks the pointer up anew on each call, so a newly installed backend takes effect from the next
// call; with none installed, linux_backend() answers.
Backend& backend() {
  Backend* b = g_backend.load(std::memory_order_acquire);
  return b ? *b : linux_backend();
}

// Returns the backend that was installed before (null for none), so a caller can put it back
// later; passing null returns to the default. The release half pairs with the acquire load in
// backend(): a thread that sees the new pointer also sees what was written to the object before.
Backend* set_backend(Backend* b) {
  return g_backend.exchange(b, std::memory_order_acq_rel);
}

// Stops at the first NUL or at capacity, so a field filled to its last unit is not read past its
// end.
std::u16string field_text(const WCHAR* field, size_t capacity) {
  size_t n = 0;
  while (n < capacity && field[n] != 0) ++n;
  return std::u16string(field, n);
}

// Null falls below the limit too and gives an empty text, as does IDI_APPLICATION (32512, below
// 65536).
std::u16string call_text(LPCWSTR text) {
  // Integer resource ids (MAKEINTRESOURCEW) sit below 0x10000 and are no text.
  if (reinterpret_cast<uintptr_t>(text) < 0x10000) return {};
  return std::u16string(text);
}

}  // namespace qorva::win32

using qorva::win32::backend;

HWND CreateWindowExW(DWORD ex_style, LPCWSTR class_name, LPCWSTR window_name, DWORD style, int x,
                     int y, int w, int h, HWND parent, HMENU menu, HINSTANCE instance,
                     LPVOID param) {
  return backend().create_window(ex_style, class_name, window_name, style, x, y, w, h, parent, menu,
                                 instance, param);
}
BOOL DestroyWindow(HWND hwnd) {
  return backend().destroy_window(hwnd);
}
HANDLE LoadImageW(HINSTANCE inst, LPCWSTR name, UINT type, int cx, int cy, UINT load) {
  return backend().load_image(inst, name, type, cx, cy, load);
}
HICON LoadIconW(HINSTANCE inst, LPCWSTR name) {
  return backend().load_icon(inst, name);
}
BOOL Shell_NotifyIconW(DWORD message, NOTIFYICONDATAW* data) {
  return backend().shell_notify_icon(message, data);
}
BOOL IsUserAnAdmin() {
  return backend().is_user_an_admin();
}
HINSTANCE ShellExecuteW(HWND hwnd, LPCWSTR op, LPCWSTR file, LPCWSTR params, LPCWSTR dir,
                        int show) {
  return backend().shell_execute(hwnd, op, file, params, dir, show);
}
HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD pid) {
  return backend().open_process(access, inherit, pid);
}
BOOL SetProcessWorkingSetSize(HANDLE process, SIZE_T min, SIZE_T max) {
  return backend().set_process_working_set_size(process, min, max);
}
HANDLE GetCurrentProcess() {
  return backend().get_current_process();
}
BOOL CloseHandle(HANDLE handle) {
  return backend().close_handle(handle);
}
