#pragma once
// A stopped threat, as a record for the page: which road stopped it and what it was.
#include <optional>
#include <string>

#include "platform/digest.h"

namespace qorva {

struct Interception {
  std::string file_path;
  std::string threat_name;
  std::string engine;
  std::optional<double> score;
  bool quarantined = false;
  // "process" (the active defense), "file", "download" or "exec".
  std::string source = "process";
  // Of the file the check read, when it read one: the page's "Allow" takes it.
  std::optional<Sha256Digest> sha256 = std::nullopt;
};

}  // namespace qorva
