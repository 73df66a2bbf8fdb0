// The tray icon on Linux: a StatusNotifierItem with a com.canonical.dbusmenu menu on the session
// bus, served through GDBus on a thread and main context of its own (the headless and the
// background console have no GTK loop). It registers with the desktop's
// StatusNotifierWatcher whenever one appears, so a desktop that restarts gets the icon back.
#include "host/tray_icon.h"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "common/log.h"
#include "host/tray_icon_image.h"
#include "platform/linux/session_bus.h"

namespace qorva {

namespace {

constexpr const char* ITEM_PATH = "/StatusNotifierItem";
constexpr const char* MENU_PATH = "/MenuBar";
constexpr const char* ITEM_INTERFACE = "org.kde.StatusNotifierItem";
constexpr const char* MENU_INTERFACE = "com.canonical.dbusmenu";
constexpr const char* WATCHER = "org.kde.StatusNotifierWatcher";
// A separator's id is this base plus the index of the entry it precedes: the one before entry 3
// gets 103. Command values share the same id space, so they have to stay clear of this range.
constexpr int SEPARATOR_ID_BASE = 100;

// GDBus checks each call's argument types against this description before call_method() runs,
// which is why the handlers unpack without checking. The order of the two interfaces matters:
// _publish() pairs them by index with the item path and the menu path.
constexpr const char* INTROSPECTION = R"xml(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="u" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg type="i" name="id"/>
      <arg type="u" name="timestamp"/>
    </signal>
  </interface>
</node>)xml";

// One menu item as the menu shows it: an entry, or the separator before one.
struct MenuItem {
  // The entry's command value, or a number from SEPARATOR_ID_BASE upwards for a separator. Id 0 is
  // the menu's root and is not held in this struct.
  int id = 0;
  // Points into the vector passed to menu_items(), which has to outlive the item.
  const TrayMenuEntry* entry = nullptr;  // null: a separator
};

// The owner's thread constructs, updates and destroys the icon; the D-Bus work happens on the
// serving thread. The two meet in status_, guarded by mutex_, and in functions posted to context_,
// so the remaining serving state needs no lock.
class LinuxTrayIcon final : public TrayIcon {
 public:
  LinuxTrayIcon(TrayActions actions, const std::string& icon_path, const TrayStatus& status)
      : actions_(std::move(actions)), status_(status), context_(g_main_context_new()) {
    // Both image lists are complete before the thread starts and do not change afterwards, so the
    // thread reads them without the mutex.
    images_ = read_icon_file(icon_path);
    for (const IconImage& image : images_) warning_images_.push_back(warning_variant(image));
    thread_ = std::jthread([this] { _serve(); });
  }

  ~LinuxTrayIcon() override {
    // Posted to the context rather than done here, so that loop_ and stopping_ are touched by the
    // serving thread alone. If it is posted before the loop runs, it waits in the context and ends
    // the loop as soon as it is dispatched.
    g_main_context_invoke(
        context_,
        [](gpointer self) -> gboolean {
          auto* tray = static_cast<LinuxTrayIcon*>(self);
          tray->stopping_ = true;
          if (tray->loop_) g_main_loop_quit(tray->loop_);
          return G_SOURCE_REMOVE;
        },
        this);
    // Joined by hand, although a jthread would join itself, because the thread uses the context
    // that is released next.
    thread_.join();
    g_main_context_unref(context_);
  }

  void set_status(const TrayStatus& status) override {
    {
      std::lock_guard lock(mutex_);
      // An unchanged status sends no signals, so hosts are not made to reload the icon and menu
      // for nothing.
      if (status == status_) return;
      status_ = status;
    }
    // The post carries no status. _announce() reads whatever is stored when it runs, so after two
    // quick changes the first announcement may already show the second.
    g_main_context_invoke(
        context_,
        [](gpointer self) -> gboolean {
          static_cast<LinuxTrayIcon*>(self)->_announce();
          return G_SOURCE_REMOVE;
        },
        this);
  }

 private:
  // ---- the serving thread -------------------------------------------------------------------

