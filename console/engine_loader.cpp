/*
 * Loads the engines on a thread of its own, in a fixed order: databases, quarantine store, model,
 * then one publish of the finished set, and only after that the monitor's start. A stop is looked
 * for between the stages, so an ending console waits for the stage under way at most. The saved
 * quarantine items go to the page last, after a short pause.
 */
#include "console/engine_loader.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "common/log.h"
#include "common/stop_wait.h"
#include "console/page_contract.h"
#include "defense/active_defense_monitor.h"
#include "engines/ai_detector.h"
#include "engines/hash_database.h"
#include "quarantine/quarantine_manager.h"
#include "update/content_store.h"

namespace qorva {

void load_engines(EngineHolder& engines, QuarantineHolder& store, ActiveDefenseMonitor& monitor,
                  PageContract& page, PageChannel& store_page, std::stop_token stop,
                  StopWait& pause) {
  log_line("系统", "正在加载引擎...");
  if (stop.stop_requested()) return;
  // The newest valid content among the install's and the updated ones.
  const ContentChoice content = choose_installed_content();
  // Filled privately and published as const, so readers of the holder never meet a half-loaded
  // set.
  EngineSet set;
  set.content = content.content;
  init_databases(set, content.files.virus_db, content.files.white_db);
  if (stop.stop_requested()) return;
  try {
    // A failure here publishes the set with its databases but no model, and the rethrow skips the
    // monitor's start too.
    init_quarantine_manager(store, &store_page);
  } catch (const std::exception&) {
    // The loading ends here; the lists it made still serve the checks.
    engines.publish(std::make_shared<const EngineSet>(std::move(set)));
    throw;
  }
  // A stop from here until the publish drops the set; the holder keeps what it had.
  if (stop.stop_requested()) return;
  init_ai_detector(set, content.files.model, content.files.config);
  if (stop.stop_requested()) return;
  const auto loaded = std::make_shared<const EngineSet>(std::move(set));
  engines.publish(loaded);

  const AIDetector* ai = loaded->ai_detector.get();
  // A missing detector and one that did not load are reported alike; the loading goes on in both
  // cases.
  log_line("AI引擎", ai && ai->is_loaded ? "AI检测引擎已就绪" : "AI检测引擎未就绪");
  const VirusDatabase* virus = loaded->virus_db.get();
  if (virus && virus->is_loaded) {
    log_line("病毒库", "已加载 " + std::to_string(virus->count()) + " 个病毒特征");
  } else {
    log_line("病毒库", "未加载任何特征");
  }
  const WhiteDatabase* white = loaded->white_db.get();
  if (white && white->is_loaded) {
    log_line("白名单", "已加载 " + std::to_string(white->count()) + " 个白名单特征");
  } else {
    log_line("白名单", "未加载任何特征");
  }

  log_line("更新", content_line(loaded->content));

  if (stop.stop_requested()) return;
  // Started after the publish, so the holder already has the full set when the monitor begins.
  monitor.start();
  log_line("进程防护", "已启用 (监控间隔: 10ms)");
  log_line("系统", "所有引擎加载完成");

  // False means a stop cut the wait short; the items are then not sent.
  if (!pause.sleep_for(stop, std::chrono::seconds(1))) return;

  if (QuarantineManager* made = store.get()) {
    const auto items = made->get_items();
    if (!items.empty()) {
      log_line("隔离区", "加载完成，共 " + std::to_string(items.size()) + " 个文件");
      for (const auto& item : items) {
        if (stop.stop_requested()) return;
        page.add_quarantine(item);
      }
    }
  }
}

// The thread starts here and keeps references to all the arguments, so they must outlive the
// loader. Both handlers are needed: an exception leaving the thread's function would end the whole
// process.
EngineLoader::EngineLoader(EngineHolder& engines, QuarantineHolder& store,
                           ActiveDefenseMonitor& monitor, PageContract& page,
                           PageChannel& store_page)
    : thread_([this, &engines, &store, &monitor, &page, &store_page](std::stop_token stop) {
        try {
          load_engines(engines, store, monitor, page, store_page, stop, pause_);
        } catch (const std::exception& e) {
          write_stream(stderr, std::string("引擎加载中止: ") + e.what() + "\n");
        } catch (...) {
          write_stream(stderr, "引擎加载中止\n");
        }
      }) {}

// The stop is requested before the wake, so a woken pause finds it set and load_engines returns
// instead of going on to the items.
EngineLoader::~EngineLoader() {
  thread_.request_stop();
  pause_.wake();
  thread_.join();
}

}  // namespace qorva
