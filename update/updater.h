#pragma once
// One update of the engines' content, as qorva-update and the console's "Update now" run it:
// under the content folder's lock, the new content unpacked and verified by its source, its
// version weighed against the installed one, then written beside the old and switched to.
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/result.h"
#include "update/content_store.h"

namespace qorva {

// Unpacks new content into `staging` (a fresh folder of the content folder's), verified, and
// says what it is; `in_use` is the content it would replace (a delta's base). An error is the
// reason it was refused.
using ContentSource =
    std::function<Result<NewContent>(const std::string& staging, const ContentChoice& in_use)>;

struct UpdateRequest {
  ContentSource source;
  bool allow_downgrade = false;
  // Where the content goes; empty: the machine's for a privileged updater, else the user's.
  std::string content_folder;
  // How long a second updater waits for the first before it refuses.
  std::chrono::milliseconds lock_wait{3000};
  TestLoad test_load = test_load_engines;
};

enum class UpdateKind {
  applied,  // the new content is in use
  current,  // the installed content already has that version: nothing to do
  refused,  // nothing changed; `reason` says why
};
struct UpdateOutcome {
  UpdateKind kind = UpdateKind::refused;
  std::string reason;
  ContentVersion content;  // what is installed afterwards
};

// Never throws; every outcome is also said in a "[更新]" line and, once the folder's lock was
// held, recorded as its last check.
UpdateOutcome run_update(const UpdateRequest& request);

const char* update_kind_name(UpdateKind kind);

// The newest last check among the content folders: {time, outcome, reason, content_version};
// null when none was made.
nlohmann::json last_update_check(const std::vector<std::string>& folders);

// The folder a privileged updater writes (root, or an administrator on Windows) or else the
// user's own.
std::string update_target_folder();

}  // namespace qorva
