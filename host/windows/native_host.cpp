// The console's native window on Windows: the page from the loopback server in a web view (the
// webview library's DLL beside the program, loaded at run time; the HTTP bridge is its only
// link to us), in one frameless window of fixed size. Where no web view can be made (no
// WebView2 runtime, no DLL), the page opens in Edge's app mode or else in the default browser,
// and the console runs until the page's close, with a message loop of its own for dispatch()
// and the choosers.
#include <windows.h>
// After windows.h.
#include <shellapi.h>
#include <shobjidl.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "common/fs_path.h"
#include "common/log.h"
#include "host/native_host.h"
#include "platform/file_ops.h"
#include "platform/install_paths.h"
#include "platform/random_bytes.h"
#include "platform/windows/command_line.h"
#include "platform/windows/wide_text.h"

namespace qorva {
namespace {

using windows::Handle;
using windows::narrow;
using windows::widen_or_throw;

// The webview library's C API, the calls used here.
using webview_t = void*;
using DispatchedFn = void (*)(webview_t, void* arg);
constexpr int WEBVIEW_HINT_FIXED = 3;

struct WebviewApi {
  webview_t (*create)(int debug, void* window) = nullptr;
  int (*destroy)(webview_t) = nullptr;
  int (*run)(webview_t) = nullptr;
  int (*terminate)(webview_t) = nullptr;
  int (*dispatch)(webview_t, DispatchedFn, void* arg) = nullptr;
  void* (*get_window)(webview_t) = nullptr;
  int (*set_title)(webview_t, const char* title) = nullptr;
  int (*set_size)(webview_t, int width, int height, int hint) = nullptr;
  int (*navigate)(webview_t, const char* url) = nullptr;
};

constexpr UINT WM_RUN_TASK = WM_APP + 1;
constexpr const wchar_t* TASK_WINDOW_CLASS = L"QorvaHostTasks";
constexpr const wchar_t* APP_PATHS_EDGE =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";

std::string hresult_text(const std::string& what, HRESULT hr) {
  return what + ": " + std::system_category().message(hr);
}

// The functions handed to the UI thread and not yet run, by a number that is never reused (the
// webview library and the message queue carry only that number). Once the loop is over the rest
// are dropped and later ones refused, so whoever waits on one (a chooser's caller) learns at once
// that it will never run. One per process, as the host is: the library's callback has no other
// way to reach it.
class PendingTasks {
 public:
  // The task's number; 0 (and the function destroyed) when the loop is over.
  uint64_t add(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    if (closed_) return 0;
    tasks_.emplace(++last_, std::move(fn));
    return last_;
  }
  // Runs the task unless it was dropped; nothing may unwind into the DLL or the message loop.
  void run(uint64_t id) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex_);
      auto it = tasks_.find(id);
      if (it == tasks_.end()) return;
      fn = std::move(it->second);
      tasks_.erase(it);
    }
    try {
      fn();
    } catch (...) {
    }
  }
  void drop(uint64_t id) {
    std::function<void()> gone;
    std::lock_guard lock(mutex_);
    if (auto it = tasks_.find(id); it != tasks_.end()) {
      gone = std::move(it->second);
      tasks_.erase(it);
    }
  }
  void close() {
    std::map<uint64_t, std::function<void()>> gone;
    std::lock_guard lock(mutex_);
    closed_ = true;
    gone.swap(tasks_);
  }

 private:
  std::mutex mutex_;
  std::map<uint64_t, std::function<void()>> tasks_;
  uint64_t last_ = 0;
  bool closed_ = false;
};

PendingTasks& pending_tasks() {
  static PendingTasks tasks;
  return tasks;
}

void run_webview_task(webview_t, void* arg) {
  pending_tasks().run(reinterpret_cast<uintptr_t>(arg));
}

LRESULT CALLBACK task_window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_RUN_TASK) {
    pending_tasks().run(static_cast<uint64_t>(lparam));
    return 0;
  }
  return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

template <typename F>
void resolve(HMODULE module, const char* name, F& fn) {
  FARPROC proc = ::GetProcAddress(module, name);
  if (!proc) throw std::runtime_error(std::string("libwebview.dll 缺少 ") + name);
  fn = reinterpret_cast<F>(reinterpret_cast<void (*)()>(proc));
}

