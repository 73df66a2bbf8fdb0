/*
 * Brings a content folder to the content that a request's source delivers, one updater at a time.
 * run_update picks the folder and takes its lock; run_locked then clears leftovers, lets the
 * source unpack into a staging folder, compares versions and has install_content do the swap.
 * Errors and standard exceptions come back as refusals instead of reaching the caller. The outcome
 * of a locked run is recorded in the folder, where last_update_check finds it later.
 */
#include "update/updater.h"

#include <exception>
#include <optional>
#include <thread>

#include "common/log.h"
#include "platform/file_ops.h"
#include "platform/install_paths.h"
#include "platform/json_file.h"
#include "platform/random_bytes.h"
#include "platform/time_text.h"
#include "platform/tree_ops.h"
#include "platform/win32.h"

namespace qorva {

namespace {

constexpr const char* TAG = "更新";

UpdateOutcome refused(std::string reason, ContentVersion installed) {
  // Logged before the reason is moved into the outcome, which leaves the string without its text.
  log_line(TAG, "未更新: " + reason);
  return {UpdateKind::refused, std::move(reason), std::move(installed)};
}

// The lock of the folder, waited for a while: a second updater at once waits for the first to
// end, then refuses.
Result<FileLock> lock_folder(const std::string& folder, std::chrono::milliseconds wait) {
  const std::string path = join_path(folder, CONTENT_LOCK_NAME);
  // The steady clock keeps a change of the system time from stretching or cutting the wait. The
  // lock is tried before the deadline is looked at, so a wait of zero still makes one attempt.
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    Result<FileLock> lock = FileLock::try_acquire(path);
    // Only a lock held by someone else is worth another try; any other error is returned at once.
    if (lock.ok() || !lock.error().is(std::errc::resource_unavailable_try_again) ||
        std::chrono::steady_clock::now() >= until) {
      return lock;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string staging_name() {
  unsigned char tail[4];
  random_bytes(tail, sizeof tail);
  std::string name = "staging-";
  // Each byte gives one decimal digit: 200, 7, 31 and 255 make "staging-0715".
  for (unsigned char b : tail) name += std::to_string(b % 10);
  return name;
}

std::string version_text(const ContentVersion& content) {
  return std::to_string(content.version);
}

UpdateOutcome run_locked(const UpdateRequest& request, const std::string& folder) {
  // Done while the lock is held, so a folder that another updater is still filling is not taken
  // for a leftover.
  clear_unnamed_versions(folder);
  update_step_done(UpdateStep::cleared);
  // What is in use now: what every reader of this install takes, this folder included.
  const ContentChoice in_use = choose_installed_content();

  const std::string staging = join_path(folder, staging_name());
  if (Result<> made = create_folders(staging); !made.ok()) {
    return refused(made.error().message(), in_use.content);
  }
  // The staged files go whatever happens; the installed ones are copies of them.
  struct Staged {
    std::string path;
    ~Staged() { tools::remove_path(path); }
  } staged{staging};

  // The source is also told what is in use, since a delta fits only the content it was made
  // against.
  Result<NewContent> unpacked = request.source(staging, in_use);
  if (!unpacked.ok()) return refused(unpacked.error().message(), in_use.content);
  const NewContent& content = *unpacked;
  // Equality is tested before age, so the installed version ends as current even when a downgrade
  // is allowed. Only the numbers are compared.
  if (content.version == in_use.content.version) {
    log_line(TAG, "内容已是最新: 版本 " + version_text(in_use.content));
    return {UpdateKind::current, {}, in_use.content};
  }
  if (content.version < in_use.content.version && !request.allow_downgrade) {
    return refused("content version " + std::to_string(content.version) +
                       " is older than the installed " + version_text(in_use.content) +
                       " (--allow-downgrade takes it)",
                   in_use.content);
  }
  Result<ContentVersion> installed = install_content(folder, content, in_use, request.test_load);
  if (!installed.ok()) return refused(installed.error().message(), in_use.content);
  log_line(TAG, "已更新到内容版本 " + version_text(*installed) + ": " + installed->folder);
  return {UpdateKind::applied, {}, *installed};
}

// Runs for all three kinds of outcome. The version written is the one in use after the check, so a
// refusal records the content that stayed.
void record_check(const std::string& folder, const UpdateOutcome& outcome) {
  nlohmann::ordered_json j;
  j["time"] = static_cast<int64_t>(wall_seconds());
  j["outcome"] = update_kind_name(outcome.kind);
  j["reason"] = outcome.reason;
  j["content_version"] = outcome.content.version;
  // A check that cannot be recorded changes nothing of the content.
  (void)write_file_atomic(join_path(folder, LAST_CHECK_NAME), j.dump() + "\n");
}

}  // namespace

const char* update_kind_name(UpdateKind kind) {
  switch (kind) {
    case UpdateKind::applied:
      return "applied";
    case UpdateKind::current:
      return "current";
    case UpdateKind::refused:
      break;
  }
  // Refused shares this return with values outside the enumeration, so the caller gets a text in
  // every case.
  return "refused";
}

nlohmann::json last_update_check(const std::vector<std::string>& folders) {
  // Stays null, and is returned so, when no folder holds a usable record.
  nlohmann::json newest;
  for (const std::string& folder : folders) {
    if (folder.empty()) continue;
    Result<nlohmann::json> read = read_json_file(join_path(folder, LAST_CHECK_NAME));
    if (!read.ok() || !read->is_object()) continue;
    const auto time = read->find("time");
    // Records without a whole-number time are passed over here, which is what lets the comparison
    // below read both times unchecked. On equal times the earlier folder's record stays.
    if (time == read->end() || !time->is_number_integer()) continue;
    if (newest.is_null() || time->get<int64_t>() > newest["time"].get<int64_t>()) {
      newest = std::move(*read);
    }
  }
  return newest;
}

std::string update_target_folder() {
  // Only an administrator writes the content all users share; anyone else updates a folder of
  // their own.
  return IsUserAnAdmin() ? machine_content_folder() : user_content_folder();
}

UpdateOutcome run_update(const UpdateRequest& request) {
  const std::string folder =
      request.content_folder.empty() ? update_target_folder() : request.content_folder;
  if (folder.empty()) return refused("there is no content folder to write", {});
  try {
    if (Result<> made = create_folders(folder); !made.ok()) {
      return refused(made.error().message(), {});
    }
    Result<FileLock> lock = lock_folder(folder, request.lock_wait);
    if (!lock.ok()) {
      if (lock.error().is(std::errc::resource_unavailable_try_again)) {
        return refused("another update is running in " + folder, {});
      }
      return refused(lock.error().message(), {});
    }
    update_step_done(UpdateStep::locked);
    // The lock lives until this block is left, so the record is written before another updater can
    // begin. Refusals made before this point leave no record.
    UpdateOutcome outcome = run_locked(request, folder);
    record_check(folder, outcome);
    return outcome;
  } catch (const std::exception& e) {
    // An exception from the source or the installing ends as a refusal too, with no content
    // version in it and without a recorded check.
    return refused(e.what(), {});
  }
}

}  // namespace qorva
