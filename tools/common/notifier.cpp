#include "tools/common/notifier.h"

#include <sys/stat.h>

#include <cstring>
#include <stdexcept>
#include <string_view>

#include "common/utf8.h"
#include "tools/common/tool_time.h"

namespace qorva::tools {

namespace {

// A view, not a pointer: its length is known where the field is cut.
constexpr std::u16string_view TOAST_TIP = u"QORVA Security";

NOTIFYICONDATAW blank_record() {
  NOTIFYICONDATAW n;
  std::memset(&n, 0, sizeof n);
  n.cbSize = sizeof(NOTIFYICONDATAW);
  return n;
}

// Copies at most capacity - 1 units and the NUL; a surrogate pair that would be split is left
// out whole, so the shell never gets half a character.
template <size_t N>
void put_text(WCHAR (&field)[N], std::u16string_view text) {
  size_t n = std::min(text.size(), N - 1);
  if (n < text.size() && n > 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
  std::memcpy(field, text.data(), n * sizeof(WCHAR));
  field[n] = 0;
}

std::u16string utf16_or_throw(const std::string& text) {
  auto u = utf8_to_utf16(text);
  if (!u) throw std::invalid_argument("text is not UTF-8");
  return *u;
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

HICON load_toast_icon(const std::optional<std::string>& icon_path) {
  HICON icon = nullptr;
  if (icon_path && file_exists(*icon_path)) {
    if (auto path = utf8_to_utf16(*icon_path)) {
      icon =
          static_cast<HICON>(LoadImageW(nullptr, path->c_str(), IMAGE_ICON, 0, 0, LR_LOADFROMFILE));
    }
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
      HWND hwnd = CreateWindowExW(0, u"STATIC", u"QORVA Notification", 0, 0, 0, 0, 0, nullptr,
                                  nullptr, nullptr, nullptr);
      state.toast_hwnd = hwnd;
      state.toast_nid = TOAST_ICON_ID;

      NOTIFYICONDATAW add = blank_record();
      add.hWnd = hwnd;
      add.uID = TOAST_ICON_ID;
      add.uFlags = NIF_ICON | NIF_TIP;
      add.hIcon = load_toast_icon(icon_path);
      put_text(add.szTip, TOAST_TIP);
      Shell_NotifyIconW(NIM_ADD, &add);
    }

    NOTIFYICONDATAW show = blank_record();
    show.hWnd = *state.toast_hwnd;
    show.uID = TOAST_ICON_ID;
    show.uFlags = NIF_INFO;
    put_text(show.szInfo, utf16_or_throw(message));
    put_text(show.szInfoTitle, utf16_or_throw(title));
    show.dwInfoFlags = NIIF_INFO;
    show.uVersion = 4;
    Shell_NotifyIconW(NIM_MODIFY, &show);

    tool_sleep(BALLOON_SECONDS);

    NOTIFYICONDATAW remove = blank_record();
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
