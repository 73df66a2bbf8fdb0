#pragma once
// One detection of a scan, as the user then acts on it.
#include <optional>
#include <string>

#include "platform/digest.h"
#include "platform/file_identity.h"

namespace qorva {

struct ScanResult {
  std::string id;         // "s1", "s2", ... in detection order within its scan
  std::string file_path;  // as the scan collected it
  std::string file_name;  // the last component of file_path
  std::string threat_name;
  std::string engine;                  // msi, hash_db or heuristic
  std::optional<double> score;         // the model's score, when it decided
  std::optional<Sha256Digest> sha256;  // absent when the file could not be read
  // The file that was checked; a quarantine acts on it alone. Absent when it was not read
  // (the .msi rule alone judged it).
  std::optional<FileIdentity> identity;
};

}  // namespace qorva
