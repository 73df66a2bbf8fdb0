// The shell half of the Linux backend: windows and icons are handles in a table, and tray icons
// with balloons become desktop notifications over the session D-Bus.
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/linux/session_bus.h"
#include "platform/linux/win32_backend.h"

namespace qorva::win32 {

namespace {

// Keeps windows, icons and tray icons as entries in one process-wide table and turns tray balloons
// into D-Bus notifications. The create and load methods draw nothing: they check their input,
// store a text under a fresh number and return that number as the handle. shell_notify_icon joins
// the parts: it finds the tray entry by window and id, resolves its icon handle to a file or theme
// name, and sends the balloon over a shared bus connection. The notification id that comes back is
// stored in the entry, so that a later change replaces the same balloon and a delete closes it.
constexpr const char* APP_NAME = "QORVA";
// The longest wait for one D-Bus method call, so a notification service that hangs blocks the
// calling thread for five seconds at most.
constexpr int CALL_TIMEOUT_MS = 5000;

// UTF-16 to UTF-8; a unit that is half of no pair is dropped rather than failing the text.
std::string to_utf8(std::u16string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
        // Each half of the pair carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
        // 0x1F600. The extra step of i keeps the low half from being read again as a stray unit.
        c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
        ++i;
      } else {
        continue;
      }
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      // The lead byte tells the length and each following byte carries six bits: U+00E9 becomes C3
      // A9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The names of the stock icons as the desktop's icon theme calls them.
std::optional<std::string> stock_icon_name(uintptr_t id) {
  // The id is the pointer value that load_icon was given, taken as a number and never followed, so
  // a pointer to a real name ends in the default case.
  switch (id) {
    case 32512:
      return "application-x-executable";  // IDI_APPLICATION
    case 32513:
      return "dialog-error";  // IDI_HAND
    case 32514:
      return "dialog-question";  // IDI_QUESTION
    case 32515:
      return "dialog-warning";  // IDI_EXCLAMATION
    case 32516:
      return "dialog-information";  // IDI_ASTERISK
    case 32517:
      return "application-x-executable";  // IDI_WINLOGO
    case 32518:
      return "security-high";  // IDI_SHIELD
    default:
      return std::nullopt;
  }
}

struct TrayIcon {
  HICON icon = nullptr;
  uint32_t notification_id = 0;  // the balloon showing for this icon, 0 when none
};

// Two locks split the state: mutex guards the handle counter and the three maps, bus_mutex the
// connection and its address. Opening a connection can therefore take its time without holding up
// the tables.
class ShellState {
 public:
  // Takes the mutex itself, and std::mutex is not recursive: call this before locking, as the
  // create and load methods do, or the thread deadlocks.
  uintptr_t new_handle() {
    std::lock_guard lock(mutex);
    return next_handle++;
  }

  std::mutex mutex;
  uintptr_t next_handle = 0x10000;  // above the integer resource ids
  std::map<uintptr_t, std::pair<std::u16string, std::u16string>> windows;  // class, name
  std::map<uintptr_t, std::string> icons;  // icon file or stock icon name
  std::map<std::pair<uintptr_t, UINT>, TrayIcon> tray;

