#pragma once
// Content from mirrors. A mirror is a folder of files over HTTP or HTTPS whose "latest" names
// the newest content: {"content_version": N, "bundle": NAME, "deltas": {"M": NAME, ...}}, each
// NAME a bundle beside it, a delta made against content version M. The index is fetched
// conditionally (the validators of the last fetch that ended an update are kept in the content
// folder), so an unchanged mirror costs one small request; the bundle is verified like a file
// given by hand. Mirrors are tried in turn until one answers.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "update/updater.h"

namespace qorva {

struct MirrorIndex {
  uint64_t version = 0;
  std::string bundle;
  std::vector<std::pair<uint64_t, std::string>> deltas;
};
// An index that is not one (not JSON, a field missing, a name that is not a plain file name)
// is an error naming the fault.
Result<MirrorIndex> parse_mirror_index(const std::string& text);

struct MirrorOptions {
  std::string ca_file;  // trusted besides the system's store (tests, a private mirror)
};

// The mirrors as an update's source, writing their validators into `content_folder`.
ContentSource mirror_source(std::vector<std::string> mirrors, std::string content_folder,
                            MirrorOptions options = {});

}  // namespace qorva
