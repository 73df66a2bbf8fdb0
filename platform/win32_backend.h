#pragma once
// What stands behind the Windows calls. The default backend is the system's: on Windows the
// calls themselves, on Linux their mapping onto desktop notifications (session D-Bus) and the
// kernel. Tests install a RecordingBackend.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace qorva::win32 {

class Backend {
 public:
  virtual ~Backend() = default;
  virtual HWND create_window(DWORD ex_style, LPCWSTR class_name, LPCWSTR window_name, DWORD style,
                             int x, int y, int w, int h, HWND parent, HMENU menu,
                             HINSTANCE instance, LPVOID param) = 0;
  virtual BOOL destroy_window(HWND hwnd) = 0;
  virtual HANDLE load_image(HINSTANCE inst, LPCWSTR name, UINT type, int cx, int cy, UINT load) = 0;
  virtual HICON load_icon(HINSTANCE inst, LPCWSTR name) = 0;
  virtual BOOL shell_notify_icon(DWORD message, NOTIFYICONDATAW* data) = 0;
  virtual BOOL is_user_an_admin() = 0;
  virtual HINSTANCE shell_execute(HWND hwnd, LPCWSTR op, LPCWSTR file, LPCWSTR params, LPCWSTR dir,
                                  int show) = 0;
  virtual HANDLE open_process(DWORD access, BOOL inherit, DWORD pid) = 0;
  virtual BOOL set_process_working_set_size(HANDLE process, SIZE_T min, SIZE_T max) = 0;
  virtual HANDLE get_current_process() = 0;
  virtual BOOL close_handle(HANDLE handle) = 0;
};

// The backend the calls go to; the system's unless a test installed another.
Backend& backend();
// Installs a backend (nullptr restores the system's); returns the previous one.
Backend* set_backend(Backend* b);
// The system's backend itself.
Backend& system_backend();

// Keeps every call with its record. Each result is a setting, unless the recording passes the
// calls on to another backend (`forward_to`), whose results it then returns and records.
// Thread-safe.
class RecordingBackend : public Backend {
 public:
  // Texts are UTF-16 units as std::u16string on both systems, so tests compare them alike.
  struct Call {
    std::string function;               // "CreateWindowExW", "Shell_NotifyIconW", ...
    DWORD message = 0;                  // Shell_NotifyIconW: NIM_*
    NOTIFYICONDATAW record{};           // Shell_NotifyIconW: a copy of the record
    std::u16string text1, text2;        // class / window name, verb / file, image path ...
    std::u16string text3;               // ShellExecuteW parameters
    uintptr_t handle = 0;               // the handle passed in or returned
    uint64_t number1 = 0, number2 = 0;  // ids, access masks, sizes, flags
    uint64_t result = 0;                // what the call returned (a handle, TRUE/FALSE)
  };

  RecordingBackend() = default;
  explicit RecordingBackend(Backend& forward_to) : forward_(&forward_to) {}

  BOOL notify_result = TRUE;       // what Shell_NotifyIconW returns
  bool icon_load_succeeds = true;  // whether LoadImageW gives a handle
  BOOL admin = FALSE;              // what IsUserAnAdmin returns
  bool open_process_succeeds = true;
  uintptr_t shell_execute_result = 42;  // what ShellExecuteW returns (above 32: started)

  std::vector<Call> calls() const;
  std::vector<Call> calls_of(const std::string& function) const;
  void clear();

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

 private:
  void add(Call c);
  uintptr_t new_handle();
  Backend* forward_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  uintptr_t next_handle_ = 0x1000;
};

// Installs a backend for the length of a scope.
class ScopedBackend {
 public:
  explicit ScopedBackend(Backend& b) : previous_(set_backend(&b)) {}
  ~ScopedBackend() { set_backend(previous_); }
  ScopedBackend(const ScopedBackend&) = delete;
  ScopedBackend& operator=(const ScopedBackend&) = delete;

 private:
  Backend* previous_;
};

// A text out of a fixed UTF-16 field (up to its NUL).
std::u16string field_text(const WCHAR* field, size_t capacity);
// A text given to a call, or empty for a null pointer or an integer resource id.
std::u16string call_text(LPCWSTR text);
// The UTF-8 form of such a text; an unpaired surrogate throws std::system_error
// (invalid_argument).
std::string utf8_text(std::u16string_view text);

}  // namespace qorva::win32
