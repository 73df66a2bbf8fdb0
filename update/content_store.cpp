/*
 * Installs, verifies and chooses versions of engine content that lie side by side in a folder. An
 * install copies the files, records their digests, test-loads the copy and only then rewrites the
 * pointer. Reading runs the other way: the pointer gives a folder, the folder its record, and the
 * record the digests compared with what is on disk. The state these functions share is on disk, so
 * the order of the writes is what keeps an interrupted install harmless to readers.
 */
#include "update/content_store.h"

#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string_view>

#include "common/log.h"
#include "engines/ai_detector.h"
#include "engines/hash_database.h"
#include "platform/file_ops.h"
#include "platform/folder.h"
#include "platform/json_file.h"
#include "platform/random_bytes.h"
#include "platform/time_text.h"
#include "platform/tree_ops.h"
#include "update/bundle.h"

namespace qorva {

namespace {

constexpr const char* TAG = "更新";

Error content_error(const std::string& text) {
  return Error(std::make_error_code(std::errc::invalid_argument), text);
}

// The inverse of engine_file_key, found by asking for the key of each role, so the two cannot
// drift apart. An unknown key gives nullopt.
std::optional<EngineFile> engine_file_of_key(std::string_view key) {
  for (EngineFile file : ENGINE_FILES) {
    if (key == engine_file_key(file)) return file;
  }
  return std::nullopt;
}

// The result points into the given vector, so it holds only while that vector lives unchanged. It
// is null when the role has no digest, and the first entry wins if a role stands there twice.
const Sha256Digest* digest_of(const std::vector<std::pair<EngineFile, Sha256Digest>>& digests,
                              EngineFile file) {
  for (const auto& [which, digest] : digests) {
    if (which == file) return &digest;
  }
  return nullptr;
}

// A version folder's name: its version and a random tail, so an interrupted update's leftover
// never stands in the way of the next one.
std::string new_version_name(uint64_t version) {
  // Four bytes become eight hex digits, high half first: version 12 with the bytes 0a ff 03 10
  // gives "v12-0aff0310".
  unsigned char tail[4];
  random_bytes(tail, sizeof tail);
  std::string name = "v" + std::to_string(version) + "-";
  static const char HEX[] = "0123456789abcdef";
  for (unsigned char b : tail) {
    name.push_back(HEX[b >> 4]);
    name.push_back(HEX[b & 15]);
  }
  return name;
}

// A pointer names a folder inside its content folder, never a path out of it.
bool is_version_name(const std::string& name) {
  // Names such as "v12-0aff0310" pass, while "..", "../x" and "a/b" do not. The colon is refused
  // because on Windows it marks a drive or an alternate stream.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\:") == std::string::npos;
}

// The current version of one content folder, or the one before it when the current one does
// not verify.
std::optional<ContentChoice> content_of_folder(const std::string& content_folder) {
  const Result<ContentPointer> pointer = read_content_pointer(content_folder);
  if (!pointer.ok()) {
    // A folder that never took an update has no pointer, which is normal and stays silent. Other
    // errors are logged before the folder is passed over.
    if (!pointer.error().is(std::errc::no_such_file_or_directory)) {
      log_line(TAG, "内容文件夹无效，已忽略: " + pointer.error().message());
    }
    return std::nullopt;
  }
  // Walking over the addresses of the two fields lets the body tell by address which one it is on,
  // even if both hold the same text.
  for (const std::string* name : {&pointer->current, &pointer->previous}) {
    // The previous name is empty after a folder's first install.
    if (name->empty()) continue;
    const std::string folder = join_path(content_folder, *name);
    const Result<ContentVersion> content = verified_content(folder);
    if (content.ok()) {
      if (name == &pointer->previous) log_line(TAG, "已回退到上一版本内容: " + folder);
      return ContentChoice{EngineFiles::under(folder), *content};
    }
    log_line(TAG, "内容校验失败，已忽略: " + content.error().message());
  }
  return std::nullopt;
}

// Both keys are written even when the previous name is empty, because read_content_pointer refuses
// a file that lacks either.
Result<> write_pointer(const std::string& content_folder, const ContentPointer& pointer) {
  nlohmann::ordered_json j;
  j["current"] = pointer.current;
  j["previous"] = pointer.previous;
  return write_file_atomic(join_path(content_folder, CONTENT_POINTER_NAME), j.dump() + "\n");
}

// The folders from the version folder down to each engine file's own, made and flushed.
Result<> make_engine_folders(const EngineFiles& files) {
  for (EngineFile file : ENGINE_FILES) {
    // For a list file the walk starts at its deepest folder and flushes the parent of each folder
    // on the way up, the version folder last. A file at the top of the version folder skips the
    // inner loop. The version folder's own entry is flushed later, by install_content.
    std::string folder = parent_folder(engine_file_path(files, file));
    if (Result<> made = create_folders(folder); !made.ok()) return made;
    // Each folder's entry in its parent must last as its files do.
    for (; folder.size() > files.folder.size(); folder = parent_folder(folder)) {
      if (Result<> flushed = flush_folder(parent_folder(folder)); !flushed.ok()) return flushed;
    }
  }
  return {};
}

}  // namespace

const char* engine_file_key(EngineFile file) {
  switch (file) {
    case EngineFile::black:
      return "black";
    case EngineFile::white:
      return "white";
    case EngineFile::model:
      return "model";
    case EngineFile::config:
      return "config";
  }
  return "";
}

// The reference points into `files`, so that object must outlive the result.
const std::string& engine_file_path(const EngineFiles& files, EngineFile file) {
  switch (file) {
    case EngineFile::black:
      return files.virus_db;
    case EngineFile::white:
      return files.white_db;
    case EngineFile::model:
      return files.model;
    case EngineFile::config:
      break;
  }
  return files.config;
}

std::string record_text(const ContentRecord& record) {
  // The ordered kind of JSON keeps the keys in the order they are added here, so equal records
  // give equal text.
  nlohmann::ordered_json j;
  j["content_version"] = record.version;
  j["created"] = record.created;
  j["demonstration"] = record.demonstration;
  nlohmann::ordered_json digests = nlohmann::ordered_json::object();
  for (const auto& [file, digest] : record.digests)
    digests[engine_file_key(file)] = hex_upper(digest);
  j["files"] = std::move(digests);
  return j.dump(2) + "\n";
}

Result<ContentRecord> read_content_record(const std::string& engine_folder) {
  const std::string path = join_path(engine_folder, CONTENT_RECORD_NAME);
  Result<nlohmann::json> read = read_json_file(path);
  if (!read.ok()) return std::move(read).error();
  const nlohmann::json& j = *read;
  const auto bad = [&](const std::string& what) {
    return content_error("'" + path + "': " + what);
  };
  if (!j.is_object()) return bad("not an object");
  ContentRecord record;
  const auto version = j.find("content_version");
  // The parser stores a whole number without a sign as unsigned, so 12 passes while -1, 1.5 and
  // "12" are refused.
  if (version == j.end() || !version->is_number_unsigned()) return bad("no content_version");
  record.version = version->get<uint64_t>();
  const auto created = j.find("created");
  // Unsigned numbers count as integers too, so both signs are accepted here.
  if (created == j.end() || !created->is_number_integer()) return bad("no created");
  record.created = created->get<int64_t>();
  const auto demo = j.find("demonstration");
  if (demo != j.end()) {
    if (!demo->is_boolean()) return bad("demonstration is no boolean");
    record.demonstration = demo->get<bool>();
  }
  // A record without "files" still reads, which is enough for shipped_content. verified_content
  // then refuses it at the first engine file, for want of a digest.
  const auto files = j.find("files");
  if (files != j.end()) {
    if (!files->is_object()) return bad("files is no object");
    for (const auto& [key, value] : files->items()) {
      const std::optional<EngineFile> file = engine_file_of_key(key);
      if (!file) return bad("unknown file '" + key + "'");
      // A value that is not a string becomes nullopt too, so it meets the same error as malformed
      // hex.
      const std::optional<Sha256Digest> digest =
          value.is_string() ? parse_sha256_upper_hex(value.get<std::string>()) : std::nullopt;
      if (!digest) return bad("the digest of '" + key + "' is no SHA-256");
      record.digests.emplace_back(*file, *digest);
    }
  }
  return record;
}

ContentVersion shipped_content(const std::string& engine_folder) {
  ContentVersion content;
  content.folder = engine_folder;
  // The errors of both reads are dropped: a record that cannot be read leads to the manifest, and
  // a manifest that cannot be read leaves the defaults of ContentVersion standing.
  if (Result<ContentRecord> record = read_content_record(engine_folder); record.ok()) {
    content.version = record->version;
    content.created = record->created;
    content.demonstration = record->demonstration;
  } else if (Result<Manifest> manifest = read_engine_manifest(engine_folder); manifest.ok()) {
    // What the bundle it was unpacked from says of it.
    content.version = manifest->content_version;
    content.created = manifest->created;
    content.demonstration = manifest->demo;
  }
  return content;
}

// Hashes the engine files afresh on each call, so the cost grows with their size. The first file
// that fails ends the check, and its path goes into the error.
Result<ContentVersion> verified_content(const std::string& engine_folder) {
  Result<ContentRecord> record = read_content_record(engine_folder);
  if (!record.ok()) return std::move(record).error();
  const EngineFiles files = EngineFiles::under(engine_folder);
  for (EngineFile file : ENGINE_FILES) {
    const std::string& path = engine_file_path(files, file);
    const Sha256Digest* expected = digest_of(record->digests, file);
    if (!expected) return content_error("'" + engine_folder + "': no digest of " + path);
    const std::optional<Sha256Digest> actual = sha256_file(path);
    if (!actual) return content_error("cannot read '" + path + "'");
    if (*actual != *expected) return content_error("'" + path + "' differs from its record");
  }
  return ContentVersion{record->version, record->created, record->demonstration, engine_folder};
}

std::string content_line(const ContentVersion& content) {
  std::string line = "内容版本 " + std::to_string(content.version);
  // A time of zero or less stands for an unknown date, and the brackets are then left out.
  if (content.created > 0) {
    line +=
        " (" +
        local_time_text("%Y-%m-%d %H:%M", std::chrono::system_clock::from_time_t(content.created)) +
        ")";
  }
  if (content.demonstration) line += ", 演示内容";
  return line + ": " + content.folder;
}

Result<ContentPointer> read_content_pointer(const std::string& content_folder) {
  const std::string path = join_path(content_folder, CONTENT_POINTER_NAME);
  // Tested apart from the reading so that a missing pointer has its own error code, which
  // content_of_folder relies on to stay silent.
  if (!path_exists(path)) {
    return Error::of(std::errc::no_such_file_or_directory, "no pointer '" + path + "'");
  }
  Result<nlohmann::json> read = read_json_file(path);
  if (!read.ok()) return std::move(read).error();
  ContentPointer pointer;
  const nlohmann::json& j = *read;
  // Accepts an empty name, since there may be no previous version; the condition below refuses an
  // empty one for "current". The output may be filled even when this returns false, but the
  // pointer is then not returned.
  const auto name_at = [&](const char* key, std::string* out) {
    const auto it = j.is_object() ? j.find(key) : j.end();
    if (it == j.end() || !it->is_string()) return false;
    *out = it->get<std::string>();
    return out->empty() || is_version_name(*out);
  };
  if (!name_at("current", &pointer.current) || pointer.current.empty() ||
      !name_at("previous", &pointer.previous)) {
    return content_error("'" + path + "' names no version");
  }
  return pointer;
}

ContentChoice choose_content(const std::string& install_engine_folder,
                             const std::vector<std::string>& folders) {
  ContentChoice chosen{EngineFiles::under(install_engine_folder),
                       shipped_content(install_engine_folder)};
  for (const std::string& folder : folders) {
    if (folder.empty()) continue;
    std::optional<ContentChoice> found = content_of_folder(folder);
    // Strictly newer, so a tie keeps the earlier candidate: with the install's at 5, a folder at 5
    // changes nothing and a folder at 6 replaces it.
    if (found && found->content.version > chosen.content.version) chosen = std::move(*found);
  }
  return chosen;
}

std::vector<std::string> content_folders() {
  // The order decides ties in choose_content: at equal versions the machine's content is kept over
  // the user's.
  return {machine_content_folder(), user_content_folder()};
}

ContentChoice choose_installed_content() {
  return choose_content(InstallPaths::under(install_root()).engine, content_folders());
}

std::vector<std::string> configured_mirrors(const std::string& content_folder) {
  std::vector<std::string> mirrors;
  for (const std::string& file :
       {join_path(content_folder, MIRRORS_NAME),
        join_path(InstallPaths::under(install_root()).engine, MIRRORS_NAME)}) {
    Result<std::string> text = read_text_file(file);
    if (!text.ok()) continue;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
      // Cuts at the first "#" wherever it stands in the line, which is why write_mirrors refuses
      // an address containing one.
      if (const size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
      // Trims both ends, the "\r" of Windows line ends included: "  abc \t# note" gives "abc". A
      // line left blank is skipped.
      const size_t first = line.find_first_not_of(" \t\r");
      if (first == std::string::npos) continue;
      mirrors.push_back(line.substr(first, line.find_last_not_of(" \t\r") - first + 1));
    }
    // The first file that yields an address wins and the two are not merged. A folder's file
    // holding only comments falls through to the install's.
    if (!mirrors.empty()) break;
  }
  return mirrors;
}

Result<> write_mirrors(const std::string& content_folder, const std::vector<std::string>& urls) {
  std::string text = "# Mirrors of detection content, tried in turn.\n";
  for (const std::string& url : urls) {
    const bool web = url.starts_with("http://") || url.starts_with("https://");
    // Blanks, line breaks and "#" would not survive the line-by-line reading in
    // configured_mirrors. The whole list is checked before anything is created, so one bad address
    // leaves the old file as it was.
    if (!web || url.find_first_of(" \t\r\n#") != std::string::npos) {
      return content_error("'" + url + "' is no http:// or https:// address");
    }
    text += url + "\n";
  }
  if (Result<> made = create_folders(content_folder); !made.ok()) return made;
  return write_file_atomic(join_path(content_folder, MIRRORS_NAME), text);
}

void update_step_done(UpdateStep step) {
  const char* stop = std::getenv("QORVA_UPDATE_STOP_AFTER");
  // Text that is no number becomes 0, which matches no step because they start at 1. _Exit also
  // skips exit handlers, so nothing gets a chance to tidy up.
  if (stop && std::atoi(stop) == static_cast<int>(step)) std::_Exit(137);
}

EngineSet load_engine_set(const ContentChoice& choice) {
  EngineSet set;
  init_databases(set, choice.files.virus_db, choice.files.white_db);
  init_ai_detector(set, choice.files.model, choice.files.config);
  set.content = choice.content;
  return set;
}

Result<> test_load_engines(const EngineFiles& files) {
  // The set lives only for this call; the content description stays at its defaults because only
  // the files matter here.
  const EngineSet set = load_engine_set(ContentChoice{files, {}});
  // Loading reports through the set itself, so a missing engine and one that is present but not
  // loaded both count as failure.
  if (!set.virus_db || !set.virus_db->is_loaded) {
    return content_error("the black list does not load: " + files.virus_db);
  }
  if (!set.white_db || !set.white_db->is_loaded) {
    return content_error("the white list does not load: " + files.white_db);
  }
  if (!set.ai_detector || !set.ai_detector->is_loaded) {
    return content_error("the model does not load: " + files.model);
  }
  return {};
}

void clear_unnamed_versions(const std::string& content_folder) {
  const Result<ContentPointer> pointer = read_content_pointer(content_folder);
  // A new kind of file at the top of a content folder must be added to this set, or the next
  // clearing removes it.
  std::set<std::string> keep = {CONTENT_POINTER_NAME, CONTENT_LOCK_NAME, LAST_CHECK_NAME,
                                MIRRORS_NAME, MIRROR_STATE_NAME};
  // An empty previous name joins the set harmlessly, as no folder entry has an empty name.
  if (pointer.ok()) keep.insert({pointer->current, pointer->previous});
  const Folder folder = Folder::open(content_folder);
  // Clearing is best effort: a folder that cannot be opened or listed is left alone, and the
  // caller is not told.
  if (!folder.is_open()) return;
  const auto entries = tools::list_folder(folder);
  if (!entries) return;
  for (const tools::FolderEntry& entry : *entries) {
    if (!keep.contains(entry.name)) tools::remove_entry(folder, entry.name);
  }
  (void)remove_stale_temporaries(content_folder);
}

Result<ContentVersion> install_content(const std::string& content_folder, const NewContent& content,
                                       const ContentChoice& in_use, const TestLoad& test_load) {
  const std::string name = new_version_name(content.version);
  const std::string version_folder = join_path(content_folder, name);
  const EngineFiles files = EngineFiles::under(version_folder);
  const EngineFiles given = EngineFiles::under(content.engine_folder);
  // Whatever goes wrong below, the pointer still names the old version: the half-made folder
  // only has to go.
  const auto refuse = [&](Error error) -> Result<ContentVersion> {
    // May only be used before the pointer is switched; after that the folder is the version in
    // use.
    tools::remove_path(version_folder);
    return error;
  };

  if (Result<> made = make_engine_folders(files); !made.ok()) return refuse(made.error());
  ContentRecord record{content.version, content.created, content.demonstration, {}};
  bool first = true;
  for (EngineFile file : ENGINE_FILES) {
    const std::string& from_given = engine_file_path(given, file);
    // Anything but a regular file at the given path, a missing one included, means the file is
    // taken from the content in use.
    const bool carried = path_info(from_given).kind != PathKind::regular;
    const std::string& from = carried ? engine_file_path(in_use.files, file) : from_given;
    const std::string& to = engine_file_path(files, file);
    if (Result<> copied = copy_file_keeping(from, to); !copied.ok()) {
      return refuse(copied.error());
    }
    // Hashes the copy and not its source, so the record describes what reached the version folder
    // and a damaged copy fails the comparison below.
    const std::optional<Sha256Digest> digest = sha256_file(to);
    if (!digest) return refuse(content_error("cannot read '" + to + "'"));
    // The manifest's digests speak for the files that came with the new content, so a carried file
    // is not held to them.
    const Sha256Digest* expected = carried ? nullptr : digest_of(content.expected, file);
    if (expected && *expected != *digest) {
      return refuse(content_error("'" + from + "' differs from its manifest"));
    }
    record.digests.emplace_back(file, *digest);
    // Passed once, after the first file, so that a stop here leaves a folder with some files and
    // no record.
    if (first) update_step_done(UpdateStep::begun);
    first = false;
  }
  for (const std::string& name : content.kept) {
    // A kept name must stay at the top of the version folder, and it may not be the record's,
    // which is written just below and would replace it.
    if (!is_version_name(name) || name == CONTENT_RECORD_NAME) {
      return refuse(content_error("'" + name + "' cannot be kept with a version"));
    }
    Result<> copied =
        copy_file_keeping(join_path(content.engine_folder, name), join_path(version_folder, name));
    if (!copied.ok()) return refuse(copied.error());
  }
  // The record comes after all the copies, so a folder abandoned earlier has none and
  // verified_content refuses it.
  if (Result<> written =
          write_file_atomic(join_path(version_folder, CONTENT_RECORD_NAME), record_text(record));
      !written.ok()) {
    return refuse(written.error());
  }
  // Makes the version folder's own entry last before a pointer can name it.
  if (Result<> flushed = flush_folder(content_folder); !flushed.ok()) {
    return refuse(flushed.error());
  }
  update_step_done(UpdateStep::written);

  // Engines may throw while loading a bad file; turning that into an error lets refuse remove the
  // folder while the pointer still names the old version.
  try {
    if (Result<> loaded = test_load(files); !loaded.ok()) return refuse(loaded.error());
  } catch (const std::exception& e) {
    return refuse(content_error(std::string("the test load failed: ") + e.what()));
  }
  update_step_done(UpdateStep::loaded);

  // The version in use becomes the one to fall back on: with current B and previous A, installing
  // C gives current C and previous B, and A is cleared below. Without a readable pointer the
  // previous name is empty.
  const Result<ContentPointer> old = read_content_pointer(content_folder);
  ContentPointer pointer{name, old.ok() ? old->current : std::string()};
  if (Result<> switched = write_pointer(content_folder, pointer); !switched.ok()) {
    return refuse(switched.error());
  }
  update_step_done(UpdateStep::switched);
  // Must follow the switch: until the pointer names the new folder, this call would remove it as a
  // leftover.
  clear_unnamed_versions(content_folder);
  update_step_done(UpdateStep::pruned);
  return ContentVersion{record.version, record.created, record.demonstration, version_folder};
}

}  // namespace qorva
