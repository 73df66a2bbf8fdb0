// The tray icon on Windows: one notification-area icon of its own (id 1 on a hidden window of
// its own; the balloons keep their icons), its menu on a right click, the window on a left one.
// A thread owns the window and its message loop; an explorer that starts again (TaskbarCreated)
// gets the icon again.
#include "host/tray_icon.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/log.h"
#include "common/utf8.h"
#include "host/tray_icon_image.h"
#include "platform/win32.h"

namespace qorva {

namespace {

constexpr UINT TRAY_ID = 1;
constexpr UINT WM_TRAY_CALLBACK = WM_APP + 20;
constexpr UINT WM_TRAY_STATUS = WM_APP + 21;
constexpr UINT WM_TRAY_END = WM_APP + 22;
constexpr const wchar_t* WINDOW_CLASS = L"QorvaTrayIcon";

win32::WideText wide(const std::string& text) {
  return win32::wide_text(utf8_drop_ill_formed(text));
}

// An icon of the image's own size from straight ARGB pixels (a 32-bit DIB keeps its alpha).
HICON icon_from_image(const IconImage& image) {
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = image.width;
  header.bV5Height = -image.height;  // top-down, as the image is
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = ::GetDC(nullptr);
  HBITMAP color = ::CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS,
                                     &bits, nullptr, 0);
  ::ReleaseDC(nullptr, screen);
  if (!color) return nullptr;
  std::memcpy(bits, image.argb.data(), image.argb.size() * sizeof(uint32_t));
  HBITMAP mask = ::CreateBitmap(image.width, image.height, 1, 1, nullptr);
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = color;
  info.hbmMask = mask;
  HICON icon = mask ? ::CreateIconIndirect(&info) : nullptr;
  ::DeleteObject(color);
  if (mask) ::DeleteObject(mask);
  return icon;
}

// The image nearest the small icon's size.
const IconImage* small_image(const std::vector<IconImage>& images) {
  const int want = ::GetSystemMetrics(SM_CXSMICON);
  const IconImage* best = nullptr;
  for (const IconImage& image : images) {
    if (!best || std::abs(image.width - want) < std::abs(best->width - want)) best = &image;
  }
  return best;
}

class WindowsTrayIcon final : public TrayIcon {
 public:
  WindowsTrayIcon(TrayActions actions, const std::string& icon_path, const TrayStatus& status)
      : actions_(std::move(actions)), icon_path_(icon_path), status_(status) {
    thread_ = std::jthread([this] { _run(); });
    std::unique_lock lock(mutex_);
    started_.wait(lock, [this] { return started_flag_; });
  }

  ~WindowsTrayIcon() override {
    if (HWND hwnd = hwnd_.load()) ::PostMessageW(hwnd, WM_TRAY_END, 0, 0);
    thread_.join();
  }

  void set_status(const TrayStatus& status) override {
    {
      std::lock_guard lock(mutex_);
      if (status == status_) return;
      status_ = status;
    }
    if (HWND hwnd = hwnd_.load()) ::PostMessageW(hwnd, WM_TRAY_STATUS, 0, 0);
  }

 private:
  TrayStatus _status() const {
    std::lock_guard lock(mutex_);
    return status_;
  }

  void _run() {
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = window_proc;
    wc.hInstance = instance;
    wc.lpszClassName = WINDOW_CLASS;
    ::RegisterClassExW(&wc);  // already there for a second tray of the process: fine
    taskbar_created_ = ::RegisterWindowMessageW(L"TaskbarCreated");
    // A hidden top-level window, not a message-only one: those miss TaskbarCreated.
    HWND hwnd = ::CreateWindowExW(WS_EX_TOOLWINDOW, WINDOW_CLASS, L"QORVA Tray", WS_POPUP, 0, 0, 0,
                                  0, nullptr, nullptr, instance, this);
    const DWORD create_error = hwnd ? 0 : ::GetLastError();
    if (hwnd) _load_icons();
    {
      std::lock_guard lock(mutex_);
      hwnd_ = hwnd;
      started_flag_ = true;
    }
    started_.notify_all();
    if (!hwnd) {
      // Wine without a display fails without an error code.
      log_line(
          "托盘",
          "托盘窗口无法创建, 不显示托盘图标" +
              (create_error ? ": " + std::system_category().message(static_cast<int>(create_error))
                            : std::string()));
      return;
    }
    _add();
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    hwnd_ = nullptr;
    if (normal_icon_made_) ::DestroyIcon(normal_icon_);
    if (warning_icon_made_) ::DestroyIcon(warning_icon_);
  }

  void _load_icons() {
    const int size = ::GetSystemMetrics(SM_CXSMICON);
    if (!icon_path_.empty()) {
      const win32::WideText path = wide(icon_path_);
      normal_icon_ = static_cast<HICON>(
          LoadImageW(nullptr, path.c_str(), IMAGE_ICON, size, size, LR_LOADFROMFILE));
    }
    const std::vector<IconImage> images = read_icon_file(icon_path_);
    if (const IconImage* image = small_image(images)) {
      warning_icon_ = icon_from_image(warning_variant(*image));
      warning_icon_made_ = warning_icon_ != nullptr;
      if (!normal_icon_) {
        normal_icon_ = icon_from_image(*image);
        normal_icon_made_ = normal_icon_ != nullptr;
      }
    }
    if (!normal_icon_) normal_icon_ = LoadIconW(nullptr, IDI_APPLICATION);
    if (!warning_icon_) warning_icon_ = LoadIconW(nullptr, IDI_WARNING);
  }

