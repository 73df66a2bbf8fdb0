#pragma once
// The engine loader: brings up the engines behind the open window, once, on its own thread.
#include "engines/check.h"
#include "quarantine/quarantine_manager.h"

namespace qorva {

class ActiveDefenseMonitor;
class PageChannel;
class PageContract;

// Creates the lists, the quarantine store (handing it `store_page`, published in `store`) and
// the AI detector, publishes the engine set they make, logs their state, starts the monitor,
// waits one second and shows every stored item to the page. A failure that escapes a step (the
// quarantine folder cannot be created) ends it there, with the engines made so far published.
void load_engines(EngineHolder& engines, QuarantineHolder& store, ActiveDefenseMonitor& monitor,
                  PageContract& page, PageChannel& store_page);

// load_engines on a detached thread; an escaping failure is written to standard error.
void start_engine_loader(EngineHolder& engines, QuarantineHolder& store,
                         ActiveDefenseMonitor& monitor, PageContract& page,
                         PageChannel& store_page);

}  // namespace qorva
