#pragma once
// The engine loader: brings up the engines behind the open window, once, on a thread of its own
// that it stops and joins when it goes.
#include <stop_token>
#include <thread>

#include "common/stop_wait.h"
#include "engines/check.h"
#include "quarantine/quarantine_manager.h"

namespace qorva {

class ActiveDefenseMonitor;
class PageChannel;
class PageContract;

// Creates the lists, the quarantine store (handing it `store_page`, published in `store`) and
// the AI detector, publishes the engine set they make, logs their state, starts the monitor,
// waits one second and shows every stored item to the page. A failure that escapes a step (the
// quarantine folder cannot be created) ends it there, with the engines made so far published;
// a stop ends it at the next step (the wait, in `pause`, ends once it is woken).
void load_engines(EngineHolder& engines, QuarantineHolder& store, ActiveDefenseMonitor& monitor,
                  PageContract& page, PageChannel& store_page, std::stop_token stop,
                  StopWait& pause);

class EngineLoader {
 public:
  // Starts load_engines; a failure that ends it is written to standard error.
  EngineLoader(EngineHolder& engines, QuarantineHolder& store, ActiveDefenseMonitor& monitor,
               PageContract& page, PageChannel& store_page);
  // Stops a load still under way at its next step and waits for it.
  ~EngineLoader();
  EngineLoader(const EngineLoader&) = delete;
  EngineLoader& operator=(const EngineLoader&) = delete;

 private:
  StopWait pause_;
  std::jthread thread_;  // last: it ends before the pause it waits in
};

}  // namespace qorva