// Only the copy beside the program, by its full path: never one planted along the search path.
// Kept loaded for the life of the process (its threads may outlive the window).
WebviewApi load_webview() {
  const std::string program = executable_path();
  if (program.empty()) windows::throw_last_error("GetModuleFileNameW");
  const std::filesystem::path path = fs_path(program).replace_filename(L"libwebview.dll");
  HMODULE module = ::LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!module) {
    throw std::runtime_error("无法加载 " + path_text(path) + ": " +
                             windows::last_error().message());
  }
  WebviewApi api;
  try {
    resolve(module, "webview_create", api.create);
    resolve(module, "webview_destroy", api.destroy);
    resolve(module, "webview_run", api.run);
    resolve(module, "webview_terminate", api.terminate);
    resolve(module, "webview_dispatch", api.dispatch);
    resolve(module, "webview_get_window", api.get_window);
    resolve(module, "webview_set_title", api.set_title);
    resolve(module, "webview_set_size", api.set_size);
    resolve(module, "webview_navigate", api.navigate);
  } catch (...) {
    ::FreeLibrary(module);
    throw;
  }
  return api;
}

// A new folder under the temporary folder, the user's alone; its UTF-8 path.
std::string make_private_temp_folder(const std::string& stem) {
  wchar_t temp[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, temp);
  if (n == 0 || n > MAX_PATH) windows::throw_last_error("GetTempPathW");
  for (int attempt = 0;; ++attempt) {
    uint32_t salt = 0;
    random_bytes(&salt, sizeof salt);
    wchar_t name[32];
    std::swprintf(name, 32, L"-%lu-%08x", static_cast<unsigned long>(::GetCurrentProcessId()),
                  salt);
    const std::wstring path = temp + widen_or_throw(stem) + name;
    if (::CreateDirectoryW(path.c_str(), nullptr)) {
      make_private_folder(narrow(path));
      return narrow(path);
    }
    if (::GetLastError() != ERROR_ALREADY_EXISTS || attempt == 8) {
      windows::throw_last_error("CreateDirectoryW", narrow(path));
    }
  }
}

// The browser processes of a web view or of Edge may hold files in it a moment after they end.
void remove_folder_soon(const std::string& path) {
  if (path.empty()) return;
  for (int attempt = 0; attempt < 30; ++attempt) {
    std::error_code ec;
    std::filesystem::remove_all(fs_path(path), ec);
    if (!std::filesystem::exists(fs_path(path), ec) && !ec) return;
    ::Sleep(100);
  }
}

struct Colour {
  COLORREF ref;
  std::wstring argb;  // "FFRRGGBB", as WebView2 reads its default background
};

Colour parse_colour(const std::string& text) {
  unsigned r = 0xF6, g = 0xF7, b = 0xF9;
  unsigned rr = 0, gg = 0, bb = 0;
  char end = 0;
  if (text.size() == 7 && std::sscanf(text.c_str(), "#%2x%2x%2x%c", &rr, &gg, &bb, &end) == 3) {
    r = rr, g = gg, b = bb;
  }
  wchar_t argb[9];
  std::swprintf(argb, 9, L"FF%02X%02X%02X", r, g, b);
  return {RGB(r, g, b), argb};
}

// The path in App Paths, the user's own entry first.
std::wstring edge_path() {
  struct Place {
    HKEY root;
    DWORD view;
  };
  for (const Place place : {Place{HKEY_CURRENT_USER, 0}, Place{HKEY_LOCAL_MACHINE, 0},
                            Place{HKEY_LOCAL_MACHINE, RRF_SUBKEY_WOW6432KEY}}) {
    wchar_t value[MAX_PATH * 2];
    DWORD size = sizeof value;
    if (::RegGetValueW(place.root, APP_PATHS_EDGE, nullptr, RRF_RT_REG_SZ | place.view, nullptr,
                       value, &size) != ERROR_SUCCESS) {
      continue;
    }
    std::wstring path(value);
    if (path.size() >= 2 && path.front() == L'"' && path.back() == L'"') {
      path = path.substr(1, path.size() - 2);
    }
    if (!path.empty()) return path;
  }
  return {};
}

// Asks the windows of a process we started to close, as their own close button would.
void close_windows_of(DWORD pid) {
  ::EnumWindows(
      [](HWND hwnd, LPARAM arg) -> BOOL {
        DWORD owner = 0;
        ::GetWindowThreadProcessId(hwnd, &owner);
        if (owner == static_cast<DWORD>(arg) && ::IsWindowVisible(hwnd)) {
          ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
        }
        return TRUE;
      },
      static_cast<LPARAM>(pid));
}

