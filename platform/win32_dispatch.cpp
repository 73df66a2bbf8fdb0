// The Windows call names, dispatched to the installed backend.
#include <atomic>
#include <system_error>

#include "common/utf8.h"
#include "platform/win32_backend.h"

namespace qorva::win32 {
namespace {
std::atomic<Backend*> g_backend{nullptr};
}

Backend& backend() {
  Backend* b = g_backend.load(std::memory_order_acquire);
  return b ? *b : system_backend();
}

Backend* set_backend(Backend* b) {
  return g_backend.exchange(b, std::memory_order_acq_rel);
}

std::u16string field_text(const WCHAR* field, size_t capacity) {
  size_t n = 0;
  while (n < capacity && field[n] != 0) ++n;
  return std::u16string(field, field + n);
}

std::u16string call_text(LPCWSTR text) {
  // Integer resource ids (MAKEINTRESOURCEW) sit below 0x10000 and are no text.
  if (reinterpret_cast<uintptr_t>(text) < 0x10000) return {};
  return std::u16string(text, text + WideView(text).size());
}

std::string utf8_text(std::u16string_view text) {
  auto utf8 = utf16_to_utf8(text);
  if (!utf8) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument), "not UTF-16");
  }
  return *utf8;
}

HWND CreateWindowExWCall::operator()(DWORD ex_style, LPCWSTR class_name, LPCWSTR window_name,
                                     DWORD style, int x, int y, int width, int height, HWND parent,
                                     HMENU menu, HINSTANCE instance, LPVOID param) const {
  return backend().create_window(ex_style, class_name, window_name, style, x, y, width, height,
                                 parent, menu, instance, param);
}
BOOL DestroyWindowCall::operator()(HWND hwnd) const {
  return backend().destroy_window(hwnd);
}
HANDLE LoadImageWCall::operator()(HINSTANCE instance, LPCWSTR name, UINT type, int cx, int cy,
                                  UINT load) const {
  return backend().load_image(instance, name, type, cx, cy, load);
}
HICON LoadIconWCall::operator()(HINSTANCE instance, LPCWSTR name) const {
  return backend().load_icon(instance, name);
}
BOOL Shell_NotifyIconWCall::operator()(DWORD message, NOTIFYICONDATAW* data) const {
  return backend().shell_notify_icon(message, data);
}
BOOL IsUserAnAdminCall::operator()() const {
  return backend().is_user_an_admin();
}
HINSTANCE ShellExecuteWCall::operator()(HWND hwnd, LPCWSTR operation, LPCWSTR file,
                                        LPCWSTR parameters, LPCWSTR directory, int show) const {
  return backend().shell_execute(hwnd, operation, file, parameters, directory, show);
}
HANDLE OpenProcessCall::operator()(DWORD access, BOOL inherit, DWORD pid) const {
  return backend().open_process(access, inherit, pid);
}
BOOL SetProcessWorkingSetSizeCall::operator()(HANDLE process, SIZE_T minimum,
                                              SIZE_T maximum) const {
  return backend().set_process_working_set_size(process, minimum, maximum);
}
HANDLE GetCurrentProcessCall::operator()() const {
  return backend().get_current_process();
}
BOOL CloseHandleCall::operator()(HANDLE handle) const {
  return backend().close_handle(handle);
}

}  // namespace qorva::win32
