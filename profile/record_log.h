#pragma once
// A history of records kept as JSON lines in one of the user's folders, the user's alone: a file
// grown by whole lines, rotated before it would outgrow its limit, with a bounded number of old
// files beside it. Reading goes newest first, a block at a time from each file's end, so a large
// history is never read whole; a line that is no record (the torn end a crash left) is skipped.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qorva {

struct RecordLogLimits {
  // A file is rotated before a record would take it past this many bytes.
  uint64_t max_bytes = 10 * 1024 * 1024;
  // The old files kept: "<name>.1" (the newest) to "<name>.<kept_files>".
  size_t kept_files = 3;
};

class RecordLog {
 public:
  // Which records a reading takes; every one when empty.
  using Filter = std::function<bool(const nlohmann::ordered_json&)>;
  struct Page {
    std::vector<nlohmann::ordered_json> records;  // newest first
    bool more = false;                            // older records match beyond these
  };

  // The file is `file_name` in `folder` (made, the user's alone, at the first record); `what`
  // names the history in the log's lines. An empty folder keeps nothing.
  RecordLog(std::string folder, std::string file_name, std::string what,
            RecordLogLimits limits = {});
  RecordLog(const RecordLog&) = delete;
  RecordLog& operator=(const RecordLog&) = delete;

  // Adds one record (an object) as one line. The first record of a run looks at the file left
  // from before: a torn last line is closed off so the record starts a line of its own; a file
  // whose last record cannot be read is kept aside (after a line) and a new one started. False,
  // after its line, when it could not be written.
  bool append(const nlohmann::ordered_json& record);

  // The records that `keep` takes, newest first, past the first `offset` of them, at most
  // `count`.
  Page newest(size_t offset, size_t count, const Filter& keep = {}) const;
  // Every record that `keep` takes, newest first, until `visit` says false.
  void visit_newest(const std::function<bool(const nlohmann::ordered_json&)>& visit,
                    const Filter& keep = {}) const;

  std::string path() const;  // empty without a folder
  // The files that hold records, newest first (the current one, then "<name>.1", ...).
  std::vector<std::string> files() const;

 private:
  void _prepare_locked();
  bool _rotate_locked();

  const std::string folder_;
  const std::string file_name_;
  const std::string what_;
  const RecordLogLimits limits_;
  mutable std::mutex mutex_;  // one writer, and no reading while a file is rotated
  bool prepared_ = false;
  bool needs_newline_ = false;  // the file ends in a torn line
  uint64_t size_ = 0;           // of the current file, once prepared
};

}  // namespace qorva
