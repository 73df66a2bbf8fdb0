#pragma once
// The engine loader: brings up the engines behind the open window, once, on its own thread.
#include "common/engines.h"

namespace qorva {

class ActiveDefenseMonitor;
class PageChannel;
class PageContract;

// Creates the lists, the quarantine store (handing it `store_page`) and the AI detector, logs
// their state, starts the monitor, waits one second and shows every stored item to the page.
// A failure that escapes a step (the quarantine folder cannot be created) ends it there.
void load_engines(Engines& engines, ActiveDefenseMonitor& monitor, PageContract& page,
                  PageChannel& store_page);

// load_engines on a detached thread; an escaping failure is written to standard error.
void start_engine_loader(Engines& engines, ActiveDefenseMonitor& monitor, PageContract& page,
                         PageChannel& store_page);

}  // namespace qorva