template <typename T>
struct ComRelease {
  void operator()(T* p) const {
    if (p) p->Release();
  }
};
template <typename T>
using ComPtr = std::unique_ptr<T, ComRelease<T>>;

// The system's chooser, owned by a hidden window kept above the rest so it never opens behind
// another window. On the UI thread.
std::string show_chooser(const std::string& title, bool folder) {
  IFileOpenDialog* raw = nullptr;
  HRESULT hr =
      ::CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&raw));
  if (FAILED(hr)) throw std::runtime_error(hresult_text("IFileOpenDialog", hr));
  ComPtr<IFileOpenDialog> dialog(raw);
  FILEOPENDIALOGOPTIONS options = 0;
  dialog->GetOptions(&options);
  options |=
      FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST | (folder ? FOS_PICKFOLDERS : FOS_FILEMUSTEXIST);
  dialog->SetOptions(options);
  dialog->SetTitle(widen_or_throw(title).c_str());

  HWND owner = ::CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, L"STATIC", L"", WS_POPUP, 0, 0,
                                 0, 0, nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
  hr = dialog->Show(owner);
  if (owner) ::DestroyWindow(owner);
  if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return {};
  if (FAILED(hr)) throw std::runtime_error(hresult_text("IFileOpenDialog::Show", hr));

  IShellItem* item_raw = nullptr;
  hr = dialog->GetResult(&item_raw);
  if (FAILED(hr)) throw std::runtime_error(hresult_text("IFileOpenDialog::GetResult", hr));
  ComPtr<IShellItem> item(item_raw);
  PWSTR name = nullptr;
  hr = item->GetDisplayName(SIGDN_FILESYSPATH, &name);
  if (FAILED(hr)) throw std::runtime_error(hresult_text("IShellItem::GetDisplayName", hr));
  std::string path;
  try {
    path = narrow(name);
  } catch (...) {
    ::CoTaskMemFree(name);
    throw;
  }
  ::CoTaskMemFree(name);
  return path;
}

class WindowsHost;

class HostWindow : public ServedWindow {
 public:
  HostWindow(WindowsHost& host, EventHub& events) : ServedWindow(events), host_(host) {}
  void minimize() override;
  void destroy() override;

 private:
  WindowsHost& host_;
};

class WindowsHost : public ServedHost {
 public:
  WindowsHost();
  ~WindowsHost() override;
  const char* backend_name() const override { return "native"; }
  std::shared_ptr<Window> create_window(const WindowSettings& settings) override;
  void prepare(const WindowSettings& settings) override;
  void open_window() override;
  void quit() override;
  void run() override;
  void dispatch(std::function<void()> fn) override;
  std::string choose_folder(const std::string& title) override { return _choose(title, true); }
  std::string choose_file(const std::string& title) override { return _choose(title, false); }
  bool present_page() override;

  void minimize_window();
  void close_window(const Window* window);

 private:
  // The window: a web view, or where none can be made the page in a browser. On the UI thread.
  std::shared_ptr<Window> _make_window();
  void _make_web_view(const WindowSettings& settings);
  void _shape_window(const WindowSettings& settings, const Colour& background);
  void _start_move();
  void _run_web_view();
  // The host's own message loop, while the page is in a browser or there is no window: until
  // _wake() (on the UI thread) asks the loop to look again.
  void _pump();
  void _wake();
  void _open_page();
  void _start_edge();
  void _end_edge();
  std::string _choose(const std::string& title, bool folder);

  const DWORD ui_thread_;
  bool com_ = false;
  HWND tasks_ = nullptr;  // a message-only window: dispatch() before and after the web view
  WebviewApi api_;
  std::mutex
      view_mutex_;  // guards view_ for dispatch() from other threads; written on the UI thread
  webview_t view_ = nullptr;
  HWND hwnd_ = nullptr;
  std::atomic<bool> browser_ = false;
  WindowSettings settings_;   // written by prepare(), before any window
  bool want_window_ = false;  // on the UI thread: open_window() asked for one
  bool page_opened_ = false;  // on the UI thread: the browser road opened the current page
  std::string view_data_;     // the web view's private user data folder
  std::string edge_data_;     // Edge's private profile
  std::vector<Handle> edge_processes_;
  HICON icons_[2] = {nullptr, nullptr};
  HBRUSH brush_ = nullptr;
};

void HostWindow::minimize() {
  host_.minimize_window();
}
void HostWindow::destroy() {
  host_.close_window(this);
}

