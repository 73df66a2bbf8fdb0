// QORVA: the security console.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/log.h"
#include "console/bridge.h"
#include "console/console_constants.h"
#include "console/console_options.h"
#include "console/console_tray.h"
#include "console/content_reload.h"
#include "console/engine_loader.h"
#include "console/file_protection.h"
#include "console/handed_work.h"
#include "console/page_contract.h"
#include "console/protection_roads.h"
#include "console/session_switches.h"
#include "console/single_instance.h"
#include "console/tray_notice.h"
#include "defense/active_defense_monitor.h"
#include "engines/check.h"
#include "host/tray_icon.h"
#include "host/window_host.h"
#include "host/window_present.h"
#include "platform/file_ops.h"
#include "platform/install_paths.h"
#include "platform/standard_streams.h"
#include "profile/protection_history.h"
#include "profile/settings.h"
#include "quarantine/quarantine_manager.h"

namespace qorva {
namespace {

HandOver handover_of(const ConsoleOptions& options) {
  HandOver request;
  if (options.scan) {
    request.ask = HandOver::Ask::scan;
    request.paths = options.scan_paths;
  } else if (options.background) {
    request.ask = HandOver::Ask::background;
  }
  return request;
}

bool any_file_or_folder(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    const PathKind kind = path_info(p).kind;
    if (kind == PathKind::folder || kind == PathKind::regular) return true;
  }
  return false;
}

// A native window is made on the loop's thread: what goes into the page waits for it a moment.
void wait_for_window(const WindowHost& host) {
  for (int i = 0; i < 200 && !host.first_window(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace
}  // namespace qorva

int main(int argc, char** argv) {
  using namespace qorva;
  prepare_standard_streams();
  const ParsedConsoleOptions parsed =
      parse_console_options(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (parsed.exit) return *parsed.exit;
  const ConsoleOptions& options = parsed.options;

  const std::string& html = html_path();
  if (path_info(html).kind != PathKind::regular) {
    log_plain("错误: 找不到 HTML 文件: " + html);
    log_plain("请修改 HTML_PATH 变量为正确的路径。");
    return 0;
  }

  // Once per user: a later start hands over to the running console before it makes anything.
  ConsoleInstance instance(handover_of(options));
  if (std::optional<int> status = instance.hand_over()) return *status;
  // The headless host names its address file only in its log line; a later start asks for it.
  struct NotedLines {
    ConsoleInstance& instance;
    LogSink out = set_log_sink({});
    explicit NotedLines(ConsoleInstance& noting) : instance(noting) {
      set_log_sink([this](std::string_view line) {
        instance.note_log_line(line);
        out(line);
      });
    }
    ~NotedLines() { set_log_sink(out); }
  } noted_lines(instance);

  // What the user set before, and the last scan: read once, saved at each change.
  SettingsStore user_settings(SettingsStore::user_folder());
  user_settings.load();
  // Every interception and quarantine action, kept beyond the run.
  ProtectionHistory history(user_data_folder());

  // What main owns and hands on: the engine set the loader publishes, and the quarantine store
  // it creates behind the open window. What main makes goes in reverse: the loader, the monitor
  // and its checks, the store's page channel, the bridge and its scan, the host, the store, the
  // engines. Each thread is joined by its owner before what it uses goes.
  EngineHolder engines;
  QuarantineHolder store;
  // The user's start at sign-in and "Scan with QORVA", which s_boot and s_menu act on.
  const std::unique_ptr<SessionSwitches> session = SessionSwitches::for_this_install();
  std::unique_ptr<WindowHost> host = make_window_host(choose_window_backend());
  Bridge bridge(engines, store, *host, ToolTable::installed(), &user_settings);
  // Before the monitor: its checks hand what they quarantine to the page through it.
  ConsolePageChannel store_page(
      bridge.page(), [&bridge](std::string_view action, const nlohmann::ordered_json& item,
                               const nlohmann::ordered_json& extra) {
        bridge.user_records().record_quarantine(action, item, extra);
      });
  ActiveDefenseMonitor monitor(engines, store, show_windows_notification);
  monitor.set_log_callback([](const std::string& text) { log_plain(text); });
  monitor.set_interception_callback(
      [&bridge](const Interception& i) { bridge.record_interception(i); });
  bridge.user_records().set_history(&history);
  bridge.set_active_defense(&monitor);
  // File and download protection over the roads this machine gives; what the user switched off
  // stays off. It goes before the bridge: its close answers every exec it still holds.
  FileProtection file_protection(engines, store, show_windows_notification,
                                 protection_roads(user_settings.folder()));
  file_protection.set_icon_path(icon_path());
  file_protection.set_interception_callback(
      [&bridge](const Interception& i) { bridge.record_interception(i); });
  bridge.set_file_protection(&file_protection);
  for (const char* key : {"p_file", "p_dl"}) {
    if (user_settings.settings().on(PROTECTION_GROUP, key) && file_protection.available(key)) {
      file_protection.set(key, true);
    }
  }
  bridge.set_session_switches(session.get());
  // A protection the user switched off stays off: the loader still starts the monitor, which
  // then runs idle until the page switches it on.
  if (!user_settings.settings().on(PROTECTION_GROUP, "p_proc")) monitor.set_enabled(false);
  bridge.register_commands(*host);
  // A window closed by the desktop (not through the page's choice) keeps the console while it
  // protects; with protection off it ends the program as it always did.
  std::unique_ptr<ConsoleTray> tray;  // made below, once the ways to the window are known
  host->set_keep_running([&monitor, &tray, &file_protection] {
    // A pause from the tray ends on its own: the console stays for it as it does to protect.
    const bool protecting =
        monitor.is_running() || file_protection.is_on("p_file") || file_protection.is_on("p_dl");
    if (!protecting && !(tray && tray->paused())) return false;
    log_line("系统", "窗口已关闭, QORVA 在后台继续防护");
    return true;
  });
  host->set_no_way_in([&bridge](const std::string& address_file) {
    show_no_way_in_notice(bridge.language(), address_file, icon_path());
  });

  // The loader publishes its set once its loading is done: until then the empty one stands.
  HandedWork handed({[&engines, empty = engines.current()] { return engines.current() != empty; },
                     [&bridge](const std::string& folder) { bridge.scan_folder(folder); },
                     [&bridge](const std::string& file) { bridge.check_handed_file(file); },
                     [&bridge] { return bridge.scanning(); }});

  WindowHost* shown = host.get();
  const bool native = std::string(host->backend_name()) == "native";
  instance.attach(host->backend_name(), [shown, native, &handed](const HandOver& asked) {
    nlohmann::json answer = nlohmann::json::object();
    if (asked.ask == HandOver::Ask::background) return answer;
    // Paths of which none is there any more change nothing, the window neither.
    if (asked.ask == HandOver::Ask::scan && !any_file_or_folder(asked.paths)) {
      return handed.take(asked.paths);
    }
    shown->open_window();
    if (native && !shown->present_page()) {
      const std::string token = asked.activation_token;
      shown->dispatch([token] { present_own_windows(token); });
    }
    if (asked.ask == HandOver::Ask::scan) {
      // The window first: what the scan and the check tell the page is for it.
      wait_for_window(*shown);
      answer = handed.take(asked.paths);
    }
    if (const std::string file = shown->address_file(); !file.empty()) {
      answer["address_file"] = file;
    }
    return answer;
  });

  // The tray, from the start (in the background too): its menu acts through the bridge, as the
  // page's commands do, and brings the window forward as a later start does.
  auto open_page = [shown, native] {
    shown->open_window();
    if (native && !shown->present_page()) shown->dispatch([] { present_own_windows(""); });
  };
  ConsoleTrayHooks tray_hooks;
  tray_hooks.protection_on = [&monitor] { return monitor.is_enabled(); };
  tray_hooks.scanning = [&bridge] { return bridge.scanning(); };
  tray_hooks.language = [&bridge] { return std::string(language_code(bridge.language())); };
  tray_hooks.content = [&bridge] { return bridge.content_status(); };
  // The tray switches off only for a pause, which is not kept: a console that ends during one
  // protects again at its next start.
  tray_hooks.set_protection = [&bridge](bool on) { bridge.set_protection("p_proc", on, on); };
  tray_hooks.open_window = open_page;
  tray_hooks.quick_scan = [&bridge, shown, open_page] {
    open_page();
    // The window first: the scan's progress is for it.
    wait_for_window(*shown);
    bridge.start_scan("quick");
  };
  tray_hooks.quit = [&bridge] { bridge.close(); };
  tray = std::make_unique<ConsoleTray>(
      std::move(tray_hooks), [](TrayActions actions, const TrayStatus& status) {
        return make_tray_icon(std::move(actions), icon_path(), status);
      });

  WindowSettings settings;
  settings.title = WINDOW_TITLE;
  settings.page_path = html;
  settings.width = WINDOW_WIDTH;
  settings.height = WINDOW_HEIGHT;
  settings.background = WINDOW_BACKGROUND;
  settings.icon_path = icon_path();
  try {
    if (options.background && !options.scan) {
      host->prepare(settings);
      log_line("系统", "在后台运行, 不打开窗口");
    } else {
      host->create_window(settings);
    }
  } catch (const std::exception& e) {
    log_line("系统", std::string("窗口创建失败: ") + e.what());
    instance.release();  // before the host goes: the claim's thread reaches into it
    return 1;
  }

  EngineLoader loader(engines, store, monitor, bridge.page(), store_page);
  // Content an update installs is taken without a restart, and the page is told.
  // The tray takes the new content's word at its next look.
  ContentReloader reloader(engines, [&bridge](const ContentVersion&, bool reloaded) {
    bridge.content_changed(reloaded);
  });
  if (options.scan) handed.take(options.scan_paths);
  // Returns once the window is gone, with the host's server stopped: no page command runs now.
  host->run();
  // The tray's menu acts on the host and the bridge: it goes before anything it reaches.
  tray.reset();
  // A later start is no longer answered: the claim's thread would reach into the host.
  instance.release();
  return 0;
}
