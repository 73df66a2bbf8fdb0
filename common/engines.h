#pragma once
// The four engine instances of a console process. main owns one Engines object and hands it
// to the loader, the bridge and the monitor; tests make their own.
#include "common/published.h"

namespace qorva {

class VirusDatabase;
class WhiteDatabase;
class QuarantineManager;
class AIDetector;

struct Engines {
  Published<VirusDatabase> virus_db;
  Published<WhiteDatabase> white_db;
  Published<QuarantineManager> quarantine_manager;
  Published<AIDetector> ai_detector;
};

}  // namespace qorva
