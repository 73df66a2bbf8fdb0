#pragma once
// One check of one file over a read-only engine set: the file is read once for every engine
// that needs its bytes, and the engines judge it in the order of the caller (the scan, the
// process check, the single-file check). The check writes no line: each caller writes its own
// from the result.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/digest.h"
#include "platform/file_chunks.h"
#include "platform/file_identity.h"

namespace qorva {

class DigestSet;
class VirusDatabase;
class WhiteDatabase;
class AIDetector;

// What the engines' files are: the version updates count up, when it was made, and whether it
// is the demonstration content an install ships with. A new version is a new engine set.
struct ContentVersion {
  uint64_t version = 0;
  int64_t created = 0;  // seconds since 1970, UTC; 0 when not known
  bool demonstration = true;
  std::string folder;  // the Engine folder the files were read from
  bool operator==(const ContentVersion&) const = default;
};

// The loaded engines, each absent until it was created. Shared as a const set, so no check
// can change what another one reads; a new set replaces it whole.
struct EngineSet {
  std::shared_ptr<const VirusDatabase> virus_db;
  std::shared_ptr<const WhiteDatabase> white_db;
  std::shared_ptr<const AIDetector> ai_detector;
  // The user switched the model off: it is never asked, and a check says so (model_switched_off)
  // rather than calling the model missing.
  bool model_switched_off = false;
  ContentVersion content;
  // The files the user allowed, by digest: every order answers them white (ENGINE_USER_ALLOW)
  // before any other engine. Null or empty: none.
  std::shared_ptr<const DigestSet> user_allowed;
};

// Where the engine set is published: a check takes the current set for its whole run, and
// publishing a new one is one store, which waits for no check (those in flight keep theirs).
class EngineHolder {
 public:
  EngineHolder();  // the empty set: every engine absent
  explicit EngineHolder(EngineSet set);
  EngineHolder(const EngineHolder&) = delete;
  EngineHolder& operator=(const EngineHolder&) = delete;

  // Never null.
  std::shared_ptr<const EngineSet> current() const;
  // The set as published here carries the holder's model switch and the user's allowed digests,
  // whatever `set` says.
  void publish(std::shared_ptr<const EngineSet> set);

  // The user's model switch: publishes the current engines again with the model switched off
  // (or on); checks that took the set before keep it to their end.
  void set_model_switched_off(bool off);
  bool model_switched_off() const;

  // The user's allowed digests, the same way: a new set is published with them.
  void set_user_allowed(const std::vector<Sha256Digest>& digests);
  std::shared_ptr<const DigestSet> user_allowed() const;

 private:
  void _store_locked();

  std::atomic<std::shared_ptr<const EngineSet>> set_;
  mutable std::mutex writer_mutex_;  // one publisher at a time; guards the two below
  std::shared_ptr<const EngineSet> loaded_;
  bool model_switched_off_ = false;
  std::shared_ptr<const DigestSet> user_allowed_;
};

// The scan and the process check look only at files of these sizes, in bytes.
inline constexpr uint64_t CHECK_MIN_BYTES = 1024;
inline constexpr uint64_t CHECK_MAX_BYTES = 52428800;

// The extensions the scan collects, in search order; file protection checks them too.
inline constexpr const char* SCAN_EXTENSIONS[] = {".exe", ".dll", ".sys", ".com", ".scr", ".msi"};

// An order of checks. Every order applies the white list, the .msi rule, the black list and the
// model; they differ in where the .msi rule stands, in the model's threshold and in the sizes
// they take (for every engine, or for the model alone).
struct CheckOrder {
  const char* name;
  // The .msi rule before the white list, with nothing read.
  bool msi_first;
  // A score of exactly the threshold is a threat (else only a score above it).
  bool threat_at_threshold;
  // Only files of CHECK_MIN_BYTES to CHECK_MAX_BYTES are checked.
  bool size_limited;
  // The lists judge files of any size, the model only those of CHECK_MIN_BYTES to
  // CHECK_MAX_BYTES (others are lists_only, out_of_range).
  bool model_size_limited = false;