  void _serve() {
    // GDBus delivers method calls, property reads and name watches to the context that is the
    // thread's default when they are set up. Without this they would go to the global context,
    // which may have no loop.
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    // Never a bus of its own (an autolaunch): no session, no tray.
    const std::optional<std::string> address = session_bus_address();
    if (address) {
      // An address gives a bare connection: one flag makes this side authenticate as the client,
      // the other makes it greet the bus and obtain its unique name.
      bus_ = g_dbus_connection_new_for_address_sync(
          address->c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
    }
    if (!bus_) {
      log_line("托盘", std::string("没有会话总线, 不显示托盘图标: ") +
                           (error ? error->message : "no session bus address"));
    } else {
      // With exit-on-close set, GDBus would end the whole process when the session bus goes away.
      g_dbus_connection_set_exit_on_close(bus_, FALSE);
      if (_publish(&error)) {
        loop_ = g_main_loop_new(context_, FALSE);
        if (!stopping_) g_main_loop_run(loop_);
        g_main_loop_unref(loop_);
        loop_ = nullptr;
      } else {
        log_line("托盘",
                 std::string("托盘图标无法注册: ") + (error ? error->message : "unknown error"));
      }
      // Also reached when _publish() failed halfway: watch_ is then still 0 and registrations_
      // holds just the objects that were registered.
      if (watch_) g_bus_unwatch_name(watch_);
      for (guint id : registrations_) g_dbus_connection_unregister_object(bus_, id);
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
      // An _announce() still waiting in the context runs in the drain below and finds no bus, so
      // it does nothing.
      bus_ = nullptr;
    }
    if (node_) g_dbus_node_info_unref(node_);
    if (error) g_error_free(error);
    // Callbacks of the closed connection run before the context goes.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
  }

  // Sets up the objects first, then the bus name, then the watch. A watcher that is told of the
  // name may read the item's properties at once, so they have to be served by then. On failure it
  // returns false with the error set and leaves the cleanup to _serve().
  bool _publish(GError** error) {
    node_ = g_dbus_node_info_new_for_xml(INTROSPECTION, error);
    if (!node_) return false;
    // The null slot is the property setter; the interface description declares its properties
    // read-only.
    static const GDBusInterfaceVTable vtable = {call_method, get_property, nullptr, {}};
    const char* paths[] = {ITEM_PATH, MENU_PATH};
    for (int i = 0; i < 2; ++i) {
      guint id = g_dbus_connection_register_object(bus_, paths[i], node_->interfaces[i], &vtable,
                                                   this, nullptr, error);
      if (!id) return false;
      registrations_.push_back(id);
    }
    // Process id and instance number follow the naming convention for such items: process 4242
    // asks for org.kde.StatusNotifierItem-4242-1.
    name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name_.c_str(), 4u /* DO_NOT_QUEUE */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, error);
    if (!reply) return false;
    g_variant_unref(reply);
    // Called at once with the watcher's presence, and again whenever it comes or goes.
    watch_ = g_bus_watch_name_on_connection(bus_, WATCHER, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                            watcher_appeared, watcher_vanished, this, nullptr);
    return true;
  }

  static void watcher_appeared(GDBusConnection* bus, const gchar*, const gchar* owner,
                               gpointer self) {
    auto* tray = static_cast<LinuxTrayIcon*>(self);
    // Asynchronous because the watcher or a host may read the item's properties before it replies,
    // and this same thread has to answer those reads. The call goes to the owner's unique name, so
    // it reaches the very instance that appeared.
    g_dbus_connection_call(
        bus, owner, "/StatusNotifierWatcher", WATCHER, "RegisterStatusNotifierItem",
        g_variant_new("(s)", tray->name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
          GError* error = nullptr;
          GVariant* reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (reply) {
            g_variant_unref(reply);
          } else {
            log_line("托盘", std::string("托盘宿主拒绝了图标: ") + error->message);
            g_error_free(error);
          }
        },
        nullptr);
    if (!tray->shown_once_) log_line("托盘", "托盘图标已显示");
    tray->shown_once_ = true;
    // Rearms the message in watcher_vanished(), so the next loss is logged again.
    tray->told_missing_ = false;
  }

