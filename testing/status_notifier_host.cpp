/*
 * Plays the two desktop roles that a tray icon talks to. TestWatcher serves registrations on a
 * thread of its own and stores them under a mutex; TrayHostView questions an item with blocking
 * calls on the caller's thread. They share nothing but connect_session_bus(), which reads the
 * environment each time, so the bus address has to be set before either is built.
 */
#include "testing/status_notifier_host.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace qorva::testing {

namespace {

constexpr const char* WATCHER_XML = R"(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
</interface></node>)";

// Opens a separate connection instead of GLib's shared one, so that each owner can close its own.
// Null comes with error set on both failing paths.
GDBusConnection* connect_session_bus(GError** error) {
  const char* address = getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no session bus address");
    return nullptr;
  }
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error);
  // With this flag on, GLib ends the process when the bus goes away; a test has to outlive its
  // bus.
  if (bus) g_dbus_connection_set_exit_on_close(bus, FALSE);
  return bus;
}

}  // namespace

// ---- the watcher ------------------------------------------------------------------------------

TestWatcher::TestWatcher() {
  // Started in the body, not in the initialiser list: thread_ is declared first, and _serve() uses
  // members that are constructed after it.
  thread_ = std::thread([this] { _serve(); });
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return ready_; });
  if (!error_.empty()) {
    const std::string what = error_;
    lock.unlock();
    thread_.join();
    throw std::runtime_error(what);
  }
}

TestWatcher::~TestWatcher() {
  g_main_context_invoke(
      context_,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_);
  // _serve() uses context_ until its last line, so loop and context are released only after the
  // join.
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

bool TestWatcher::wait_for(size_t count) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(10),
                           [&] { return registered_.size() >= count; });
}

std::vector<std::string> TestWatcher::registered() {
  std::lock_guard lock(mutex_);
  return registered_;
}

// Serves the interface's only method, so the method name is not looked at. The service text points
// into parameters; push_back makes the copy that stays.
void TestWatcher::_register(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar*, GVariant* parameters, GDBusMethodInvocation* invocation,
                            gpointer self) {
  auto* watcher = static_cast<TestWatcher*>(self);
  const gchar* service = nullptr;
  g_variant_get(parameters, "(&s)", &service);
  {
    std::lock_guard lock(watcher->mutex_);
    watcher->registered_.push_back(service);
  }
  watcher->changed_.notify_all();
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

void TestWatcher::_serve() {
  // Both fields are written without the mutex. The constructor waits for ready_, which is set
  // under it later, and so the destructor sees them.
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  g_main_context_push_thread_default(context_);
  GError* error = nullptr;
  GDBusConnection* bus = connect_session_bus(&error);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(WATCHER_XML, nullptr);
  static const GDBusInterfaceVTable vtable = {_register, nullptr, nullptr, {}};
  guint id = 0;
  if (bus) {
    id = g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0],
                                           &vtable, this, nullptr, &error);
  }
  GVariant* reply = nullptr;
  if (id) {
    reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u /* no queue */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  }
  {
    std::lock_guard lock(mutex_);
    // A null reply stands for a failure in connecting, registering or asking for the name: each
    // step is skipped when the one before failed, so error still has the first reason.
    if (!reply) error_ = error ? error->message : "cannot own the watcher's name";
    ready_ = true;
  }
  changed_.notify_all();
  if (reply) {
    g_variant_unref(reply);
    g_main_loop_run(loop_);
  }
  if (id) g_dbus_connection_unregister_object(bus, id);
  if (bus) {
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  g_dbus_node_info_unref(node);
  if (error) g_error_free(error);
  while (g_main_context_iteration(context_, FALSE)) {
  }
  g_main_context_pop_thread_default(context_);
}

// ---- the host's questions ---------------------------------------------------------------------

TrayHostView::TrayHostView() {
  GError* error = nullptr;
  bus_ = connect_session_bus(&error);
  if (!bus_) {
    const std::string what = error ? error->message : "cannot connect";
    if (error) g_error_free(error);
    throw std::runtime_error(what);
  }
}

TrayHostView::~TrayHostView() {
  g_dbus_connection_close_sync(bus_, nullptr, nullptr);
  g_object_unref(bus_);
}

