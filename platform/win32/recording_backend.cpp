/*
 * Answers each Windows call without touching the system: it notes the call's name and chosen
 * arguments in a Call, appends that to a shared list through add(), and returns a made-up result.
 * Handles come from one running counter, and a few switches decide whether loading an icon,
 * opening a process, notifying or the admin question succeeds. One mutex guards the list and the
 * counter, so calls may come from several threads.
 */
#include "platform/win32/backend.h"

namespace qorva::win32 {
namespace {
RecordingBackend::Call named(const char* function) {
  RecordingBackend::Call c;
  c.function = function;
  return c;
}
}  // namespace

// Hands out a copy, so the caller can go through it while other threads keep adding.
std::vector<RecordingBackend::Call> RecordingBackend::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Matches the exact name given to named(), such as "LoadIconW", and keeps the order of the calls;
// an unknown name gives an empty list.
std::vector<RecordingBackend::Call> RecordingBackend::calls_of(const std::string& function) const {
  std::lock_guard lock(mutex_);
  std::vector<Call> out;
  for (const Call& c : calls_) {
    if (c.function == function) out.push_back(c);
  }
  return out;
}

// The handle counter runs on, so handles given out later do not repeat earlier ones.
void RecordingBackend::clear() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

void RecordingBackend::add(Call c) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(c));
}

HWND RecordingBackend::create_window(DWORD ex_style, LPCWSTR class_name, LPCWSTR window_name,
                                     DWORD style, int, int, int, int, HWND, HMENU, HINSTANCE,
                                     LPVOID) {
  Call c = named("CreateWindowExW");
  c.text1 = call_text(class_name);
  c.text2 = call_text(window_name);
  c.number1 = ex_style;
  c.number2 = style;
  {
    // The inner scope ends this lock before add() takes the same mutex.
    std::lock_guard lock(mutex_);
    c.handle = next_handle_++;
  }
  add(c);
  return reinterpret_cast<HWND>(c.handle);
}

BOOL RecordingBackend::destroy_window(HWND hwnd) {
  Call c = named("DestroyWindow");
  c.handle = reinterpret_cast<uintptr_t>(hwnd);
  add(c);
  return TRUE;
}

HANDLE RecordingBackend::load_image(HINSTANCE, LPCWSTR name, UINT type, int cx, int cy, UINT load) {
  Call c = named("LoadImageW");
  c.text1 = call_text(name);
  c.number1 = type;
  c.number2 = load;
  (void)cx;
  (void)cy;
  // A failed load uses up no handle number but is recorded all the same.
  if (icon_load_succeeds) {
    std::lock_guard lock(mutex_);
    c.handle = next_handle_++;
  }
  add(c);
  return reinterpret_cast<HANDLE>(c.handle);
}

HICON RecordingBackend::load_icon(HINSTANCE, LPCWSTR name) {
  Call c = named("LoadIconW");
  // Kept as a number because call_text() would turn a resource id into an empty text:
  // IDI_APPLICATION is recorded as 32512.
  c.number1 = reinterpret_cast<uintptr_t>(name);
  {
    std::lock_guard lock(mutex_);
    c.handle = next_handle_++;
  }
  add(c);
  return reinterpret_cast<HICON>(c.handle);
}

BOOL RecordingBackend::shell_notify_icon(DWORD message, NOTIFYICONDATAW* data) {
  Call c = named("Shell_NotifyIconW");
  c.message = message;
  // Copied, so the caller may reuse or change its record after the call.
  if (data) c.record = *data;
  add(c);
  return notify_result;
}

BOOL RecordingBackend::is_user_an_admin() {
  add(named("IsUserAnAdmin"));
  return admin;
}

HINSTANCE RecordingBackend::shell_execute(HWND, LPCWSTR op, LPCWSTR file, LPCWSTR params, LPCWSTR,
                                          int show) {
  Call c = named("ShellExecuteW");
  c.text1 = call_text(op);
  c.text2 = call_text(file);
  c.text3 = call_text(params);
  c.number1 = static_cast<uint64_t>(show);
  add(c);
  // ShellExecuteW reports success by a value above 32, so 42 reads as success.
  return reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(42));
}

HANDLE RecordingBackend::open_process(DWORD access, BOOL, DWORD pid) {
  Call c = named("OpenProcess");
  c.number1 = access;
  c.number2 = pid;
  if (open_process_succeeds) {
    std::lock_guard lock(mutex_);
    c.handle = next_handle_++;
  }
  add(c);
  return reinterpret_cast<HANDLE>(c.handle);
}

BOOL RecordingBackend::set_process_working_set_size(HANDLE process, SIZE_T min, SIZE_T max) {
  Call c = named("SetProcessWorkingSetSize");
  c.handle = reinterpret_cast<uintptr_t>(process);
  c.number1 = min;
  c.number2 = max;
  add(c);
  return TRUE;
}

HANDLE RecordingBackend::get_current_process() {
  add(named("GetCurrentProcess"));
  return INVALID_HANDLE_VALUE;  // the pseudo-handle -1
}

BOOL RecordingBackend::close_handle(HANDLE handle) {
  Call c = named("CloseHandle");
  c.handle = reinterpret_cast<uintptr_t>(handle);
  add(c);
  return TRUE;
}

}  // namespace qorva::win32
