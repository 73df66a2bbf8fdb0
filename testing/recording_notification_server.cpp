/*
 * Takes desktop notification calls from a bus and keeps what they carried. The constructor starts
 * serve() on a thread and blocks until that thread reports, through the shared State, that it is
 * ready or has failed. From then on handle_call() runs on the serving thread, out of its main
 * loop, and appends to State under the mutex, while test threads wait on the condition variable or
 * take copies. The destructor queues a quit for the loop and joins the thread, which does its own
 * teardown.
 */
#include "testing/recording_notification_server.h"

#include <gio/gio.h>

#include <cstdlib>
#include <stdexcept>

namespace qorva::testing {

namespace {

constexpr const char* NAME = "org.freedesktop.Notifications";
constexpr const char* PATH = "/org/freedesktop/Notifications";
constexpr const char* INTROSPECTION = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" name="app_name" direction="in"/>
      <arg type="u" name="replaces_id" direction="in"/>
      <arg type="s" name="app_icon" direction="in"/>
      <arg type="s" name="summary" direction="in"/>
      <arg type="s" name="body" direction="in"/>
      <arg type="as" name="actions" direction="in"/>
      <arg type="a{sv}" name="hints" direction="in"/>
      <arg type="i" name="expire_timeout" direction="in"/>
      <arg type="u" name="id" direction="out"/>
    </method>
    <method name="CloseNotification">
      <arg type="u" name="id" direction="in"/>
    </method>
    <method name="GetCapabilities">
      <arg type="as" name="capabilities" direction="out"/>
    </method>
    <method name="GetServerInformation">
      <arg type="s" name="name" direction="out"/>
      <arg type="s" name="vendor" direction="out"/>
      <arg type="s" name="version" direction="out"/>
      <arg type="s" name="spec_version" direction="out"/>
    </method>
    <signal name="NotificationClosed">
      <arg type="u" name="id"/>
      <arg type="u" name="reason"/>
    </signal>
  </interface>
</node>)";

}  // namespace

// The mutex guards the records and the set-up fields. serve() holds a shared_ptr of its own, so
// the State outlives the callbacks that get it as a raw pointer.
struct RecordingNotificationServer::State {
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<RecordedNotification> notifications;
  std::vector<uint32_t> closed;
  uint32_t next_id = 1;

  // Set up by the serving thread.
  bool ready = false;
  std::string error;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
};

namespace {

using State = RecordingNotificationServer::State;

void handle_call(GDBusConnection* connection, const gchar*, const gchar*, const gchar*,
                 const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                 gpointer user_data) {
  auto* state = static_cast<State*>(user_data);
  std::string name = method;
  if (name == "Notify") {
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    gint32 timeout = 0;
    // The &s strings point into parameters and are copied into the record below; the two null
    // places skip actions and hints, which are not recorded.
    g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                  nullptr, nullptr, &timeout);
    RecordedNotification n{app, replaces, icon, summary, body, timeout, 0};
    {
      std::lock_guard lock(state->mutex);
      bool known = false;
      for (const auto& old : state->notifications) known = known || old.id == replaces;
      // An id is reused only when an earlier record has it. Two plain calls get 1 and 2; a third
      // with replaces_id 1 gets 1 again, and one with replaces_id 9 gets 3. A replacement is
      // appended too, so the list holds one entry per call, not per id.
      n.id = (replaces != 0 && known) ? replaces : state->next_id++;
      state->notifications.push_back(n);
    }
    state->changed.notify_all();
    // The record is stored before the reply goes out, so a client that has its id is already in
    // notifications().
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", n.id));
  } else if (name == "CloseNotification") {
    guint32 id = 0;
    g_variant_get(parameters, "(u)", &id);
    {
      std::lock_guard lock(state->mutex);
      state->closed.push_back(id);
    }
    state->changed.notify_all();
    // Goes to every listener on the bus (null destination), before the reply, and also for an id
    // that Notify never gave out.
    g_dbus_connection_emit_signal(connection, nullptr, PATH, NAME, "NotificationClosed",
                                  g_variant_new("(uu)", id, 3u), nullptr);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (name == "GetCapabilities") {
    const gchar* caps[] = {"body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(ssss)", "qorva-recorder", "qorva", "1", "1.2"));
  } else {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "unknown method %s", method);
  }
}

