/*
 * Shows the served page in a WebKit view inside an undecorated GTK window of fixed size. Requests
 * from the page or other threads reach GTK through dispatch(), which hands a function to the
 * default main context. When a widget is destroyed, its signal handler clears the window's pointer
 * and tells the host, which leaves the loop if nothing should keep it running. prepare() has to
 * come before a window is made, since that step uses the server and the stored settings.
 */
#include "host/native_host.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <future>
#include <stdexcept>

namespace qorva {
namespace {

gboolean run_dispatched(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  try {
    (*fn)();
  } catch (...) {
    // Nothing may unwind through the GTK loop.
  }
  return G_SOURCE_REMOVE;
}

// GLib calls this once the source is finished or dropped, so the copy made in dispatch() is freed
// even if it never ran.
void free_dispatched(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

// Its actions are queued, and each queued function holds a shared pointer, so the object outlives
// the queue. widget_ turns null when GTK destroys the widget, which makes later actions do
// nothing.
class NativeWindow : public ServedWindow {
 public:
  NativeWindow(NativeHost& host, EventHub& events) : ServedWindow(events), host_(host) {}

  void attach(GtkWidget* widget) { widget_ = widget; }
  GtkWidget* widget() const { return widget_; }
  void widget_gone() { widget_ = nullptr; }

  void minimize() override {
    host_.dispatch([this, self = keep()] {
      if (widget_) gtk_window_iconify(GTK_WINDOW(widget_));
    });
  }
  void destroy() override {
    host_.dispatch([this, self = keep()] {
      if (widget_) gtk_widget_destroy(widget_);
    });
  }
  // Starts a window move at the pointer while its first button is still down.
  void start_move() {
    host_.dispatch([this, self = keep()] {
      if (!widget_) return;
      GdkDisplay* display = gtk_widget_get_display(widget_);
      GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
      GdkWindow* root = gdk_screen_get_root_window(gtk_widget_get_screen(widget_));
      int x = 0, y = 0;
      GdkModifierType mask{};
      gdk_window_get_device_position(root, pointer, &x, &y, &mask);
      // The request travels from the page through the server, so the button may be up again by
      // now; a drag begun then could miss the release that ends it.
      if (!(mask & GDK_BUTTON1_MASK)) return;
      gtk_window_begin_move_drag(GTK_WINDOW(widget_), 1, x, y, GDK_CURRENT_TIME);
    });
  }

  // Set right after construction; until then keep() yields null. It is weak so that the window
  // does not own itself.
  std::weak_ptr<NativeWindow> self_;

 private:
  std::shared_ptr<NativeWindow> keep() { return self_.lock(); }
  NativeHost& host_;
  GtkWidget* widget_ = nullptr;
};

// Belongs to the "destroy" signal, whose handler deletes it. Its shared pointer keeps the
// NativeWindow alive for as long as the widget exists.
struct WindowLink {
  NativeHost* host;
  std::shared_ptr<NativeWindow> window;
};

void on_destroy(GtkWidget*, gpointer data) {
  auto* link = static_cast<WindowLink*>(data);
  // The pointer is cleared before the host hears of it, and the link goes last because it may hold
  // the final reference to the window.
  link->window->widget_gone();
  link->host->_window_gone(link->window.get());
  delete link;
}

gboolean no_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
  // TRUE tells WebKit that the menu was handled, so none appears.
  return TRUE;
}

}  // namespace

std::unique_ptr<WindowHost> make_native_host() {
  return std::make_unique<NativeHost>();
}

bool native_display_present() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // A variable that is set but empty counts as absent: DISPLAY=":0" alone gives true, two empty
  // values give false.
  return (x11 && *x11) || (wayland && *wayland);
}

NativeHost::NativeHost() {
  // Mesa would keep the page's few shaders in ~/.cache/mesa_shader_cache for good, for a
  // saving of milliseconds; the web process inherits this before it starts. A user who chose
  // a cache of their own keeps it.
  if (!g_getenv("MESA_SHADER_CACHE_DISABLE") && !g_getenv("MESA_SHADER_CACHE_DIR")) {
    g_setenv("MESA_SHADER_CACHE_DISABLE", "true", FALSE);
  }
  // Unlike gtk_init(), this variant returns on failure instead of ending the process, so the
  // caller can catch the exception.
  if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("cannot open display");
  // The files and folders chosen for a check or a scan stay out of the desktop's recent files.
  g_object_set(gtk_settings_get_default(), "gtk-recent-files-enabled", FALSE, nullptr);
}

NativeHost::~NativeHost() = default;

void NativeHost::dispatch(std::function<void()> fn) {
  if (!fn) return;
  // The function moves to the heap because it may run after this call returns. A caller that
  // already owns the main context has it run at once, before dispatch() returns; while another
  // thread runs the loop, it is queued there.
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_dispatched,
                             new std::function<void()>(std::move(fn)), free_dispatched);
}

void NativeHost::_window_gone(const Window* window) {
  _remove_window(window);
  if (_has_windows()) return;
  // Setting quit_ also covers a window lost before run(), which then skips the loop.
  // gtk_main_quit() is called only with a loop running, as GTK demands one.
  if (!_stays_without_window()) quit_ = true;
  if (quit_ && in_loop_) gtk_main_quit();
}

void NativeHost::prepare(const WindowSettings& settings) {
  _start_server(settings);
  // Kept for open_window(), which is given no settings of its own.
  settings_ = settings;
}

std::shared_ptr<Window> NativeHost::create_window(const WindowSettings& settings) {
  prepare(settings);
  return _make_window();
}

