#include "console/tray_notice.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <string_view>

#include "common/log.h"
#include "common/utf8.h"
#include "platform/win32/windows.h"

namespace qorva {

namespace {

constexpr UINT ICON_ID = 1001;
// A view, not a pointer: its length is known where the field is cut.
constexpr std::u16string_view TIP = u"QORVA Security";
constexpr const char16_t* WINDOW_CLASS = u"STATIC";
constexpr const char16_t* WINDOW_TEXT = u"QORVA Notification";

// UTF-16 texts as the calls take them (wchar_t on Windows, char16_t in our own layer).
LPCWSTR wide_ptr(const char16_t* text) {
  return reinterpret_cast<LPCWSTR>(text);
}

// Copies at most capacity - 1 units and the NUL; a surrogate pair that does not fit whole is
// left out, so the field never ends in half a character.
void copy_field(WCHAR* field, size_t capacity, std::u16string_view text) {
  size_t n = std::min(text.size(), capacity - 1);
  if (n > 0 && n < text.size() && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
  std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n), field);
  field[n] = 0;
}

std::u16string wide(const std::string& text) {
  // Ill-formed input loses only its broken bytes, never the whole text.
  auto converted = utf8_to_utf16(text);
  if (converted) return *converted;
  return utf8_to_utf16(utf8_drop_ill_formed(text)).value_or(u"");
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0;
}

}  // namespace

bool show_windows_notification(const std::string& title, const std::string& message,
                               const std::optional<std::string>& icon_path) {
  try {
    HWND hwnd = CreateWindowExW(0, wide_ptr(WINDOW_CLASS), wide_ptr(WINDOW_TEXT), 0, 0, 0, 0, 0,
                                nullptr, nullptr, nullptr, nullptr);

    NOTIFYICONDATAW nid;
    std::memset(&nid, 0, sizeof nid);
    nid.cbSize = sizeof(NOTIFYICONDATAW);
    nid.hWnd = hwnd;
    nid.uID = ICON_ID;
    nid.uFlags = NIF_INFO | NIF_ICON | NIF_TIP;
    nid.uCallbackMessage = 0;
    if (icon_path && file_exists(*icon_path)) {
      std::u16string path = wide(*icon_path);
      HANDLE icon = LoadImageW(nullptr, wide_ptr(path.c_str()), IMAGE_ICON, 0, 0, LR_LOADFROMFILE);
      if (icon) nid.hIcon = static_cast<HICON>(icon);
    }
    copy_field(nid.szTip, std::size(nid.szTip), TIP);
    copy_field(nid.szInfo, std::size(nid.szInfo), wide(message));
    nid.uVersion = 4;
    copy_field(nid.szInfoTitle, std::size(nid.szInfoTitle), wide(title));
    nid.dwInfoFlags = NIIF_INFO;

    if (!Shell_NotifyIconW(NIM_ADD, &nid)) {
      log_line("通知", "Shell_NotifyIcon 返回失败");
      return false;
    }
    log_line("通知", "已发送: " + title);
    return true;
  } catch (const std::exception& e) {
    log_line("通知", std::string("发送失败: ") + e.what());
  } catch (...) {
    log_line("通知", "发送失败: unknown error");
  }
  return false;
}

}  // namespace qorva
