#include "console/tray_notice.h"

#include <cstring>
#include <exception>

#include "common/log.h"
#include "common/utf8.h"
#include "platform/file_ops.h"
#include "platform/win32.h"

namespace qorva {

namespace {

// The same for every notice: the shell identifies an icon by window and id together, and each call
// has its own window.
constexpr UINT ICON_ID = 1001;

// Ill-formed input loses only its broken bytes, never the whole text.
win32::WideText wide(const std::string& text) {
  return win32::wide_text(utf8_drop_ill_formed(text));
}

}  // namespace

bool show_windows_notification(const std::string& title, const std::string& message,
                               const std::optional<std::string>& icon_path) {
  try {
    const win32::WideText window_class = wide("STATIC");
    const win32::WideText window_text = wide("QORVA Notification");
    HWND hwnd = CreateWindowExW(0, window_class.c_str(), window_text.c_str(), 0, 0, 0, 0, 0,
                                nullptr, nullptr, nullptr, nullptr);

    NOTIFYICONDATAW nid;
    // Zeroing leaves hIcon null when no icon is loaded, and the state fields at 0.
    std::memset(&nid, 0, sizeof nid);
    nid.cbSize = sizeof(NOTIFYICONDATAW);
    nid.hWnd = hwnd;
    nid.uID = ICON_ID;
    nid.uFlags = NIF_INFO | NIF_ICON | NIF_TIP;
    nid.uCallbackMessage = 0;
    if (icon_path && !icon_path->empty() && path_exists(*icon_path)) {
      const win32::WideText path = wide(*icon_path);
      HANDLE icon = LoadImageW(nullptr, path.c_str(), IMAGE_ICON, 0, 0, LR_LOADFROMFILE);
      if (icon) nid.hIcon = static_cast<HICON>(icon);
    }
    win32::put_field(nid.szTip, wide("QORVA Security"));
    // The text is cut to the array: 300 letters leave 255 and a terminator.
    win32::put_field(nid.szInfo, wide(message));
    nid.uVersion = 4;
    win32::put_field(nid.szInfoTitle, wide(title));
    nid.dwInfoFlags = NIIF_INFO;

    if (!Shell_NotifyIconW(NIM_ADD, &nid)) {
      log_line("通知", "Shell_NotifyIcon 返回失败");
      return false;
    }
    // Logs the caller's whole title, even where szInfoTitle holds a shortened one.
    log_line("通知", "已发送: " + title);
    return true;
  } catch (const std::exception& e) {
    log_line("通知", std::string("发送失败: ") + e.what());
  } catch (...) {
    log_line("通知", "发送失败: unknown error");
  }
  return false;
}

bool show_no_way_in_notice(Language language, const std::string& address_file,
                           const std::optional<std::string>& icon_path) {
  return show_windows_notification(
      "QORVA Security", user_text(language, UserText::no_way_in, {address_file}), icon_path);
}

}  // namespace qorva
