#pragma once
// Tests hand the engines over one at a time: each call publishes the current set with one more.
#include <memory>
#include <utility>

#include "engines/ai_detector.h"
#include "engines/check.h"
#include "engines/hash_database.h"

namespace qorva::engine_testing {

template <typename Engine>
void add_engine(EngineHolder& engines, std::shared_ptr<const Engine> engine) {
  EngineSet next = *engines.current();
  if constexpr (std::is_same_v<Engine, VirusDatabase>) {
    next.virus_db = std::move(engine);
  } else if constexpr (std::is_same_v<Engine, WhiteDatabase>) {
    next.white_db = std::move(engine);
  } else {
    static_assert(std::is_same_v<Engine, AIDetector>);
    next.ai_detector = std::move(engine);
  }
  engines.publish(std::make_shared<const EngineSet>(std::move(next)));
}

template <typename Engine>
void add_engine(EngineHolder& engines, std::shared_ptr<Engine> engine) {
  add_engine(engines, std::shared_ptr<const Engine>(std::move(engine)));
}

}  // namespace qorva::engine_testing
