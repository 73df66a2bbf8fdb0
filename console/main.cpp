// QORVA: the security console.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/log.h"
#include "console/bridge.h"
#include "console/console_constants.h"
#include "console/engine_loader.h"
#include "console/page_contract.h"
#include "console/single_instance.h"
#include "console/tray_notice.h"
#include "defense/active_defense_monitor.h"
#include "engines/check.h"
#include "host/window_host.h"
#include "host/window_present.h"
#include "platform/file_ops.h"
#include "platform/install_paths.h"
#include "platform/standard_streams.h"
#include "quarantine/quarantine_manager.h"

int main() {
  using namespace qorva;
  prepare_standard_streams();
  const std::string& html = html_path();
  if (path_info(html).kind != PathKind::regular) {
    log_plain("错误: 找不到 HTML 文件: " + html);
    log_plain("请修改 HTML_PATH 变量为正确的路径。");
    return 0;
  }

  // Once per user: a later start hands over to the running console before it makes anything.
  ConsoleInstance instance;
  if (std::optional<int> status = instance.hand_over()) return *status;
  {
    // The headless host names its address file only in its log line; a later start asks for it.
    LogSink out = set_log_sink({});
    set_log_sink([&instance, out](std::string_view line) {
      instance.note_log_line(line);
      out(line);
    });
  }

  // What main owns and hands on: the engine set the loader publishes, and the quarantine store
  // it creates behind the open window.
  EngineHolder engines;
  QuarantineHolder store;
  std::unique_ptr<WindowHost> host = make_window_host(choose_window_backend());
  if (std::string(host->backend_name()) == "native") {
    WindowHost* native = host.get();
    instance.attach("native", [native](const std::string& token) {
      if (!native->present_page()) native->dispatch([token] { present_own_windows(token); });
    });
  } else {
    instance.attach(host->backend_name(), nullptr);
  }
  Bridge bridge(engines, store, *host);
  ActiveDefenseMonitor monitor(engines, store, show_windows_notification);
  monitor.set_log_callback([](const std::string& text) { log_plain(text); });
  monitor.set_interception_callback(
      [&bridge](const ActiveDefenseMonitor::Interception& i) { bridge.record_interception(i); });
  bridge.set_active_defense(&monitor);
  bridge.register_commands(*host);

  WindowSettings settings;
  settings.title = WINDOW_TITLE;
  settings.page_path = html;
  settings.width = WINDOW_WIDTH;
  settings.height = WINDOW_HEIGHT;
  settings.background = WINDOW_BACKGROUND;
  settings.icon_path = icon_path();
  try {
    host->create_window(settings);
  } catch (const std::exception& e) {
    log_line("系统", std::string("窗口创建失败: ") + e.what());
    return 1;
  }

  ConsolePageChannel store_page(bridge.page());
  start_engine_loader(engines, store, monitor, bridge.page(), store_page);
  host->run();

  // The loader, the monitor and its checks are background work that never keeps the process:
  // end now, without running destructors under threads that still use these objects.
  instance.release();
  std::fflush(nullptr);
  std::_Exit(0);
}