// A floating args, as g_variant_new() gives, is consumed by the call, so callers do not release
// it. The thread blocks for up to 5000 ms, so an item served from this same thread could not
// answer. The reply's type is not checked here; each caller unpacks the shape it expects.
GVariant* TrayHostView::call(const std::string& service, const char* path, const char* interface,
                             const char* method, GVariant* args) {
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus_, service.c_str(), path, interface, method, args, nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!reply) {
    std::fprintf(stderr, "%s: %s\n", method, error->message);
    g_error_free(error);
  }
  return reply;
}

GVariant* TrayHostView::_item(const std::string& service, const char* property) {
  GVariant* reply = call(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", property));
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  // Get returns the value boxed, as (v). Opening it takes a new reference, so the reply can go at
  // once and the caller releases the value.
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

std::string TrayHostView::item_text(const std::string& service, const char* property) {
  GVariant* v = _item(service, property);
  // A failed call and an empty property both give an empty text.
  std::string text = v ? g_variant_get_string(v, nullptr) : "";
  if (v) g_variant_unref(v);
  return text;
}

std::string TrayHostView::tooltip(const std::string& service) {
  GVariant* v = _item(service, "ToolTip");
  if (!v) return "";
  const gchar *title = nullptr, *text = nullptr;
  // Skips the icon name and pixmaps. Both strings point into v, so out is built before v is
  // released.
  g_variant_get(v, "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, &text);
  std::string out = std::string(title) + " | " + text;
  g_variant_unref(v);
  return out;
}

uint32_t TrayHostView::icon_middle(const std::string& service) {
  GVariant* v = _item(service, "IconPixmap");
  if (!v || g_variant_n_children(v) == 0) {
    if (v) g_variant_unref(v);
    return 0;
  }
  gint32 w = 0, h = 0;
  GVariant* data = nullptr;
  g_variant_get_child(v, 0, "(ii@ay)", &w, &h, &data);
  gsize n = 0;
  const auto* bytes = static_cast<const guint8*>(g_variant_get_fixed_array(data, &n, 1));
  // Four bytes a pixel, row h / 3, column w / 2, both rounded down. For 22 x 22 that is row 7,
  // column 11: pixel 22 * 7 + 11 = 165, byte 660 of 1936.
  const size_t at = 4 * (static_cast<size_t>(w) * (h / 3) + w / 2);
  uint32_t px = 0;
  // An array too short for that pixel gives 0, the same as a transparent black one. The cast keeps
  // an alpha of 128 or more from overflowing int in the shift.
  if (at + 3 < n) {
    px = static_cast<uint32_t>(bytes[at]) << 24 | bytes[at + 1] << 16 | bytes[at + 2] << 8 |
         bytes[at + 3];
  }
  g_variant_unref(data);
  g_variant_unref(v);
  return px;
}

std::vector<TrayHostView::Entry> TrayHostView::menu(const std::string& service) {
  std::vector<Entry> entries;
  GVariant* reply = call(service, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (!reply) return entries;
  GVariant* children = nullptr;
  guint32 revision = 0;
  gint32 root = -1;
  g_variant_get(reply, "(u(i@a{sv}@av))", &revision, &root, nullptr, &children);
  // Only the first level is listed; a submenu's own children are not unpacked.
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &id, &props, nullptr);
    const gchar* type = nullptr;
    // An entry with a type string is left out, whatever the string says. dbusmenu omits properties
    // at their default, so a missing enabled means true: an entry with just the label Quit becomes
    // {Quit, true, id}.
    if (!g_variant_lookup(props, "type", "&s", &type)) {
      const gchar* label = "";
      gboolean enabled = TRUE;
      g_variant_lookup(props, "label", "&s", &label);
      g_variant_lookup(props, "enabled", "b", &enabled);
      entries.push_back({label, enabled != FALSE, id});
    }
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(reply);
  return entries;
}

// Returns once the item has answered the event or the call has failed; the caller is not told
// which.
void TrayHostView::click(const std::string& service, int id) {
  GVariant* reply = call(service, "/MenuBar", "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
  if (reply) g_variant_unref(reply);
}

// Fetches the menu anew and takes the first entry whose label is equal. True means that it was
// found and the event sent, even if the entry is disabled or the call failed.
bool TrayHostView::click_label(const std::string& service, const std::string& label) {
  for (const Entry& e : menu(service)) {
    if (e.label != label) continue;
    click(service, e.id);
    return true;
  }
  return false;
}

// The item gets 0, 0 as the position; a failure shows only on standard error.
void TrayHostView::activate(const std::string& service) {
  GVariant* reply = call(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                         g_variant_new("(ii)", 0, 0));
  if (reply) g_variant_unref(reply);
}

}  // namespace qorva::testing
