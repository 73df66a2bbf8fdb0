#include "tools/common/notifier.h"

#include <cstring>

#include "common/utf8.h"
#include "platform/file_ops.h"
#include "tools/common/notifier_state.h"
#include "tools/common/tool_time.h"

namespace qorva::tools {

namespace {

NOTIFYICONDATAW blank_record() {
  // The zeroes make each field a caller leaves alone an empty text, a null handle or no flag.
  NOTIFYICONDATAW n;
  std::memset(&n, 0, sizeof n);
  n.cbSize = sizeof(NOTIFYICONDATAW);
  return n;
}

HICON load_toast_icon(const std::optional<std::string>& icon_path) {
  HICON icon = nullptr;
  // A path that is no text names no icon: the stock one stands in, as for a missing file.
  if (icon_path && utf8_is_valid(*icon_path) && !icon_path->empty() && path_exists(*icon_path)) {
    const win32::WideText path = win32::wide_text(*icon_path);
    icon = static_cast<HICON>(LoadImageW(nullptr, path.c_str(), IMAGE_ICON, 0, 0, LR_LOADFROMFILE));
  }
  if (!icon) icon = LoadIconW(nullptr, IDI_APPLICATION);
  return icon;
}

}  // namespace

ToastState& toast_state() {
  static ToastState state;
  return state;
}

bool show_windows_notification(const std::string& title, const std::string& message,
                               const std::optional<std::string>& icon_path) {
  try {
    ToastState& state = toast_state();
    if (!state.toast_hwnd) {
      const win32::WideText window_class = win32::wide_text("STATIC");
      const win32::WideText window_text = win32::wide_text("QORVA Notification");
      HWND hwnd = CreateWindowExW(0, window_class.c_str(), window_text.c_str(), 0, 0, 0, 0, 0,
                                  nullptr, nullptr, nullptr, nullptr);
      // Stored before the icon is added and the texts are converted, so an exception there still
      // leaves the handle for the next call.
      state.toast_hwnd = hwnd;
      state.toast_nid = TOAST_ICON_ID;

      NOTIFYICONDATAW add = blank_record();
      add.hWnd = hwnd;
      add.uID = TOAST_ICON_ID;
      add.uFlags = NIF_ICON | NIF_TIP;
      add.hIcon = load_toast_icon(icon_path);
      win32::put_field(add.szTip, win32::wide_text(BALLOON_TITLE));
      Shell_NotifyIconW(NIM_ADD, &add);
    }

    NOTIFYICONDATAW show = blank_record();
    show.hWnd = *state.toast_hwnd;
    show.uID = TOAST_ICON_ID;
    // NIF_INFO alone: the shell keeps the icon and tip given with NIM_ADD.
    show.uFlags = NIF_INFO;
    win32::put_field(show.szInfo, win32::wide_text(message));
    win32::put_field(show.szInfoTitle, win32::wide_text(title));
    show.dwInfoFlags = NIIF_INFO;
    show.uVersion = 4;
    Shell_NotifyIconW(NIM_MODIFY, &show);

    tool_sleep(BALLOON_SECONDS);

    NOTIFYICONDATAW remove = blank_record();
    // The shell finds an icon by its window and id together, so both must match the add, and the
    // window must still exist.
    remove.hWnd = *state.toast_hwnd;
    remove.uID = TOAST_ICON_ID;
    Shell_NotifyIconW(NIM_DELETE, &remove);
    DestroyWindow(*state.toast_hwnd);

    state.toast_hwnd.reset();
    state.toast_nid.reset();
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace qorva::tools