WindowsHost::WindowsHost() : ui_thread_(::GetCurrentThreadId()) {
  const HRESULT hr = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  com_ = SUCCEEDED(hr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = task_window_proc;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = TASK_WINDOW_CLASS;
  ::RegisterClassExW(&wc);
  tasks_ = ::CreateWindowExW(0, TASK_WINDOW_CLASS, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                             wc.hInstance, nullptr);
  if (!tasks_) windows::throw_last_error("CreateWindowExW");
}

WindowsHost::~WindowsHost() {
  if (view_) {
    webview_t view = nullptr;
    {
      std::lock_guard lock(view_mutex_);
      std::swap(view, view_);
    }
    api_.destroy(view);
  }
  if (tasks_) ::DestroyWindow(tasks_);
  remove_folder_soon(view_data_);
  _end_edge();
  for (HICON icon : icons_) {
    if (icon) ::DestroyIcon(icon);
  }
  if (brush_) ::DeleteObject(brush_);
  if (com_) ::CoUninitialize();
}

void WindowsHost::dispatch(std::function<void()> fn) {
  if (!fn) return;
  if (::GetCurrentThreadId() == ui_thread_) {
    try {
      fn();
    } catch (...) {
    }
    return;
  }
  const uint64_t task = pending_tasks().add(std::move(fn));
  if (task == 0) return;
  std::lock_guard lock(view_mutex_);
  if (view_) {
    if (api_.dispatch(view_, run_webview_task, reinterpret_cast<void*>(task)) == 0) return;
  } else if (::PostMessageW(tasks_, WM_RUN_TASK, 0, static_cast<LPARAM>(task))) {
    return;
  }
  pending_tasks().drop(task);
}

void WindowsHost::prepare(const WindowSettings& settings) {
  PageServer& server = _start_server(settings);
  settings_ = settings;
  server.add_command("window_start_move", [this](const nlohmann::json&) {
    _start_move();
    return nlohmann::ordered_json{{"ok", true}};
  });
}

std::shared_ptr<Window> WindowsHost::create_window(const WindowSettings& settings) {
  if (_has_windows()) throw std::runtime_error("控制台只有一个窗口");
  prepare(settings);
  return _make_window();
}

std::shared_ptr<Window> WindowsHost::_make_window() {
  auto window = std::make_shared<HostWindow>(*this, server_->events());
  if (!browser_) {
    try {
      _make_web_view(settings_);
    } catch (const std::exception& e) {
      browser_ = true;
      ::SetEnvironmentVariableW(L"WEBVIEW2_USER_DATA_FOLDER", nullptr);
      ::SetEnvironmentVariableW(L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR", nullptr);
      remove_folder_soon(view_data_);
      view_data_.clear();
      log_line("系统", std::string("无法创建网页视图，改用 Edge 应用模式打开页面: ") + e.what());
    }
    // Which road the page took is the first thing to know when a window does not appear.
    if (!browser_) log_line("系统", "已用网页视图打开页面");
  }
  page_opened_ = false;
  _add_window(window);
  return window;
}

void WindowsHost::open_window() {
  dispatch([this] {
    if (quit_ || _has_windows()) return;
    want_window_ = true;
    _wake();
  });
}

void WindowsHost::quit() {
  quit_ = true;
  dispatch([this] {
    if (view_) {
      api_.terminate(view_);
    } else {
      _wake();
    }
  });
}

void WindowsHost::_wake() {
  // Only the host's own loop is woken: the web view's loop ends with its window.
  if (!view_) ::PostQuitMessage(0);
}

void WindowsHost::_make_web_view(const WindowSettings& settings) {
  api_ = load_webview();
  // Like an ephemeral context: WebView2 keeps its profile in a folder of this run, not the user's.
  view_data_ = make_private_temp_folder("qorva-webview");
  const Colour background = parse_colour(settings.background);
  ::SetEnvironmentVariableW(L"WEBVIEW2_USER_DATA_FOLDER", widen_or_throw(view_data_).c_str());
  // The colour the web view shows before the page paints.
  ::SetEnvironmentVariableW(L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR", background.argb.c_str());
  ::SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);

  webview_t view = api_.create(0, nullptr);
  if (!view) throw std::runtime_error("webview_create 未能创建网页视图 (没有 WebView2 运行时?)");
  hwnd_ = static_cast<HWND>(api_.get_window(view));
  if (!hwnd_) {
    api_.destroy(view);
    throw std::runtime_error("网页视图没有窗口");
  }
  {
    std::lock_guard lock(view_mutex_);
    view_ = view;
  }
  // Hidden until run(), as the window is everywhere else.
  ::ShowWindow(hwnd_, SW_HIDE);
  api_.set_title(view_, settings.title.c_str());
  api_.set_size(view_, settings.width, settings.height, WEBVIEW_HINT_FIXED);
  _shape_window(settings, background);
  api_.navigate(view_, server_->page_address().c_str());
}

void WindowsHost::_shape_window(const WindowSettings& settings, const Colour& background) {
  // Frameless: the page draws its own title bar. The minimise box and the system menu keep the
  // taskbar's minimise, restore and close.
  const DWORD style = WS_POPUP | WS_MINIMIZEBOX | WS_SYSMENU;
  const DWORD ex_style =
      (static_cast<DWORD>(::GetWindowLongPtrW(hwnd_, GWL_EXSTYLE)) | WS_EX_APPWINDOW) &
      ~(WS_EX_TOOLWINDOW | WS_EX_WINDOWEDGE | WS_EX_CLIENTEDGE | WS_EX_DLGMODALFRAME);
  ::SetWindowLongPtrW(hwnd_, GWL_STYLE, style);
  ::SetWindowLongPtrW(hwnd_, GWL_EXSTYLE, ex_style);

  UINT dpi = ::GetDpiForWindow(hwnd_);
  if (dpi == 0) dpi = USER_DEFAULT_SCREEN_DPI;
  RECT rect{0, 0, ::MulDiv(settings.width, dpi, USER_DEFAULT_SCREEN_DPI),
            ::MulDiv(settings.height, dpi, USER_DEFAULT_SCREEN_DPI)};
  ::AdjustWindowRectExForDpi(&rect, style, FALSE, ex_style, dpi);
  const int width = rect.right - rect.left;
  const int height = rect.bottom - rect.top;
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  int x = 0, y = 0;
  if (::GetMonitorInfoW(::MonitorFromWindow(hwnd_, MONITOR_DEFAULTTOPRIMARY), &monitor)) {
    const RECT& work = monitor.rcWork;
    x = work.left + std::max(0L, (work.right - work.left - width) / 2);
    y = work.top + std::max(0L, (work.bottom - work.top - height) / 2);
  }
  ::SetWindowPos(hwnd_, nullptr, x, y, width, height,
                 SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);

  brush_ = ::CreateSolidBrush(background.ref);
  if (brush_) ::SetClassLongPtrW(hwnd_, GCLP_HBRBACKGROUND, reinterpret_cast<LONG_PTR>(brush_));
  if (!settings.icon_path.empty()) {
    // A missing or unreadable icon leaves the default one; nothing to report.
    const std::wstring icon = widen_or_throw(settings.icon_path);
    const int sizes[2][2] = {
        {::GetSystemMetricsForDpi(SM_CXICON, dpi), ::GetSystemMetricsForDpi(SM_CYICON, dpi)},
        {::GetSystemMetricsForDpi(SM_CXSMICON, dpi), ::GetSystemMetricsForDpi(SM_CYSMICON, dpi)}};
    const WPARAM kinds[2] = {ICON_BIG, ICON_SMALL};
    for (int i = 0; i < 2; ++i) {
      icons_[i] = static_cast<HICON>(::LoadImageW(nullptr, icon.c_str(), IMAGE_ICON, sizes[i][0],
                                                  sizes[i][1], LR_LOADFROMFILE));
      if (icons_[i]) {
        ::SendMessageW(hwnd_, WM_SETICON, kinds[i], reinterpret_cast<LPARAM>(icons_[i]));
      }
    }
  }
}

void WindowsHost::_start_move() {
  dispatch([this] {
    if (!view_ || !hwnd_) return;
    // A move starts only while the button that pressed on the page is still down.
    const int button = ::GetSystemMetrics(SM_SWAPBUTTON) ? VK_RBUTTON : VK_LBUTTON;
    if (!(::GetAsyncKeyState(button) & 0x8000)) return;
    ::ReleaseCapture();
    ::SendMessageW(hwnd_, WM_NCLBUTTONDOWN, HTCAPTION, 0);
  });
}

void WindowsHost::minimize_window() {
  dispatch([this] {
    if (view_ && hwnd_) ::ShowWindow(hwnd_, SW_MINIMIZE);
  });
}

void WindowsHost::close_window(const Window* window) {
  if (browser_) {
    // The page in a browser: its window goes (Edge's, which we started); the console stays in
    // the background when it is to, and a later start opens the page again.
    _remove_window(window);
    if (!_stays_without_window()) quit_ = true;
    dispatch([this] {
      _end_edge();
      _wake();
    });
    return;
  }
  dispatch([this] {
    if (view_) api_.terminate(view_);
  });
}

bool WindowsHost::present_page() {
  if (!browser_) return false;
  // The page lives in a browser: a later start opens it again the same way.
  dispatch([this] {
    if (_has_windows()) _open_page();
  });
  return true;
}

void WindowsHost::run() {
  // Without a window too: a console in the background (a server and no window yet).
  while (server_ && !quit_) {
    if (want_window_) {
      want_window_ = false;
      if (!_has_windows()) _make_window();
    }
    if (view_) {
      _run_web_view();
      if (!_stays_without_window()) quit_ = true;
      continue;
    }
    if (browser_ && _has_windows() && !page_opened_) {
      page_opened_ = true;
      _open_page();
    }
    _pump();
  }
  _end_edge();
  // Whatever was dispatched too late never runs (its waiter learns so).
  pending_tasks().close();
  _stop_server();
}

void WindowsHost::_run_web_view() {
  ::ShowWindow(hwnd_, SW_SHOW);
  ::SetForegroundWindow(hwnd_);
  api_.run(view_);
  // The loop ends on terminate (the page's close) or when the window itself is closed.
  for (const auto& w : windows()) _remove_window(w.get());
  webview_t view = nullptr;
  {
    std::lock_guard lock(view_mutex_);
    std::swap(view, view_);
  }
  api_.destroy(view);
  hwnd_ = nullptr;
  remove_folder_soon(view_data_);
  view_data_.clear();
}

void WindowsHost::_pump() {
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
}

// The page's address carries its token: it goes to Edge or the shell, never into the log.
void WindowsHost::_open_page() {
  try {
    _start_edge();
    log_line("系统", "已用 Edge 应用模式打开页面");
    return;
  } catch (const std::exception& e) {
    log_line("系统",
             std::string("无法用 Edge 应用模式打开页面，改用默认浏览器打开页面: ") + e.what());
  }
  const INT_PTR shown = reinterpret_cast<INT_PTR>(::ShellExecuteW(
      nullptr, L"open", widen_or_throw(page_address()).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (shown > 32) {
    log_line("系统", "已用默认浏览器打开页面");
    return;
  }
  log_line("系统", "无法用默认浏览器打开页面: ShellExecuteW " + std::to_string(shown));
  // The last way in is the headless one: its file is kept, and the user is told where it is.
  _write_address_file();
  _no_way_in(address_file());
}

void WindowsHost::_start_edge() {
  const std::wstring edge = edge_path();
  if (edge.empty()) throw std::runtime_error("App Paths 中没有 msedge.exe");
  // A profile of this run: its own Edge instance and window, nothing kept in the user's profile.
  if (edge_data_.empty()) edge_data_ = make_private_temp_folder("qorva-edge");
  std::wstring line =
      windows::command_line(edge, {L"--app=" + widen_or_throw(page_address()),
                                   L"--user-data-dir=" + widen_or_throw(edge_data_),
                                   L"--no-first-run", L"--no-default-browser-check"});
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // Edge is a window program: it shares nothing of this console.
  if (!::CreateProcessW(edge.c_str(), line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS,
                        nullptr, nullptr, &startup, &process)) {
    windows::throw_last_error("CreateProcessW", narrow(edge));
  }
  ::CloseHandle(process.hThread);
  edge_processes_.emplace_back(process.hProcess);
}

void WindowsHost::_end_edge() {
  for (Handle& process : edge_processes_) {
    if (::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT) {
      close_windows_of(::GetProcessId(process.get()));
      ::WaitForSingleObject(process.get(), 3000);
    }
  }
  edge_processes_.clear();
  remove_folder_soon(edge_data_);
  edge_data_.clear();
}

std::string WindowsHost::_choose(const std::string& title, bool folder) {
  if (::GetCurrentThreadId() == ui_thread_) return show_chooser(title, folder);
  auto done = std::make_shared<std::promise<std::string>>();
  auto answer = done->get_future();
  dispatch([done, title, folder] {
    try {
      done->set_value(show_chooser(title, folder));
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  try {
    return answer.get();
  } catch (const std::future_error&) {
    throw std::runtime_error("窗口已关闭, 无法显示选择框");
  }
}

}  // namespace

std::unique_ptr<WindowHost> make_native_host() {
  return std::make_unique<WindowsHost>();
}

bool native_display_present() {
  return true;
}

}  // namespace qorva
