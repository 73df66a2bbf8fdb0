#include "platform/win32_backend.h"

namespace qorva::win32 {
namespace {
RecordingBackend::Call named(const char* function) {
  RecordingBackend::Call c;
  c.function = function;
  return c;
}

template <typename T>
uintptr_t bits(T handle) {
  return reinterpret_cast<uintptr_t>(handle);
}
}  // namespace

std::vector<RecordingBackend::Call> RecordingBackend::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<RecordingBackend::Call> RecordingBackend::calls_of(const std::string& function) const {
  std::lock_guard lock(mutex_);
  std::vector<Call> out;
  for (const Call& c : calls_) {
    if (c.function == function) out.push_back(c);
  }
  return out;
}

void RecordingBackend::clear() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

void RecordingBackend::add(Call c) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(c));
}

uintptr_t RecordingBackend::new_handle() {
  std::lock_guard lock(mutex_);
  return next_handle_++;
}

HWND RecordingBackend::create_window(DWORD ex_style, LPCWSTR class_name, LPCWSTR window_name,
                                     DWORD style, int x, int y, int w, int h, HWND parent,
                                     HMENU menu, HINSTANCE instance, LPVOID param) {
  Call c = named("CreateWindowExW");
  c.text1 = call_text(class_name);
  c.text2 = call_text(window_name);
  c.number1 = ex_style;
  c.number2 = style;
  c.handle = forward_ ? bits(forward_->create_window(ex_style, class_name, window_name, style, x, y,
                                                     w, h, parent, menu, instance, param))
                      : new_handle();
  c.result = c.handle;
  add(c);
  return reinterpret_cast<HWND>(c.handle);
}

BOOL RecordingBackend::destroy_window(HWND hwnd) {
  Call c = named("DestroyWindow");
  c.handle = bits(hwnd);
  const BOOL result = forward_ ? forward_->destroy_window(hwnd) : TRUE;
  c.result = static_cast<uint64_t>(result);
  add(c);
  return result;
}

HANDLE RecordingBackend::load_image(HINSTANCE instance, LPCWSTR name, UINT type, int cx, int cy,
                                    UINT load) {
  Call c = named("LoadImageW");
  c.text1 = call_text(name);
  c.number1 = type;
  c.number2 = load;
  if (forward_) {
    c.handle = bits(forward_->load_image(instance, name, type, cx, cy, load));
  } else if (icon_load_succeeds) {
    c.handle = new_handle();
  }
  c.result = c.handle;
  add(c);
  return reinterpret_cast<HANDLE>(c.handle);
}

HICON RecordingBackend::load_icon(HINSTANCE instance, LPCWSTR name) {
  Call c = named("LoadIconW");
  c.number1 = bits(name);
  c.handle = forward_ ? bits(forward_->load_icon(instance, name)) : new_handle();
  c.result = c.handle;
  add(c);
  return reinterpret_cast<HICON>(c.handle);
}

BOOL RecordingBackend::shell_notify_icon(DWORD message, NOTIFYICONDATAW* data) {
  Call c = named("Shell_NotifyIconW");
  c.message = message;
  if (data) c.record = *data;
  const BOOL result = forward_ ? forward_->shell_notify_icon(message, data) : notify_result;
  c.result = static_cast<uint64_t>(result);
  add(c);
  return result;
}

BOOL RecordingBackend::is_user_an_admin() {
  Call c = named("IsUserAnAdmin");
  const BOOL result = forward_ ? forward_->is_user_an_admin() : admin;
  c.result = static_cast<uint64_t>(result);
  add(c);
  return result;
}

HINSTANCE RecordingBackend::shell_execute(HWND hwnd, LPCWSTR op, LPCWSTR file, LPCWSTR params,
                                          LPCWSTR dir, int show) {
  Call c = named("ShellExecuteW");
  c.text1 = call_text(op);
  c.text2 = call_text(file);
  c.text3 = call_text(params);
  c.number1 = static_cast<uint64_t>(show);
  // Above 32 means started.
  const HINSTANCE result = forward_ ? forward_->shell_execute(hwnd, op, file, params, dir, show)
                                    : reinterpret_cast<HINSTANCE>(shell_execute_result);
  c.result = bits(result);
  add(c);
  return result;
}

HANDLE RecordingBackend::open_process(DWORD access, BOOL inherit, DWORD pid) {
  Call c = named("OpenProcess");
  c.number1 = access;
  c.number2 = pid;
  if (forward_) {
    c.handle = bits(forward_->open_process(access, inherit, pid));
  } else if (open_process_succeeds) {
    c.handle = new_handle();
  }
  c.result = c.handle;
  add(c);
  return reinterpret_cast<HANDLE>(c.handle);
}

BOOL RecordingBackend::set_process_working_set_size(HANDLE process, SIZE_T min, SIZE_T max) {
  Call c = named("SetProcessWorkingSetSize");
  c.handle = bits(process);
  c.number1 = min;
  c.number2 = max;
  const BOOL result = forward_ ? forward_->set_process_working_set_size(process, min, max) : TRUE;
  c.result = static_cast<uint64_t>(result);
  add(c);
  return result;
}

HANDLE RecordingBackend::get_current_process() {
  Call c = named("GetCurrentProcess");
  // The pseudo-handle -1, as the system gives it.
  c.handle = bits(forward_ ? forward_->get_current_process() : INVALID_HANDLE_VALUE);
  c.result = c.handle;
  add(c);
  return reinterpret_cast<HANDLE>(c.handle);
}

BOOL RecordingBackend::close_handle(HANDLE handle) {
  Call c = named("CloseHandle");
  c.handle = bits(handle);
  const BOOL result = forward_ ? forward_->close_handle(handle) : TRUE;
  c.result = static_cast<uint64_t>(result);
  add(c);
  return result;
}

}  // namespace qorva::win32
