#pragma once
// The console's own scan, driven over its bridge as any client would: a headless console whose
// profile folder is the tree, "quick" scans started with POST /api/start_scan and timed to the
// scanDone call that reaches GET /api/events.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace qorva::bench {

struct ConsoleScanSetup {
  std::string program;              // the QORVA executable
  std::string install_root;         // QORVA_INSTALL_ROOT
  std::string profile;              // USERPROFILE: the quick scan's root
  std::filesystem::path work;       // a folder of its own for the run's files
  std::chrono::seconds limit{600};  // for one scan
};

struct ConsoleScans {
  std::string error;            // the first failure; empty when all went well
  std::vector<double> seconds;  // start_scan to scanDone, per scan
  // start_scan to the progress call after the collection (ten files counted), per scan
  std::vector<double> collected_seconds;
  long scanned = -1;  // of the last scan, from its completion line
  long risks = -1;
  std::vector<std::string> threat_paths;  // of the last scan, from the scan state
  long max_rss_kb = -1;                   // the console's peak resident memory
};

// One console for the whole run, so that its scans can sit between the other programs' runs.
class ConsoleSession {
 public:
  // Starts the console and waits for its engines; on failure scans() tells why.
  explicit ConsoleSession(const ConsoleScanSetup& setup);
  // Closes the console (over its bridge, or by its pid when it will not go).
  ~ConsoleSession();
  ConsoleSession(const ConsoleSession&) = delete;
  ConsoleSession& operator=(const ConsoleSession&) = delete;

  // One quick scan; false once anything failed.
  bool scan();
  // Closes the console and gives what its scans came to.
  const ConsoleScans& finish();
  const ConsoleScans& scans() const { return scans_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  ConsoleScans scans_;
};

}  // namespace qorva::bench