  static bool in_window(uint64_t size) {
    return size >= CHECK_MIN_BYTES && size <= CHECK_MAX_BYTES;
  }
  bool takes_size(uint64_t size) const { return !size_limited || in_window(size); }
  bool model_takes_size(uint64_t size) const {
    return takes_size(size) && (!model_size_limited || in_window(size));
  }
  bool is_model_threat(std::optional<double> score) const;
};

// White list, .msi rule, black list, model (> 0.5); sizes limited.
inline constexpr CheckOrder SCAN_ORDER{"scan", false, false, true};
// .msi rule, white list, black list, model (> 0.5); sizes limited.
inline constexpr CheckOrder PROCESS_ORDER{"process", true, false, true};
// White list, .msi rule, black list, model (>= 0.5 is not safe); any size.
inline constexpr CheckOrder SINGLE_FILE_ORDER{"single_file", false, true, false};
// qorva-scan's folders: white list, .msi rule, black list at any size (a listed file is found
// however small), then the model (> 0.5) inside its size window.
inline constexpr CheckOrder FOLDER_ORDER{"folder", false, false, false, true};

// Scores a feature vector in place of the model (tests and benchmarks count or fix scores);
// it is asked only when the set's model is ready.
using FeatureScorer = std::function<std::optional<double>(const std::vector<double>&)>;

// The file to check.
struct CheckInput {
  // The name the .msi rule judges; the file read when `file` is null and `open_path` is set.
  std::string path;
  // Already open (a scan's counted file, a process's image): the bytes come from it, from where
  // it stands.
  RegularFile* file = nullptr;
  // With no `file`: open `path` as `how` says. False: it could not be opened and is not tried
  // again, so nothing is read.
  bool open_path = true;
  OpenOptions how;
  // Asked before every piece of the read; a cancelled read judges the file no further.
  ReadCancelled cancelled;
  const FeatureScorer* scorer = nullptr;
};

enum class CheckState {
  safe,         // read and judged by every engine in use, the model included: no threat
  white,        // the white list knows it
  threat,       // `label` and `engine` say which rule; `score` for the model
  lists_only,   // read, not listed, but the model gave no verdict (`reason`)
  not_checked,  // no engine could judge it (`reason`)
  unreadable,   // its bytes were needed and could not be read (`reason`)
};

enum class CheckReason {
  none,
  missing,             // nothing at the path
  not_a_file,          // a folder, a FIFO, a device
  unreadable,          // there, but it could not be opened or read
  cancelled,           // the read was cancelled
  out_of_range,        // the order does not take files of its size
  too_small,           // too short for a feature vector
  model_off,           // the model is absent or not ready
  model_switched_off,  // the user switched the model off
  model_failed,        // the model gave no score (or its feature list has no length)
  no_engines,          // neither list nor the model is in use
};

struct CheckResult {
  CheckState state = CheckState::not_checked;
  CheckReason reason = CheckReason::none;
  std::string label;                     // the threat label
  std::string engine;                    // who decided: white_list, msi, hash_db, heuristic
  std::optional<double> score;           // the model's score, when it gave one
  std::optional<Sha256Digest> sha256;    // of the bytes read; absent when nothing was read
  std::optional<FileIdentity> identity;  // of the file read, with sha256
  bool model_in_use = false;             // the set's model was ready for this check

  // The file as it was read, for whoever acts on the verdict; absent when nothing was read.
  std::optional<CheckedFile> checked() const;
};

inline constexpr const char* ENGINE_WHITE_LIST = "white_list";
inline constexpr const char* ENGINE_USER_ALLOW = "user_allow";

// The file judged by `set` in `order`. Throws only what allocation throws.
CheckResult check(const EngineSet& set, const CheckInput& input, const CheckOrder& order);
// The same with the set current at the start, kept for the whole check.
CheckResult check(const EngineHolder& engines, const CheckInput& input, const CheckOrder& order);

const char* reason_name(CheckReason reason);

}  // namespace qorva
