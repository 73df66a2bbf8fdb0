// qorva-update: installs new detection content, from a signed bundle file or from a mirror.
//   qorva-update [--from URL|FILE] [--allow-downgrade]
// Without --from, the configured mirrors (the content folder's "mirrors" file, else the
// install's Engine/mirrors). Root (an administrator on Windows) writes the machine's content
// folder, any other user the user's own. QORVA_UPDATE_CA_FILE names certificates trusted
// besides the system's (a private mirror). Exit status: 0 applied, or already current (said
// which); 2 nothing changed, and why; 64 usage.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "common/log.h"
#include "platform/standard_streams.h"
#include "update/bundle_source.h"
#include "update/mirror_source.h"
#include "update/updater.h"

namespace qorva {
namespace {

constexpr int EXIT_DONE = 0;
constexpr int EXIT_NOT_CHANGED = 2;
constexpr int EXIT_USAGE = 64;

constexpr const char* USAGE =
    "usage: qorva-update [--from URL|FILE] [--allow-downgrade]\n"
    "  --from FILE        install the content of a signed .qorva-bundle file\n"
    "  --from URL         fetch the bundle from this mirror instead of the configured ones\n"
    "  --allow-downgrade  take content older than the installed one\n"
    "exit status: 0 applied or already current, 2 nothing changed, 64 usage\n";

struct Options {
  std::string from;
  bool allow_downgrade = false;
};

bool is_url(std::string_view text) {
  return text.starts_with("http://") || text.starts_with("https://");
}

int run(const Options& options) {
  UpdateRequest request;
  request.allow_downgrade = options.allow_downgrade;
  request.content_folder = update_target_folder();
  MirrorOptions mirror;
  if (const char* ca = std::getenv("QORVA_UPDATE_CA_FILE"); ca && *ca) mirror.ca_file = ca;
  if (options.from.empty()) {
    request.source =
        mirror_source(configured_mirrors(request.content_folder), request.content_folder, mirror);
  } else if (is_url(options.from)) {
    request.source = mirror_source({options.from}, request.content_folder, mirror);
  } else {
    request.source = bundle_file_source(options.from);
  }
  const UpdateOutcome outcome = run_update(request);
  switch (outcome.kind) {
    case UpdateKind::applied:
      write_stream(stdout,
                   "applied: content version " + std::to_string(outcome.content.version) + "\n");
      return EXIT_DONE;
    case UpdateKind::current:
      write_stream(stdout, "already current: content version " +
                               std::to_string(outcome.content.version) + "\n");
      return EXIT_DONE;
    case UpdateKind::refused:
      break;
  }
  write_stream(stdout, "not changed: " + outcome.reason + "\n");
  return EXIT_NOT_CHANGED;
}

}  // namespace
}  // namespace qorva

int main(int argc, char** argv) {
  qorva::prepare_standard_streams();
  qorva::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      qorva::write_stream(stdout, qorva::USAGE);
      return 0;
    }
    if (arg == "--allow-downgrade") {
      options.allow_downgrade = true;
    } else if (arg == "--from" && i + 1 < argc && options.from.empty() && argv[i + 1][0]) {
      options.from = argv[++i];
    } else {
      qorva::write_stream(stderr, std::string("qorva-update: unknown or repeated argument '") +
                                      std::string(arg) + "'\n" + qorva::USAGE);
      return qorva::EXIT_USAGE;
    }
  }
  try {
    return qorva::run(options);
  } catch (const std::exception& e) {
    qorva::write_stream(stderr, std::string("qorva-update: ") + e.what() + "\n");
    return qorva::EXIT_NOT_CHANGED;
  }
}
