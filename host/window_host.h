#pragma once
// The console's window host: one window showing the page, served by a loopback HTTP server that
// also carries the bridge commands (POST /api/<command>) and the calls into the page
// (Server-Sent Events on GET /api/events, each call a JSON object {"fn": ..., "args": [...]}). Two
// backends: native (GTK 3 + WebKitGTK on Linux, a web view on Windows) and headless (no window; the
// page is opened by any browser from the address file).
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace qorva {

// Thrown by a command whose arguments have the wrong shape; the page gets 400.
class BadArguments : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A bridge command: the JSON array of arguments in, the JSON result out (null for none; member
// order kept). Runs on one of the server's threads.
using BridgeCommand = std::function<nlohmann::ordered_json(const nlohmann::json& args)>;

struct WindowSettings {
  std::string title;
  std::string page_path;  // the page's index.html; its folder is what the server serves
  int width = 1000;
  int height = 648;
  std::string background = "#F6F7F9";
  std::string icon_path;  // optional
};

class Window {
 public:
  virtual ~Window() = default;
  // Hands one page call (its JSON text, page_call_json) to the page, from any thread. Calls made
  // while no page is connected wait in a bounded queue. False (with the reason) when the call
  // cannot be queued.
  virtual bool send_call(const std::string& call, std::string* error = nullptr) = 0;
  virtual void minimize() = 0;
  // Closes the window. Once the last one is gone, run() returns unless the host keeps running
  // without a window (see WindowHost::set_keep_running).
  virtual void destroy() = 0;
};

class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual const char* backend_name() const = 0;  // "native" or "headless"

  // Registers a command for the page; before create_window.
  virtual void add_command(const std::string& name, BridgeCommand command) = 0;
  // Starts the server and makes the window (shown when run() starts). Throws when the server
  // cannot start or the page folder is missing.
  virtual std::shared_ptr<Window> create_window(const WindowSettings& settings) = 0;
  // Starts the server on the page without a window: run() then goes on with none until
  // open_window() or quit(). Throws as create_window does.
  virtual void prepare(const WindowSettings& settings) = 0;
  // Makes the window again when there is none (after prepare); from any thread, once run() has
  // started or before. Bringing an open one forward is the caller's (present_own_windows).
  virtual void open_window() = 0;
  // Ends run(): every window goes and the loop returns. From any thread.
  virtual void quit() = 0;
  // Whether run() goes on once the last window is gone by a close that was not quit(): asked
  // then, on the thread of the close. Unset: it does not.
  void set_keep_running(std::function<bool()> keep);
  // The next window that goes keeps the host running, whatever set_keep_running says (the
  // page's own choice to keep the console in the background).
  void keep_running_once();
  // Called when no road could open the page (the Windows host without a web view, Edge or a
  // default browser) with the address file it keeps as the way in; from the loop's thread.
  void set_no_way_in(std::function<void(const std::string& address_file)> notice);
  // The headless way in: the address file while a headless window exists; empty otherwise.
  virtual std::string address_file() const { return {}; }
  // The open windows, oldest first.
  virtual std::vector<std::shared_ptr<Window>> windows() const = 0;
  std::shared_ptr<Window> first_window() const;

  // The window loop; on the main thread. Returns when every window has been destroyed.
  virtual void run() = 0;
  // Runs fn on the window loop's thread (at once when called there).
  virtual void dispatch(std::function<void()> fn) = 0;

  // Modal choosers; the calling thread waits. Empty text when the user cancels. Throw when the
  // chooser cannot be shown.
  virtual std::string choose_folder(const std::string& title) = 0;
  virtual std::string choose_file(const std::string& title) = 0;

  // Brings the page forward as a later start asks, where that is not a matter of raising this
  // process's own windows (a Windows console whose page is in a browser opens it there again);
  // false when the caller is to raise the windows itself. From any thread.
  virtual bool present_page() { return false; }

  // The page's address with its token, once the window exists; empty before.
  virtual std::string page_address() const = 0;
  virtual int port() const = 0;

 protected:
  // Called as the last window goes: false when run() is to return. A quit() makes it false.
  bool _stays_without_window();
  void _no_way_in(const std::string& address_file);
  std::atomic<bool> quit_{false};

 private:
  std::mutex keep_mutex_;       // guards keep_
  std::function<bool()> keep_;  // and no_way_in_
  std::function<void(const std::string&)> no_way_in_;
  std::atomic<bool> keep_once_{false};
};

enum class WindowBackend { native, headless };

// QORVA_WINDOW=native|headless forces one; otherwise native when DISPLAY or WAYLAND_DISPLAY is set.
WindowBackend choose_window_backend();
// The host of that backend. A native host whose display cannot be opened falls back to headless.
std::unique_ptr<WindowHost> make_window_host(WindowBackend backend);

}  // namespace qorva