  static void watcher_vanished(GDBusConnection*, const gchar*, gpointer self) {
    // Said once for each time the watcher is missing, not for each of its callbacks.
    auto* tray = static_cast<LinuxTrayIcon*>(self);
    if (tray->told_missing_) return;
    tray->told_missing_ = true;
    // shown_once_ separates a desktop that has had no watcher so far from one whose watcher went
    // away and may return.
    if (!tray->shown_once_) {
      log_line("托盘", "没有托盘宿主 (StatusNotifierWatcher), 不显示托盘图标");
    } else {
      log_line("托盘", "托盘宿主已离开, 它回来时图标重新注册");
    }
  }

  // ---- what the item shows ------------------------------------------------------------------

  TrayStatus _status() const {
    std::lock_guard lock(mutex_);
    return status_;
  }

  // Tells hosts that something changed; apart from the status word the signals carry no content,
  // and hosts read the icon, tooltip and menu again.
  void _announce() {
    if (!bus_) return;
    // Raised before the signals go out, so a GetLayout call made in answer to them returns the new
    // number. It starts at 1, so the first change announces 2.
    ++revision_;
    const TrayStatus s = _status();
    auto emit = [this](const char* path, const char* interface, const char* signal,
                       GVariant* args) {
      // The null destination makes the signal a broadcast to whoever listens on the bus.
      g_dbus_connection_emit_signal(bus_, nullptr, path, interface, signal, args, nullptr);
    };
    emit(ITEM_PATH, ITEM_INTERFACE, "NewIcon", nullptr);
    emit(ITEM_PATH, ITEM_INTERFACE, "NewToolTip", nullptr);
    emit(ITEM_PATH, ITEM_INTERFACE, "NewStatus", g_variant_new("(s)", item_status(s)));
    // Parent 0 is the root, so the whole menu counts as changed.
    emit(MENU_PATH, MENU_INTERFACE, "LayoutUpdated", g_variant_new("(ui)", revision_, 0));
  }

  static const char* item_status(const TrayStatus& s) {
    return tray_warns(s) ? "NeedsAttention" : "Active";
  }