void NativeHost::open_window() {
  dispatch([this] {
    // Checked inside the dispatched function, so of two quick calls the second finds the first
    // one's window and makes no other.
    if (quit_ || _has_windows()) return;
    auto window = _make_window();
    if (auto* nw = dynamic_cast<NativeWindow*>(window.get()); nw && nw->widget()) {
      gtk_widget_show_all(nw->widget());
    }
  });
}

void NativeHost::quit() {
  quit_ = true;
  dispatch([this] {
    for (const auto& w : windows()) {
      if (auto* nw = dynamic_cast<NativeWindow*>(w.get()); nw && nw->widget()) {
        gtk_widget_destroy(nw->widget());
      }
    }
    // With no window open there is no destroy signal to end the loop, so it is ended here as well.
    if (in_loop_) gtk_main_quit();
  });
}

std::shared_ptr<Window> NativeHost::_make_window() {
  const WindowSettings& settings = settings_;
  PageServer& server = *server_;
  auto window = std::make_shared<NativeWindow>(*this, server.events());
  window->self_ = window;
  // The command can outlast the window, so it holds a weak pointer: it does not keep a closed
  // window alive and answers no_window instead.
  server.add_command("window_start_move", [weak = std::weak_ptr(window)](const nlohmann::json&) {
    auto w = weak.lock();
    if (!w) return nlohmann::ordered_json{{"ok", false}, {"reason", "no_window"}};
    w->start_move();
    return nlohmann::ordered_json{{"ok", true}};
  });

  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gw = GTK_WINDOW(widget);
  gtk_window_set_title(gw, settings.title.c_str());
  gtk_window_set_decorated(gw, FALSE);
  gtk_window_set_default_size(gw, settings.width, settings.height);
  gtk_widget_set_size_request(widget, settings.width, settings.height);
  GdkGeometry hints{};
  // Equal minimum and maximum leave the window manager no other size to give: settings of 900 by
  // 600 allow just 900 by 600.
  hints.min_width = hints.max_width = settings.width;
  hints.min_height = hints.max_height = settings.height;
  gtk_window_set_geometry_hints(gw, nullptr, &hints,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  gtk_window_set_resizable(gw, FALSE);
  gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
  if (!settings.icon_path.empty()) {
    // A missing or unreadable icon leaves the default one; nothing to report.
    GError* icon_error = nullptr;
    if (!gtk_window_set_icon_from_file(gw, settings.icon_path.c_str(), &icon_error)) {
      g_clear_error(&icon_error);
    }
  }

  GdkRGBA background{};
  // The web view takes a parsed colour, so a setting that cannot be parsed falls back to a fixed
  // one.
  if (!gdk_rgba_parse(&background, settings.background.c_str()))
    gdk_rgba_parse(&background, "#F6F7F9");
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string css_text = "window { background-color: " + settings.background + "; }";
  gtk_css_provider_load_from_data(css, css_text.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  // Ephemeral: the web view keeps no cache or storage in the user's profile (the page's storage
  // is keyed by a port that changes at every start anyway).
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  // Has to be set before the context starts its first web process.
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  // The view holds its own reference to the context, so this one can go.
  g_object_unref(context);
  WebKitSettings* web_settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_developer_extras(web_settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(web_settings, FALSE);
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);
  g_signal_connect(view, "context-menu", G_CALLBACK(no_context_menu), nullptr);
  gtk_container_add(GTK_CONTAINER(widget), view);

  window->attach(widget);
  auto* link = new WindowLink{this, window};
  g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), link);
  _add_window(window);
  // Loaded last, when the command and the window entry are already in place for the page's first
  // requests.
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), server.page_address().c_str());
  return window;
}

void NativeHost::run() {
  for (const auto& w : windows()) {
    if (auto* nw = dynamic_cast<NativeWindow*>(w.get()); nw && nw->widget()) {
      gtk_widget_show_all(nw->widget());
    }
  }
  // Without a window too: a console in the background (a server and no window yet).
  if (server_ && !quit_) {
    // Tells _window_gone() and quit() that there is a loop to leave.
    in_loop_ = true;
    gtk_main();
    in_loop_ = false;
  }
  _stop_server();
}

std::string NativeHost::_choose(const std::string& title, bool folder) {
  // std::function needs copyable captures and a promise can only be moved, hence the shared
  // pointer.
  auto done = std::make_shared<std::promise<std::string>>();
  auto answer = done->get_future();
  dispatch([done, title, folder] {
    // A hidden owner kept above the rest, so the chooser never opens behind another window.
    GtkWidget* owner = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_keep_above(GTK_WINDOW(owner), TRUE);
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        title.c_str(), GTK_WINDOW(owner),
        folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "取消",
        GTK_RESPONSE_CANCEL, "选择", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    std::string path;
    // Runs a nested loop, so the page and other dispatched work go on while the chooser is open.
    // Cancelling or closing it leaves the path empty, which is how callers see that nothing was
    // chosen.
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        path = name;
        g_free(name);
      }
    }
    gtk_widget_destroy(dialog);
    gtk_widget_destroy(owner);
    done->set_value(path);
  });
  // Blocks the caller until the chooser closes. On the thread that owns the main context,
  // dispatch() has already run it in place, so the answer is ready.
  return answer.get();
}

std::string NativeHost::choose_folder(const std::string& title) {
  return _choose(title, true);
}
std::string NativeHost::choose_file(const std::string& title) {
  return _choose(title, false);
}

}  // namespace qorva