  // One connection per bus address, made again when the bus went away.
  std::mutex bus_mutex;
  std::string bus_address;
  GDBusConnection* bus = nullptr;
};

ShellState& state() {
  static ShellState* s = new ShellState();  // used by threads still running at exit
  return *s;
}

// A reference to a connection to the session bus, or null when none can be had.
GDBusConnection* session_bus() {
  auto address = qorva::session_bus_address();
  if (!address) return nullptr;
  ShellState& s = state();
  std::lock_guard lock(s.bus_mutex);
  // A changed address or a closed connection makes the cached one useless. Only the cache's own
  // reference is dropped here; a call still running on another thread holds its own.
  if (s.bus && (s.bus_address != *address || g_dbus_connection_is_closed(s.bus))) {
    g_object_unref(s.bus);
    s.bus = nullptr;
  }
  if (!s.bus) {
    GError* error = nullptr;
    s.bus = g_dbus_connection_new_for_address_sync(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (error) g_error_free(error);
    if (!s.bus) return nullptr;
    // Losing the bus must not end the process; the closed connection is replaced on the next
    // request.
    g_dbus_connection_set_exit_on_close(s.bus, FALSE);
    s.bus_address = *address;
  }
  // The extra reference is taken under the lock and belongs to the caller, who must release it on
  // every path.
  return G_DBUS_CONNECTION(g_object_ref(s.bus));
}

// Returns the id the service gave the notification, or nothing on failure. A replaces_id of 0 asks
// for a new one, and the final -1 leaves the expiry to the service. The texts must be valid UTF-8
// for g_variant_new, which also consumes both empty builders, so they need no clearing.
std::optional<uint32_t> notify(GDBusConnection* bus, uint32_t replaces_id, const std::string& icon,
                               const std::string& summary, const std::string& body) {
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "Notify",
      g_variant_new("(susssasa{sv}i)", APP_NAME, replaces_id, icon.c_str(), summary.c_str(),
                    body.c_str(), &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, CALL_TIMEOUT_MS, nullptr, &error);
  if (!reply) {
    if (error) g_error_free(error);
    return std::nullopt;
  }
  uint32_t id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  return id;
}

bool close_notification(GDBusConnection* bus, uint32_t id) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "CloseNotification", g_variant_new("(u)", id), nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, CALL_TIMEOUT_MS, nullptr, &error);
  if (!reply) {
    if (error) g_error_free(error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

}  // namespace

HWND LinuxBackend::create_window(DWORD, LPCWSTR class_name, LPCWSTR window_name, DWORD, int, int,
                                 int, int, HWND, HMENU, HINSTANCE, LPVOID) {
  ShellState& s = state();
  uintptr_t handle = s.new_handle();
  std::lock_guard lock(s.mutex);
  s.windows[handle] = {call_text(class_name), call_text(window_name)};
  return reinterpret_cast<HWND>(handle);
}

BOOL LinuxBackend::destroy_window(HWND hwnd) {
  ShellState& s = state();
  std::lock_guard lock(s.mutex);
  return s.windows.erase(reinterpret_cast<uintptr_t>(hwnd)) ? TRUE : FALSE;
}

// Accepts only an icon loaded from a readable regular file; the stat call turns away folders,
// which pass the access check. The handle stands for the path alone: no image is decoded and the
// requested size is ignored.
HANDLE LinuxBackend::load_image(HINSTANCE instance, LPCWSTR name, UINT type, int, int, UINT load) {
  if (instance || type != IMAGE_ICON || !(load & LR_LOADFROMFILE)) return nullptr;
  std::string path = to_utf8(call_text(name));
  if (path.empty() || access(path.c_str(), R_OK) != 0) return nullptr;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  ShellState& s = state();
  uintptr_t handle = s.new_handle();
  std::lock_guard lock(s.mutex);
  s.icons[handle] = path;
  return reinterpret_cast<HANDLE>(handle);
}

HICON LinuxBackend::load_icon(HINSTANCE instance, LPCWSTR name) {
  if (instance) return nullptr;  // no module resources here
  auto stock = stock_icon_name(reinterpret_cast<uintptr_t>(name));
  if (!stock) return nullptr;
  ShellState& s = state();
  uintptr_t handle = s.new_handle();
  std::lock_guard lock(s.mutex);
  s.icons[handle] = *stock;
  return reinterpret_cast<HICON>(handle);
}

BOOL LinuxBackend::shell_notify_icon(DWORD message, NOTIFYICONDATAW* data) {
  if (!data || data->cbSize < sizeof(NOTIFYICONDATAW)) return FALSE;
  if (message != NIM_ADD && message != NIM_MODIFY && message != NIM_DELETE) return FALSE;
  // Comes before any change to the table, so without a bus even a plain NIM_ADD fails and leaves
  // no entry behind.
  GDBusConnection* bus = session_bus();
  if (!bus) return FALSE;

  ShellState& s = state();
  auto key = std::make_pair(reinterpret_cast<uintptr_t>(data->hWnd), data->uID);
  bool with_info = (data->uFlags & NIF_INFO) != 0;
  std::string summary, body, icon;
  uint32_t replaces = 0;
  {
    // Held only while the entry is read and changed, never across the D-Bus call, which can wait
    // for seconds.
    std::lock_guard lock(s.mutex);
    auto found = s.tray.find(key);
    if (message == NIM_ADD && found != s.tray.end()) {
      g_object_unref(bus);
      return FALSE;  // that window already has an icon with this id
    }
    if (message != NIM_ADD && found == s.tray.end()) {
      g_object_unref(bus);
      return FALSE;
    }
    // Creates the entry for NIM_ADD; for the other messages the checks above have made sure that
    // it exists.
    TrayIcon& tray = s.tray[key];
    if (message != NIM_DELETE && (data->uFlags & NIF_ICON)) tray.icon = data->hIcon;
    // A null or unknown handle finds nothing and leaves the icon name empty.
    auto icon_entry = s.icons.find(reinterpret_cast<uintptr_t>(tray.icon));
    if (icon_entry != s.icons.end()) icon = icon_entry->second;
    replaces = tray.notification_id;
    // Must come last, since tray refers into the map; the icon name and notification id have been
    // copied by now.
    if (message == NIM_DELETE) s.tray.erase(key);
  }

  BOOL result = TRUE;
  if (message == NIM_DELETE) {
    if (replaces != 0 && !close_notification(bus, replaces)) result = FALSE;
  } else if (with_info) {
    summary = to_utf8(field_text(data->szInfoTitle, std::size(data->szInfoTitle)));
    body = to_utf8(field_text(data->szInfo, std::size(data->szInfo)));
    // If an earlier balloon got id 7, NIM_MODIFY passes 7 and the new text takes its place; with
    // no balloon so far it passes 0.
    auto id = notify(bus, message == NIM_MODIFY ? replaces : 0, icon, summary, body);
    std::lock_guard lock(s.mutex);
    // Looked up afresh because the lock was released during the call and another thread may have
    // deleted the icon.
    auto found = s.tray.find(key);
    if (!id) {
      // A failed add takes its entry back, so the caller can add the same id again; a failed
      // modify keeps the icon and its old notification id.
      if (message == NIM_ADD && found != s.tray.end()) s.tray.erase(found);
      result = FALSE;
    } else if (found != s.tray.end()) {
      found->second.notification_id = *id;
    }
  }
  g_object_unref(bus);
  return result;
}

}  // namespace qorva::win32
