/*
 * Gives scan tests a page that records its calls and a set of engines built on temporary lists.
 * Calls go through one mutex-guarded list, which wait_for watches through a condition variable.
 * The engines take their lists from digests of real files, so a test writes its files first and
 * builds the engines after.
 */
#include "scan/tests/support/scan_fixtures.h"

#include <filesystem>
#include <random>

#include "engines/ai_detector.h"
#include "engines/hash_database.h"
#include "engines/tests/hash_fixtures.h"
#include "platform/digest.h"
#include "quarantine/quarantine_manager.h"

namespace qorva::scan_testing {

bool RecordingPage::call(PageFunction function, const PageArgs& args, std::string* error) {
  try {
    page_call_json(function, args);  // the console's encoding must accept it
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
  nlohmann::json list = nlohmann::json::array();
  // Dumping and parsing again stores plain JSON, independent of the caller's arguments. It runs
  // before the lock, which then covers only the append.
  for (const auto& a : args) list.push_back(nlohmann::json::parse(a.dump()));
  {
    std::lock_guard lock(mutex_);
    calls_.push_back({std::string(page_function_name(function)), std::move(list)});
  }
  changed_.notify_all();
  return true;
}

std::vector<PageCall> RecordingPage::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> RecordingPage::functions() const {
  std::vector<std::string> out;
  // Loops over the copy from calls(), which takes the lock itself; holding mutex_ here as well
  // would deadlock.
  for (const auto& c : calls()) out.push_back(c.function);
  return out;
}

std::vector<PageCall> RecordingPage::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(calls_, {});
}

bool RecordingPage::wait_for(const std::string& function, size_t count,
                             std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // Counts what is in the list now, so calls already removed by take() no longer count towards
  // `count`.
  return changed_.wait_for(lock, limit, [&] {
    size_t n = 0;
    for (const auto& c : calls_) n += c.function == function;
    return n >= count;
  });
}

std::string unique_bytes(const std::string& seed, size_t n) {
  // The same seed gives the same bytes within a run; each byte is the low 8 bits of one draw.
  std::mt19937_64 rng(std::hash<std::string>{}(seed));
  std::string bytes(n, '\0');
  for (auto& b : bytes) b = static_cast<char>(rng());
  return bytes;
}

namespace {

std::string digest_list(const std::vector<std::string>& files) {
  std::string json = "[";
  for (size_t i = 0; i < files.size(); ++i) {
    // Every file must be readable, since the digest is dereferenced unchecked. No files give "[]".
    json += (i ? ",\"" : "\"") + hex_upper(*sha256_file(files[i])) + "\"";
  }
  return json + "]";
}

// Built once per test program: making a model takes a Python start. The folder goes when the
// program ends.
const std::string& model_file() {
  static const TempFolder dir("qorva-scan-model");
  static const std::string path = hash_testing::make_model(dir, "score", 0.2, 0.0);
  return path;
}

}  // namespace

ScanEngines::ScanEngines(const TempFolder& dir, const Lists& lists, PageChannel* store_page) {
  const std::string black = write_file(dir.file("lists/black.json"), digest_list(lists.black));
  const std::string white = write_file(dir.file("lists/white.json"), digest_list(lists.white));
  EngineSet set;
  init_databases(set, black, white);
  if (lists.model) {
    init_ai_detector(set, model_file(), hash_testing::feature_list(dir, 300));
  }
  // Published only once filled, because holders see the set as const.
  engines.publish(std::make_shared<const EngineSet>(std::move(set)));
  init_quarantine_manager(store, store_page, dir.file("quarantine"));
}

}  // namespace qorva::scan_testing