  NOTIFYICONDATAW _record() const {
    const TrayStatus s = _status();
    NOTIFYICONDATAW nid;
    std::memset(&nid, 0, sizeof nid);
    nid.cbSize = sizeof(NOTIFYICONDATAW);
    nid.hWnd = hwnd_.load();
    nid.uID = TRAY_ID;
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    nid.uCallbackMessage = WM_TRAY_CALLBACK;
    nid.hIcon = tray_warns(s) ? warning_icon_ : normal_icon_;
    win32::put_field(nid.szTip, wide(tray_title() + "\n" + tray_state_text(s)));
    return nid;
  }

  // Added at start and whenever an explorer starts again; a refusal is said once.
  void _add() {
    NOTIFYICONDATAW nid = _record();
    if (Shell_NotifyIconW(NIM_ADD, &nid)) {
      if (!shown_once_) log_line("托盘", "托盘图标已显示");
      shown_once_ = true;
      refused_told_ = false;
    } else if (!refused_told_) {
      refused_told_ = true;
      log_line("托盘", "任务栏没有接受托盘图标, 它重新启动时再添加");
    }
  }

  void _modify() {
    NOTIFYICONDATAW nid = _record();
    // An icon the shell lost (no TaskbarCreated seen) is added again.
    if (!Shell_NotifyIconW(NIM_MODIFY, &nid)) _add();
  }

  void _remove() {
    NOTIFYICONDATAW nid;
    std::memset(&nid, 0, sizeof nid);
    nid.cbSize = sizeof(NOTIFYICONDATAW);
    nid.hWnd = hwnd_.load();
    nid.uID = TRAY_ID;
    Shell_NotifyIconW(NIM_DELETE, &nid);
  }

  void _show_menu(HWND hwnd) {
    HMENU menu = ::CreatePopupMenu();
    if (!menu) return;
    for (const TrayMenuEntry& entry : tray_menu(_status())) {
      if (entry.separator_before) ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      const win32::WideText label = wide(entry.label);
      ::AppendMenuW(menu, MF_STRING | (entry.enabled ? 0 : MF_GRAYED),
                    static_cast<UINT_PTR>(entry.command), label.c_str());
    }
    POINT at{};
    ::GetCursorPos(&at);
    // The menu closes when the user clicks elsewhere only if our window is in front.
    ::SetForegroundWindow(hwnd);
    ::TrackPopupMenu(menu, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, 0, hwnd, nullptr);
    ::PostMessageW(hwnd, WM_NULL, 0, 0);
    ::DestroyMenu(menu);
  }

  // A command of the menu shown now (WM_COMMAND); anything else does nothing.
  void _command(int id) {
    for (const TrayMenuEntry& entry : tray_menu(_status())) {
      if (static_cast<int>(entry.command) == id && entry.enabled) {
        run_tray_command(actions_, id);
        return;
      }
    }
  }

  LRESULT _handle(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == taskbar_created_ && taskbar_created_ != 0) {
      _add();
      return 0;
    }
    switch (message) {
      case WM_TRAY_CALLBACK:
        switch (LOWORD(lparam)) {
          case WM_LBUTTONUP:
            run_tray_command(actions_, static_cast<int>(TrayCommand::open));
            break;
          case WM_RBUTTONUP:
          case WM_CONTEXTMENU:
            _show_menu(hwnd);
            break;
        }
        return 0;
      case WM_COMMAND:
        if (HIWORD(wparam) == 0) _command(LOWORD(wparam));
        return 0;
      case WM_TRAY_STATUS:
        _modify();
        return 0;
      case WM_TRAY_END:
        _remove();
        ::DestroyWindow(hwnd);
        return 0;
      case WM_DESTROY:
        ::PostQuitMessage(0);
        return 0;
    }
    return ::DefWindowProcW(hwnd, message, wparam, lparam);
  }

  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* tray = reinterpret_cast<WindowsTrayIcon*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!tray) return ::DefWindowProcW(hwnd, message, wparam, lparam);
    try {
      return tray->_handle(hwnd, message, wparam, lparam);
    } catch (...) {
      // Nothing unwinds into the message loop.
      return 0;
    }
  }

  const TrayActions actions_;
  const std::string icon_path_;
  mutable std::mutex mutex_;  // guards status_ and the start's hand-shake
  TrayStatus status_;
  std::condition_variable started_;
  bool started_flag_ = false;
  std::atomic<HWND> hwnd_{nullptr};

  // The window thread's alone.
  UINT taskbar_created_ = 0;
  HICON normal_icon_ = nullptr, warning_icon_ = nullptr;
  bool normal_icon_made_ = false, warning_icon_made_ = false;
  bool shown_once_ = false, refused_told_ = false;
  std::jthread thread_;
};

}  // namespace

std::unique_ptr<TrayIcon> make_tray_icon(TrayActions actions, const std::string& icon_path,
                                         const TrayStatus& status) {
  return std::make_unique<WindowsTrayIcon>(std::move(actions), icon_path, status);
}

}  // namespace qorva