const GDBusInterfaceVTable VTABLE = {handle_call, nullptr, nullptr, {}};

void serve(std::shared_ptr<State> state, std::string address) {
  GMainContext* context = g_main_context_new();
  // Has to come before the object is registered: GDBus delivers calls to the context that is the
  // thread's default at that moment, and the loop below runs this one.
  g_main_context_push_thread_default(context);
  GError* error = nullptr;
  GDBusConnection* connection = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint registration = 0;

  // Sets the text and ready under one lock, so the constructor cannot see ready without the error.
  // It reads error at the time of the call; with no GError the message is the bare text.
  auto fail = [&](const std::string& what) {
    std::lock_guard lock(state->mutex);
    state->error = what + (error ? std::string(": ") + error->message : std::string());
    state->ready = true;
    state->changed.notify_all();
  };

  connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!connection) {
    fail("cannot connect");
  } else {
    node = g_dbus_node_info_new_for_xml(INTROSPECTION, &error);
    if (node) {
      registration = g_dbus_connection_register_object(connection, PATH, node->interfaces[0],
                                                       &VTABLE, state.get(), nullptr, &error);
    }
    if (!registration) {
      fail("cannot register the object");
    } else {
      // Owned synchronously so that the constructor returns with the name in place.
      GVariant* reply = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", NAME, 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
      guint32 result = 0;
      if (reply) {
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
      }
      // No reply leaves 0 here. A name that someone else owns gives a normal reply with a number
      // other than 1 and no GError, so that failure is reported without a detail.
      if (result != 1) {
        fail("cannot own " + std::string(NAME));
      } else {
        GMainLoop* loop = g_main_loop_new(context, FALSE);
        {
          std::lock_guard lock(state->mutex);
          state->context = context;
          state->loop = loop;
          state->ready = true;
        }
        state->changed.notify_all();
        g_main_loop_run(loop);
        g_main_loop_unref(loop);
      }
    }
  }

  // Every path ends here, so each step checks that its resource was obtained. Closing the
  // connection also makes the bus drop the name.
  if (registration) g_dbus_connection_unregister_object(connection, registration);
  if (node) g_dbus_node_info_unref(node);
  if (connection) {
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }
  if (error) g_error_free(error);
  // Let pending callbacks of the closed connection run before the context goes.
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

}  // namespace

RecordingNotificationServer::RecordingNotificationServer(const std::string& address)
    : state_(std::make_shared<State>()) {
  std::string target = address;
  if (target.empty()) {
    const char* env = getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!env) throw std::runtime_error("no session bus address");
    target = env;
  }
  thread_ = std::thread(serve, state_, target);
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return state_->ready; });
  if (!state_->error.empty()) {
    std::string what = state_->error;
    lock.unlock();
    // Joined before the throw: the destructor does not run for a half-built object, and destroying
    // a joinable std::thread calls std::terminate.
    thread_.join();
    throw std::runtime_error(what);
  }
}

RecordingNotificationServer::~RecordingNotificationServer() {
  GMainLoop* loop = nullptr;
  {
    std::lock_guard lock(state_->mutex);
    loop = state_->loop;
  }
  if (loop) {
    // The quit waits in the context until the loop dispatches it. A direct g_main_loop_quit() from
    // here could come before g_main_loop_run(), which would then never return.
    g_main_context_invoke(
        state_->context,
        [](gpointer l) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        },
        loop);
  }
  if (thread_.joinable()) thread_.join();
}

// Counts from construction, not from this call: after one Notify, wait_for(1) returns at once, and
// waiting for the next takes wait_for(2).
bool RecordingNotificationServer::wait_for(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout,
                                  [&] { return state_->notifications.size() >= count; });
}

// The same id closed twice counts twice.
bool RecordingNotificationServer::wait_for_closed(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->closed.size() >= count; });
}

// A copy in order of arrival, so the caller can read it while further calls come in.
std::vector<RecordedNotification> RecordingNotificationServer::notifications() const {
  std::lock_guard lock(state_->mutex);
  return state_->notifications;
}

std::vector<uint32_t> RecordingNotificationServer::closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

}  // namespace qorva::testing
