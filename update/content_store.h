#pragma once
// Where the engines' content lives once it can change. The install's Engine folder stays what
// was shipped; updated content goes to a content folder (the machine's or the user's), which
// holds versions side by side, each an Engine folder of its own with its record
// (content.json), and a pointer file ("current") naming the version in use and the one before
// it. A new version is written and flushed beside the current one and switched to by one
// rename of the pointer, so a reader finds the old content or the new one whole, never a mix.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engines/check.h"
#include "platform/digest.h"
#include "platform/install_paths.h"
#include "platform/result.h"

namespace qorva {

inline constexpr const char* CONTENT_RECORD_NAME = "content.json";
inline constexpr const char* CONTENT_POINTER_NAME = "current";
inline constexpr const char* CONTENT_LOCK_NAME = "update.lock";
// The last update's check and its outcome, which the page shows.
inline constexpr const char* LAST_CHECK_NAME = "last-check.json";
// The mirror URLs configured for the folder's updater, and what their indexes last said.
inline constexpr const char* MIRRORS_NAME = "mirrors";
inline constexpr const char* MIRROR_STATE_NAME = "mirror-state.json";

// The mirror URLs configured for a content folder's updater: its "mirrors" file, else the
// install's Engine/mirrors; one URL a line, "#" comments.
std::vector<std::string> configured_mirrors(const std::string& content_folder);
// Writes the folder's mirror list; every URL must be http:// or https:// (else
// errc::invalid_argument, nothing written).
Result<> write_mirrors(const std::string& content_folder, const std::vector<std::string>& urls);

// Content older than this many days is out of date.
inline constexpr double CONTENT_FRESH_DAYS = 7;

// The engine files of a version by their role, in the order they are written.
enum class EngineFile { black, white, model, config };
inline constexpr EngineFile ENGINE_FILES[] = {EngineFile::black, EngineFile::white,
                                              EngineFile::model, EngineFile::config};
const char* engine_file_key(EngineFile file);
const std::string& engine_file_path(const EngineFiles& files, EngineFile file);

// What a version folder says of itself: its version, date and kind, and the digest of each of
// its engine files, which a reader checks against what is on disk.
struct ContentRecord {
  uint64_t version = 0;
  int64_t created = 0;
  bool demonstration = false;
  std::vector<std::pair<EngineFile, Sha256Digest>> digests;
};
std::string record_text(const ContentRecord& record);
// A record file that is no record (not JSON, a field missing or of another type, a digest
// that is not 64 hex digits) is an error naming the fault.
Result<ContentRecord> read_content_record(const std::string& engine_folder);

// The install's Engine folder: its record when it has one, else what the manifest of the bundle
// it was made from says (nothing on disk is checked: it is what was shipped), else version 0,
// date unknown, demonstration content.
ContentVersion shipped_content(const std::string& engine_folder);
// A version folder whose every engine file is there and matches its record's digest; an error
// says which file does not.
Result<ContentVersion> verified_content(const std::string& engine_folder);

// What a "[更新]" line says of a content: its version, its date and its kind.
std::string content_line(const ContentVersion& content);

// The pointer of a content folder: the version in use and the one kept for a rollback (folder
// names inside the content folder).
struct ContentPointer {
  std::string current;
  std::string previous;
};
Result<ContentPointer> read_content_pointer(const std::string& content_folder);

// The content the engines take: the newest valid one among the install's, then each content
// folder's in the order given (a later one only when strictly newer). A content folder's
// current version that does not verify gives way to its previous one; a folder with neither is
// passed over. Each is said in a "[更新]" line.
struct ContentChoice {
  EngineFiles files;
  ContentVersion content;
};
ContentChoice choose_content(const std::string& install_engine_folder,
                             const std::vector<std::string>& content_folders);
// The install's, the machine's and the user's, as the console and qorva-scan take them.
ContentChoice choose_installed_content();
// The folders updates go to, in the order the choice looks at them.
std::vector<std::string> content_folders();

// The steps of an update, for the test seam that stops the updater hard after one of them
// (QORVA_UPDATE_STOP_AFTER=<number>), as a power cut would.
enum class UpdateStep {
  locked = 1,    // the content folder's lock is held
  cleared = 2,   // what an interrupted update left is gone
  begun = 3,     // the new version's folder made, its first file written
  written = 4,   // every file written and flushed, the record too
  loaded = 5,    // the new engines loaded in a test load
  switched = 6,  // the pointer names the new version
  pruned = 7,    // versions older than the one kept for a rollback are gone
};
// Stops the process at once (no destructor runs) when the seam names this step.
void update_step_done(UpdateStep step);

// New content to install: the folder its engine files were unpacked into (a file it lacks is
// carried over from the content in use) and what its manifest says of it.
struct NewContent {
  std::string engine_folder;
  uint64_t version = 0;
  int64_t created = 0;
  bool demonstration = false;
  // The digests the manifest gives; a file that differs after the copy is refused.
  std::vector<std::pair<EngineFile, Sha256Digest>> expected;
  // Files of the folder's top kept with the version as they are (the bundle's signed
  // manifest, which a later delta is weighed against).
  std::vector<std::string> kept;
};

// The engines of a content as the console loads them (the lists, then the model), the set
// saying which content it is.
EngineSet load_engine_set(const ContentChoice& choice);

// Loads the engines of a folder as the console would, and says what did not load.
using TestLoad = std::function<Result<>(const EngineFiles& files)>;
Result<> test_load_engines(const EngineFiles& files);

// Writes `content` as a new version of `content_folder` beside `in_use` (the content it
// replaces, whose files fill what `content` lacks), test-loads it, switches the pointer to it
// and keeps the version before for a rollback, removing older ones. The caller holds the
// folder's lock. An error leaves the pointer as it was and removes what was written.
Result<ContentVersion> install_content(const std::string& content_folder, const NewContent& content,
                                       const ContentChoice& in_use,
                                       const TestLoad& test_load = test_load_engines);

// Removes from a content folder every entry that is not the pointer, the lock or a version it
// names (what an interrupted update left). The caller holds the lock.
void clear_unnamed_versions(const std::string& content_folder);

}  // namespace qorva
