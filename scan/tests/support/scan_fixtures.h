#pragma once
// Shared pieces of the scan tests: engines on temporary lists (and a small model), a page that
// records every call, and trees of files.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/page_channel.h"
#include "engines/check.h"
#include "quarantine/quarantine_manager.h"
#include "scan/file_check.h"
#include "testing/test_support.h"

namespace qorva::scan_testing {

using testing::LogCapture;
using testing::TempFolder;
using testing::write_file;

// One recorded page call: its function and its arguments as JSON.
struct PageCall {
  std::string function;
  nlohmann::json args;
};

class RecordingPage : public PageChannel {
 public:
  bool call(PageFunction function, const PageArgs& args, std::string* error) override;
  std::vector<PageCall> calls() const;
  std::vector<std::string> functions() const;
  // Every call so far, which are then forgotten.
  std::vector<PageCall> take();
  // Waits until a call of `function` has come (true) or the limit passed.
  bool wait_for(const std::string& function, size_t count = 1,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<PageCall> calls_;
};

// `n` bytes that no other file of the test has: the name seeds them.
std::string unique_bytes(const std::string& seed, size_t n = 2048);

// Engines on lists in their own folder: the black and white lists hold the digests of the
// files given, the quarantine keeps its items in the folder too, the model scores 0.2.
class ScanEngines {
 public:
  struct Lists {
    Lists(std::vector<std::string> black = {}, std::vector<std::string> white = {},
          bool model = true)
        : black(std::move(black)), white(std::move(white)), model(model) {}
    std::vector<std::string> black;  // files whose digests the black list holds
    std::vector<std::string> white;
    bool model;
  };
  ScanEngines(const TempFolder& dir, const Lists& lists, PageChannel* store_page = nullptr);
  EngineHolder engines;
  QuarantineHolder store;
};

// A scorer that counts its calls and gives a fixed score.
struct CountingScorer {
  explicit CountingScorer(double score) : score(score) {}
  FeatureScorer scorer() {
    return [this](const std::vector<double>&) -> std::optional<double> {
      ++calls;
      return score;
    };
  }
  double score;
  std::atomic<int> calls{0};
};

}  // namespace qorva::scan_testing
