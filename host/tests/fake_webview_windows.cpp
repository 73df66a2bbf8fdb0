// Stands in for libwebview.dll in the console's tests, where no WebView2 runtime exists: the
// webview library's C API over a plain top-level window with no web view in it. The window
// starts as the library's does (WS_OVERLAPPEDWINDOW, shown at once), run() is a normal message
// loop, dispatch() posts to the window and terminate() quits the loop. Every call goes to the
// file named by QORVA_FAKE_WEBVIEW_RECORD, one a line with the thread it came from ("ui" is the
// thread that created the view), and every 100 ms the window's state as well, when it changed.
#include <windows.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "platform/windows/wide_text.h"

namespace {

using qorva::windows::narrow;
using qorva::windows::widen_or_throw;

using DispatchedFn = void (*)(void* view, void* arg);

// The library's error codes, the ones a caller here can get.
constexpr int OK = 0;
constexpr int INVALID_ARGUMENT = -2;
constexpr int UNSPECIFIED = -1;
constexpr int HINT_NONE = 0;
constexpr int HINT_FIXED = 3;

constexpr UINT WM_DISPATCHED = WM_APP + 7;
constexpr UINT_PTR STATE_TIMER = 1;
constexpr const wchar_t* CLASS_NAME = L"QorvaFakeWebview";

struct View {
  HWND hwnd = nullptr;
  DWORD thread = 0;
  std::string last_state;
};

class Record {
 public:
  void line(const std::string& text) {
    std::lock_guard lock(mutex_);
    if (!opened_) {
      opened_ = true;
      wchar_t path[MAX_PATH * 2];
      const DWORD n = ::GetEnvironmentVariableW(L"QORVA_FAKE_WEBVIEW_RECORD", path, MAX_PATH * 2);
      if (n > 0 && n < MAX_PATH * 2) file_ = _wfopen(path, L"ab");
    }
    if (!file_) return;
    const std::string whole = text + "\n";
    std::fwrite(whole.data(), 1, whole.size(), file_);
    std::fflush(file_);
  }

 private:
  std::mutex mutex_;
  bool opened_ = false;
  std::FILE* file_ = nullptr;
};

Record& record() {
  static Record r;
  return r;
}

std::string thread_of(const View* view) {
  return view && ::GetCurrentThreadId() == view->thread ? "ui" : "other";
}

std::string text_of(const wchar_t* text) {
  try {
    return narrow(text);
  } catch (...) {
    return "?";
  }
}

std::string env_of(const wchar_t* name) {
  wchar_t value[MAX_PATH * 2];
  const DWORD n = ::GetEnvironmentVariableW(name, value, MAX_PATH * 2);
  return n > 0 && n < MAX_PATH * 2 ? text_of(value) : "";
}

std::string rect_text(const RECT& r) {
  char text[96];
  std::snprintf(text, sizeof text, "%ld,%ld,%ld,%ld", r.left, r.top, r.right, r.bottom);
  return text;
}

// The colour of the class's background brush, "none" when it is no solid brush.
std::string brush_text(HWND hwnd) {
  const auto brush = reinterpret_cast<HBRUSH>(::GetClassLongPtrW(hwnd, GCLP_HBRBACKGROUND));
  LOGBRUSH info{};
  if (!brush || ::GetObjectW(brush, sizeof info, &info) != sizeof info ||
      info.lbStyle != BS_SOLID) {
    return "none";
  }
  char text[8];
  std::snprintf(text, sizeof text, "%02X%02X%02X", GetRValue(info.lbColor), GetGValue(info.lbColor),
                GetBValue(info.lbColor));
  return text;
}

void record_state(View* view) {
  const HWND hwnd = view->hwnd;
  const auto style = static_cast<DWORD>(::GetWindowLongPtrW(hwnd, GWL_STYLE));
  const auto ex_style = static_cast<DWORD>(::GetWindowLongPtrW(hwnd, GWL_EXSTYLE));
  RECT client{}, window{};
  ::GetClientRect(hwnd, &client);
  ::GetWindowRect(hwnd, &window);
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  ::GetMonitorInfoW(::MonitorFromWindow(hwnd, MONITOR_DEFAULTTOPRIMARY), &monitor);
  wchar_t title[256] = L"";
  ::GetWindowTextW(hwnd, title, 256);
  char head[512];
  std::snprintf(head, sizeof head,
                "state caption=%d thickframe=%d popup=%d minimizebox=%d maximizebox=%d "
                "appwindow=%d toolwindow=%d visible=%d iconic=%d client=%ldx%ld dpi=%u",
                (style & WS_CAPTION) == WS_CAPTION, (style & WS_THICKFRAME) != 0,
                (style & WS_POPUP) != 0, (style & WS_MINIMIZEBOX) != 0,
                (style & WS_MAXIMIZEBOX) != 0, (ex_style & WS_EX_APPWINDOW) != 0,
                (ex_style & WS_EX_TOOLWINDOW) != 0, ::IsWindowVisible(hwnd) != 0,
                ::IsIconic(hwnd) != 0, client.right - client.left, client.bottom - client.top,
                ::GetDpiForWindow(hwnd));
  const std::string state = std::string(head) + " window=" + rect_text(window) +
                            " work=" + rect_text(monitor.rcWork) + " brush=" + brush_text(hwnd) +
                            " title=" + text_of(title);
  if (state == view->last_state) return;
  view->last_state = state;
  record().line(state);
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* view = reinterpret_cast<View*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (message) {
    case WM_DISPATCHED:
      reinterpret_cast<DispatchedFn>(wparam)(view, reinterpret_cast<void*>(lparam));
      return 0;
    case WM_TIMER:
      if (wparam == STATE_TIMER && view) record_state(view);
      return 0;
    case WM_CLOSE:
      record().line("close");
      ::DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      record().line("window destroyed");
      ::PostQuitMessage(0);
      return 0;
    default:
      return ::DefWindowProcW(hwnd, message, wparam, lparam);
  }
}

}  // namespace

