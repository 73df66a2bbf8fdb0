// An updater that installs an unpacked Engine folder as content version N, for the tests that
// stop it hard after each step: update_step_child CONTENT_FOLDER SOURCE_FOLDER N.
// Exit 0 applied or current, 2 refused, 64 usage.
#include <cstdlib>
#include <string>

#include "update/updater.h"

int main(int argc, char** argv) {
  if (argc != 4) return 64;
  const std::string source = argv[2];
  const uint64_t version = std::strtoull(argv[3], nullptr, 10);
  qorva::UpdateRequest request;
  request.content_folder = argv[1];
  request.source = [&](const std::string&,
                       const qorva::ContentChoice&) -> qorva::Result<qorva::NewContent> {
    return qorva::NewContent{source, version, 1767225600, false, {}, {}};
  };
  // The swap is what these tests watch; the engines' own loading has tests of its own.
  request.test_load = [](const qorva::EngineFiles&) -> qorva::Result<> { return {}; };
  const qorva::UpdateOutcome outcome = qorva::run_update(request);
  return outcome.kind == qorva::UpdateKind::refused ? 2 : 0;
}
