#pragma once
// One small JSON record of the user's, read without trusting the file: it never blocks (a FIFO
// or a device put at the name), never reads more than RECORD_MAX_BYTES, and tells each fault
// apart so that the caller can say which one it was.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/result.h"

namespace qorva {

// A record file larger than this is refused before it is read.
inline constexpr uint64_t RECORD_MAX_BYTES = 1024 * 1024;
// How many kept-aside copies of broken files of one name are kept (the newest).
inline constexpr size_t RECORD_MAX_KEPT_ASIDE = 3;

struct RecordRead {
  enum class Outcome {
    read,         // `value` holds the file's JSON object
    missing,      // nothing at the name
    unreadable,   // it could not be opened or read (`detail` says why)
    not_a_file,   // a folder, a FIFO, a device (or a link to one)
    too_large,    // over RECORD_MAX_BYTES (`size` says how large)
    empty,        // no bytes at all
    malformed,    // not JSON (`detail` says where)
    not_a_record  // JSON, but not an object
  };
  Outcome outcome = Outcome::missing;
  nlohmann::ordered_json value;  // an object when read
  uint64_t size = 0;
  std::string detail;
};

// Reads the file at `path` (links followed, as the user's own folder may hold one).
RecordRead read_record_file(const std::string& path);

// Renames the file at `path` to "<name>.bad-<local time stamp>" beside it, so a later write
// cannot replace what the user may want back, and removes the oldest such copies beyond
// RECORD_MAX_KEPT_ASIDE. Gives the new path, or why the file could not be moved.
Result<std::string> keep_record_aside(const std::string& path);

}  // namespace qorva
