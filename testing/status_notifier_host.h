#pragma once
// The desktop's side of a tray icon, for tests on a private session bus: a StatusNotifierWatcher
// of the test's own that keeps the items that registered with it, and what a tray host asks of
// an item (its properties, its menu, clicks).
#include <gio/gio.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qorva::testing {

// Owns org.kde.StatusNotifierWatcher on DBUS_SESSION_BUS_ADDRESS while it lives, serving on a
// thread of its own; the name goes with the object. Throws std::runtime_error when it cannot.
class TestWatcher {
 public:
  TestWatcher();
  ~TestWatcher();
  TestWatcher(const TestWatcher&) = delete;
  TestWatcher& operator=(const TestWatcher&) = delete;

  // Waits (up to 10 s) until `count` items registered; false on time-out.
  bool wait_for(size_t count);
  // The services that registered, in order.
  std::vector<std::string> registered();

 private:
  void _serve();
  static void _register(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);

  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  std::string error_;
  std::vector<std::string> registered_;
};

// A tray host's questions to an item, over a connection of its own. A call that fails writes its
// error to standard error and gives an empty answer.
class TrayHostView {
 public:
  TrayHostView();
  ~TrayHostView();
  TrayHostView(const TrayHostView&) = delete;
  TrayHostView& operator=(const TrayHostView&) = delete;

  // The reply of a call, owned by the caller; null when it failed.
  GVariant* call(const std::string& service, const char* path, const char* interface,
                 const char* method, GVariant* args);
  std::string item_text(const std::string& service, const char* property);
  // "title | text"
  std::string tooltip(const std::string& service);
  // The first pixmap's pixel at a third of its height, half its width, as ARGB; 0 without one.
  uint32_t icon_middle(const std::string& service);

  struct Entry {
    std::string label;
    bool enabled;
    int id;
  };
  // The menu's entries, separators left out.
  std::vector<Entry> menu(const std::string& service);
  // The "clicked" event of a menu item; an entry found by its label when given one.
  void click(const std::string& service, int id);
  bool click_label(const std::string& service, const std::string& label);
  // A left click on the icon.
  void activate(const std::string& service);

 private:
  GVariant* _item(const std::string& service, const char* property);

  GDBusConnection* bus_ = nullptr;
};

}  // namespace qorva::testing