extern "C" {

__declspec(dllexport) void* webview_create(int debug, void* window) {
  const std::string data = env_of(L"WEBVIEW2_USER_DATA_FOLDER");
  const DWORD attrs =
      data.empty() ? INVALID_FILE_ATTRIBUTES : ::GetFileAttributesW(widen_or_throw(data).c_str());
  record().line("create debug=" + std::to_string(debug) + " window=" + (window ? "given" : "none") +
                " pid=" + std::to_string(::GetCurrentProcessId()));
  record().line(
      "user data folder=" + data + " exists=" +
      (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) ? "1" : "0"));
  record().line("default background=" + env_of(L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR"));
  if (window) return nullptr;  // a window of the caller's own is not played here

  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = window_proc;
  wc.hInstance = instance;
  wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  wc.lpszClassName = CLASS_NAME;
  ::RegisterClassExW(&wc);
  auto* view = new View;
  view->thread = ::GetCurrentThreadId();
  view->hwnd = ::CreateWindowExW(0, CLASS_NAME, L"", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                 CW_USEDEFAULT, 640, 480, nullptr, nullptr, instance, nullptr);
  if (!view->hwnd) {
    delete view;
    return nullptr;
  }
  ::SetWindowLongPtrW(view->hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(view));
  ::ShowWindow(view->hwnd, SW_SHOW);
  ::UpdateWindow(view->hwnd);
  ::SetFocus(view->hwnd);
  ::SetTimer(view->hwnd, STATE_TIMER, 100, nullptr);
  return view;
}

__declspec(dllexport) int webview_destroy(void* w) {
  auto* view = static_cast<View*>(w);
  record().line("destroy thread=" + thread_of(view));
  if (!view) return INVALID_ARGUMENT;
  if (::IsWindow(view->hwnd)) {
    ::SetWindowLongPtrW(view->hwnd, GWLP_USERDATA, 0);
    ::DestroyWindow(view->hwnd);
  }
  delete view;
  return OK;
}

__declspec(dllexport) int webview_run(void* w) {
  auto* view = static_cast<View*>(w);
  record().line("run thread=" + thread_of(view));
  if (!view) return INVALID_ARGUMENT;
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  record().line("run ended");
  return OK;
}

__declspec(dllexport) int webview_terminate(void* w) {
  auto* view = static_cast<View*>(w);
  record().line("terminate thread=" + thread_of(view));
  if (!view) return INVALID_ARGUMENT;
  if (::GetCurrentThreadId() == view->thread) {
    ::PostQuitMessage(0);
  } else {
    ::PostThreadMessageW(view->thread, WM_QUIT, 0, 0);
  }
  return OK;
}

__declspec(dllexport) int webview_dispatch(void* w, DispatchedFn fn, void* arg) {
  auto* view = static_cast<View*>(w);
  record().line("dispatch thread=" + thread_of(view));
  if (!view || !fn) return INVALID_ARGUMENT;
  return ::PostMessageW(view->hwnd, WM_DISPATCHED, reinterpret_cast<WPARAM>(fn),
                        reinterpret_cast<LPARAM>(arg))
             ? OK
             : UNSPECIFIED;
}

__declspec(dllexport) void* webview_get_window(void* w) {
  auto* view = static_cast<View*>(w);
  record().line("get_window thread=" + thread_of(view));
  return view ? view->hwnd : nullptr;
}

__declspec(dllexport) int webview_set_title(void* w, const char* title) {
  auto* view = static_cast<View*>(w);
  record().line("set_title thread=" + thread_of(view) + " " + (title ? title : ""));
  if (!view || !title) return INVALID_ARGUMENT;
  try {
    ::SetWindowTextW(view->hwnd, widen_or_throw(title).c_str());
  } catch (...) {
    return INVALID_ARGUMENT;  // not UTF-8
  }
  return OK;
}

// As the library: a fixed size takes away the sizing frame and the maximise box, and the window
// is sized so that its client area, inside the original frame, is what was asked.
__declspec(dllexport) int webview_set_size(void* w, int width, int height, int hint) {
  auto* view = static_cast<View*>(w);
  record().line("set_size thread=" + thread_of(view) + " " + std::to_string(width) + "x" +
                std::to_string(height) + " hint=" + std::to_string(hint));
  if (!view) return INVALID_ARGUMENT;
  if (hint != HINT_NONE && hint != HINT_FIXED) return OK;  // limits only, not played here
  auto style = static_cast<DWORD>(::GetWindowLongPtrW(view->hwnd, GWL_STYLE));
  if (hint == HINT_FIXED) {
    style &= ~static_cast<DWORD>(WS_THICKFRAME | WS_MAXIMIZEBOX);
  } else {
    style |= WS_THICKFRAME | WS_MAXIMIZEBOX;
  }
  ::SetWindowLongPtrW(view->hwnd, GWL_STYLE, style);
  RECT r{0, 0, width, height};
  ::AdjustWindowRect(&r, WS_OVERLAPPEDWINDOW, FALSE);
  ::SetWindowPos(view->hwnd, nullptr, 0, 0, r.right - r.left, r.bottom - r.top,
                 SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOMOVE | SWP_FRAMECHANGED);
  return OK;
}

__declspec(dllexport) int webview_navigate(void* w, const char* url) {
  auto* view = static_cast<View*>(w);
  record().line("navigate thread=" + thread_of(view) + " " + (url ? url : ""));
  return view && url ? OK : INVALID_ARGUMENT;
}

}  // extern "C"