  // Packs each image as width, height and pixel bytes. An empty list gives an empty array, which
  // the item uses for pictures it does not have.
  static GVariant* pixmaps(const std::vector<IconImage>& images) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    for (const IconImage& image : images) {
      // ARGB32 in network byte order.
      std::vector<guint8> bytes;
      bytes.reserve(image.argb.size() * 4);
      for (uint32_t px : image.argb) {
        // Shifting from the top byte down fixes the order whatever the machine's own: pixel
        // 0xFF102030 becomes the bytes FF 10 20 30.
        for (int shift : {24, 16, 8, 0}) bytes.push_back(static_cast<guint8>(px >> shift));
      }
      // Copies the bytes, so the vector may go at the end of this round.
      GVariant* data = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(),
                                                 sizeof(guint8));
      g_variant_builder_add(&list, "(ii@ay)", image.width, image.height, data);
    }
    return g_variant_builder_end(&list);
  }

  // Without a readable icon file, the icon theme's names of the two states.
  std::string _icon_name(bool warning) const {
    if (!images_.empty()) return "";
    return warning ? "security-low" : "security-high";
  }

  // Answers one property read from a single snapshot of the status. Null means an unknown name,
  // which get_property() turns into a D-Bus error.
  GVariant* _item_property(const std::string& name) {
    const TrayStatus s = _status();
    const bool warning = tray_warns(s);
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string("qorva");
    if (name == "Title") return g_variant_new_string(tray_title().c_str());
    if (name == "Status") return g_variant_new_string(item_status(s));
    if (name == "WindowId") return g_variant_new_uint32(0);
    if (name == "IconName") return g_variant_new_string(_icon_name(warning).c_str());
    // The ordinary icon changes with the warning too, so a host that ignores the attention icon
    // still shows the right picture.
    if (name == "IconPixmap") return pixmaps(warning ? warning_images_ : images_);
    if (name == "AttentionIconName") return g_variant_new_string(_icon_name(true).c_str());
    if (name == "AttentionIconPixmap") return pixmaps(warning_images_);
    if (name == "OverlayIconName" || name == "AttentionMovieName") {
      return g_variant_new_string("");
    }
    if (name == "OverlayIconPixmap") return pixmaps({});
    if (name == "ToolTip") {
      return g_variant_new("(s@a(iiay)ss)", _icon_name(warning).c_str(), pixmaps({}),
                           tray_title().c_str(), tray_state_text(s).c_str());
    }
    // FALSE tells hosts that a primary click should call Activate instead of opening the menu.
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "Menu") return g_variant_new_object_path(MENU_PATH);
    return nullptr;
  }

  GVariant* _menu_property(const std::string& name) {
    if (name == "Version") return g_variant_new_uint32(3);
    if (name == "TextDirection") return g_variant_new_string("ltr");
    if (name == "Status") return g_variant_new_string("normal");
    if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    return nullptr;
  }

  // Flattens the entries into the order shown, each separator just before its entry. Two entries,
  // the second with separator_before, give three items: the first command's id, 101, and the
  // second command's id. The items point into `entries`, so callers keep that vector in a local
  // variable and do not pass a temporary.
  static std::vector<MenuItem> menu_items(const std::vector<TrayMenuEntry>& entries) {
    std::vector<MenuItem> items;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].separator_before) {
        items.push_back({SEPARATOR_ID_BASE + static_cast<int>(i), nullptr});
      }
      items.push_back({static_cast<int>(entries[i].command), &entries[i]});
    }
    return items;
  }

  // Returns a floating variant, which the builder or the layout node it is put into takes over.
  static GVariant* item_properties(const MenuItem& item) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    if (!item.entry) {
      g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("separator"));
    } else {
      g_variant_builder_add(&props, "{sv}", "label",
                            g_variant_new_string(item.entry->label.c_str()));
      g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(item.entry->enabled));
    }
    g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
    return g_variant_builder_end(&props);
  }

  static GVariant* root_properties() {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    // Marks the root as having children to show.
    g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
    return g_variant_builder_end(&props);
  }

  // Closes the children's builder, so the caller cannot add to it afterwards, and takes over
  // `props`. A null `children` makes a leaf with an empty list.
  static GVariant* layout_node(int id, GVariant* props, GVariantBuilder* children) {
    GVariant* kids = children ? g_variant_builder_end(children) : g_variant_new("av", nullptr);
    return g_variant_new("(i@a{sv}@av)", id, props, kids);
  }

  // Builds the menu from the current status at each call. Parent 0 gives the root with its items
  // one level deep, and any other known id gives that item as a leaf. The list of wanted property
  // names is ignored and all properties are sent.
  void _get_layout(GVariant* parameters, GDBusMethodInvocation* invocation) {
    gint32 parent = 0, depth = 0;
    g_variant_get(parameters, "(ii@as)", &parent, &depth, nullptr);
    const std::vector<TrayMenuEntry> entries = tray_menu(_status());
    const std::vector<MenuItem> items = menu_items(entries);
    GVariant* layout = nullptr;
    if (parent == 0) {
      GVariantBuilder children;
      g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
      // Depth 0 asks for the node alone. Other values, such as 1 or -1 for unlimited, give the
      // same result, since the items have no submenus.
      if (depth != 0) {
        for (const MenuItem& item : items) {
          g_variant_builder_add(&children, "v",
                                layout_node(item.id, item_properties(item), nullptr));
        }
      }
      layout = layout_node(0, root_properties(), &children);
    } else {
      for (const MenuItem& item : items) {
        if (item.id == parent) layout = layout_node(item.id, item_properties(item), nullptr);
      }
    }
    if (!layout) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "no menu item %d", parent);
      return;
    }
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(u@(ia{sv}av))", revision_, layout));
  }

  // An empty id list asks for every item, the root included. Results come in menu order with a
  // requested root last: ids 0 and 2 give item 2, then the root. Ids that the menu lacks are left
  // out without an error.
  void _get_group_properties(GVariant* parameters, GDBusMethodInvocation* invocation) {
    GVariant* ids = nullptr;
    g_variant_get(parameters, "(@ai@as)", &ids, nullptr);
    gsize count = 0;
    // Points into `ids`, which is therefore released only after both loops have read it.
    const gint32* wanted =
        static_cast<const gint32*>(g_variant_get_fixed_array(ids, &count, sizeof(gint32)));
    const std::vector<TrayMenuEntry> entries = tray_menu(_status());
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    auto add = [&](int id, GVariant* props) {
      g_variant_builder_add(&out, "(i@a{sv})", id, props);
    };
    if (count == 0) add(0, root_properties());
    for (const MenuItem& item : menu_items(entries)) {
      bool take = count == 0;
      for (gsize i = 0; i < count; ++i) take = take || wanted[i] == item.id;
      if (take) add(item.id, item_properties(item));
    }
    for (gsize i = 0; i < count; ++i) {
      // The root is not among menu_items(), so it has to be matched on its own.
      if (wanted[i] == 0) add(0, root_properties());
    }
    g_variant_unref(ids);
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
  }

  void _get_menu_item_property(GVariant* parameters, GDBusMethodInvocation* invocation) {
    gint32 id = 0;
    const gchar* name = nullptr;
    g_variant_get(parameters, "(i&s)", &id, &name);
    const std::vector<TrayMenuEntry> entries = tray_menu(_status());
    for (const MenuItem& item : menu_items(entries)) {
      if (item.id != id) continue;
      GVariant* props = item_properties(item);
      GVariant* value = g_variant_lookup_value(props, name, nullptr);
      // The lookup returned a reference of its own, so the dictionary can go while `value` stays
      // valid. Sinking comes first because `props` is still floating.
      g_variant_unref(g_variant_ref_sink(props));
      if (value) {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
        g_variant_unref(value);
        return;
      }
    }
    // Reached for an unknown id and for a property that the item lacks, such as the label of a
    // separator.
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                          "no property %s of menu item %d", name, id);
  }

  // A click on an entry the menu shows now; anything else is no error of the caller's but
  // does nothing (a host may send a click for the menu it showed before a change).
  bool _menu_event(int id, const std::string& event) {
    const std::vector<TrayMenuEntry> entries = tray_menu(_status());
    for (const TrayMenuEntry& entry : entries) {
      if (static_cast<int>(entry.command) != id) continue;
      // The entry is looked up in the menu as it stands now, so one that was disabled since the
      // host drew it is recognised but not run. The command runs on the serving thread, and
      // further D-Bus calls wait until it returns.
      if (event == "clicked" && entry.enabled) run_tray_command(actions_, id);
      return true;
    }
    // Reached for ids that are not commands: separators and the root are known but have no action.
    for (const MenuItem& item : menu_items(entries)) {
      if (item.id == id || id == 0) return true;
    }
    return false;
  }

  // Entry point for calls to both objects, on the serving thread. Each branch answers its
  // invocation exactly once, since answering gives the invocation up.
  static void call_method(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                          const gchar* method, GVariant* parameters,
                          GDBusMethodInvocation* invocation, gpointer self) {
    auto* tray = static_cast<LinuxTrayIcon*>(self);
    const std::string name = method;
    if (std::string(interface) == ITEM_INTERFACE) {
      // The item's methods return nothing, so one empty answer serves them all. Only Activate
      // acts; ContextMenu, SecondaryActivate and Scroll are accepted and ignored. `name` is a
      // copy, so it can still be compared after the answer.
      g_dbus_method_invocation_return_value(invocation, nullptr);
      if (name == "Activate") run_tray_command(tray->actions_, static_cast<int>(TrayCommand::open));
      return;
    }
    if (name == "GetLayout") {
      tray->_get_layout(parameters, invocation);
    } else if (name == "GetGroupProperties") {
      tray->_get_group_properties(parameters, invocation);
    } else if (name == "GetProperty") {
      tray->_get_menu_item_property(parameters, invocation);
    } else if (name == "Event") {
      gint32 id = 0;
      const gchar* event = nullptr;
      g_variant_get(parameters, "(i&s@vu)", &id, &event, nullptr, nullptr);
      // `event` points into the parameters, which may be freed with the invocation once it is
      // answered, so the text is copied first.
      const std::string what = event;
      // Answered before the action runs: an action may take its time.
      g_dbus_method_invocation_return_value(invocation, nullptr);
      tray->_menu_event(id, what);
    } else if (name == "EventGroup") {
      GVariantIter* events = nullptr;
      g_variant_get(parameters, "(a(isvu))", &events);
      std::vector<std::pair<int, std::string>> clicks;
      gint32 id = 0;
      const gchar* event = nullptr;
      GVariant* data = nullptr;
      guint32 stamp = 0;
      while (g_variant_iter_next(events, "(i&svu)", &id, &event, &data, &stamp)) {
        // Copied for the same reason: the clicks run after the answer, when the borrowed text may
        // be gone.
        clicks.emplace_back(id, event);
        g_variant_unref(data);
      }
      g_variant_iter_free(events);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      const std::vector<TrayMenuEntry> entries = tray_menu(tray->_status());
      for (const auto& [click_id, what] : clicks) {
        bool known = click_id == 0;
        for (const MenuItem& item : menu_items(entries)) known = known || item.id == click_id;
        // The answer lists the ids that the current menu does not have. In a group with 0 and 999,
        // the root passes and only 999 is reported.
        if (!known) g_variant_builder_add(&errors, "i", click_id);
      }
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(@ai)", g_variant_builder_end(&errors)));
      // Each click reads the status again, so a later one is judged by the menu as an earlier
      // action may have left it.
      for (const auto& [click_id, what] : clicks) tray->_menu_event(click_id, what);
    } else if (name == "AboutToShow") {
      // No update is needed before showing, because _announce() already tells hosts of each change
      // through LayoutUpdated.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (name == "AboutToShowGroup") {
      g_dbus_method_invocation_return_value(
          invocation,
          g_variant_new("(@ai@ai)", g_variant_new("ai", nullptr), g_variant_new("ai", nullptr)));
    } else {
      // GDBus itself turns away methods that the XML does not name. This answers one that is
      // described there but has no branch here, whose caller would otherwise wait until its
      // timeout.
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                            "unknown method %s", method);
    }
  }

  static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*,
                                const gchar* interface, const gchar* property, GError** error,
                                gpointer self) {
    auto* tray = static_cast<LinuxTrayIcon*>(self);
    // Two interfaces are registered, so whatever is not the item's belongs to the menu.
    GVariant* value = std::string(interface) == ITEM_INTERFACE ? tray->_item_property(property)
                                                               : tray->_menu_property(property);
    if (!value) {
      // GDBus requires the error to be set whenever a getter returns null.
      g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    }
    return value;
  }

  const TrayActions actions_;
  std::vector<IconImage> images_, warning_images_;
  mutable std::mutex mutex_;  // guards status_
  TrayStatus status_;

  // The serving thread's alone.
  GMainContext* context_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  // Filled one by one in _publish(), so after a failure it names exactly what _serve() has to
  // unregister.
  std::vector<guint> registrations_;
  guint watch_ = 0;
  std::string name_;
  // Sent with both GetLayout and LayoutUpdated, so a host can tell whether the layout it holds is
  // out of date.
  guint32 revision_ = 1;
  bool shown_once_ = false;
  bool told_missing_ = false;
  // Keeps _serve() from entering the loop if the destructor's function has already run by then.
  bool stopping_ = false;
  std::jthread thread_;
};

}  // namespace

// Returns without waiting for the bus. If there is no session bus or the item cannot be
// registered, the caller still gets an object, and the serving thread only logs the reason.
std::unique_ptr<TrayIcon> make_tray_icon(TrayActions actions, const std::string& icon_path,
                                         const TrayStatus& status) {
  return std::make_unique<LinuxTrayIcon>(std::move(actions), icon_path, status);
}

}  // namespace qorva
