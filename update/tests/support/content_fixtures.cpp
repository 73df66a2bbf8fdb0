/*
 * Writes Engine folders whose bytes follow from file and version alone, so a test can tell from
 * the bytes which version a folder holds. Writing and recognising both go through fixture_bytes
 * and agree only while it stays deterministic. write_content_version adds the pointer that makes
 * such a folder the current one.
 */
#include "update/tests/support/content_fixtures.h"

#include "platform/digest.h"
#include "testing/test_support.h"

namespace qorva::testing {

std::string fixture_bytes(EngineFile file, uint64_t version) {
  return std::string("{\"fixture\": \"") + engine_file_key(file) + " of version " +
         std::to_string(version) + "\"}\n";
}

EngineFiles write_engine_folder(const std::string& engine_folder, uint64_t version, bool record,
                                bool demonstration) {
  const EngineFiles files = EngineFiles::under(engine_folder);
  // The creation time rises by a second per version, so records of different versions differ in it
  // too.
  ContentRecord made{version, 1767225600 + static_cast<int64_t>(version), demonstration, {}};
  for (EngineFile file : ENGINE_FILES) {
    const std::string bytes = fixture_bytes(file, version);
    write_file(engine_file_path(files, file), bytes);
    made.digests.emplace_back(file, sha256(bytes));
  }
  if (record) write_file(join_path(engine_folder, CONTENT_RECORD_NAME), record_text(made));
  return files;
}

void write_content_version(const std::string& content_folder, const std::string& name,
                           uint64_t version, const std::string& previous) {
  write_engine_folder(join_path(content_folder, name), version);
  // Written after the folder it names, so the pointer does not name content that is still missing.
  write_file(join_path(content_folder, CONTENT_POINTER_NAME),
             "{\"current\": \"" + name + "\", \"previous\": \"" + previous + "\"}\n");
}

uint64_t whole_version_of(const EngineFiles& files, uint64_t highest) {
  for (uint64_t version = 0; version <= highest; ++version) {
    bool all = true;
    for (EngineFile file : ENGINE_FILES) {
      const std::string path = engine_file_path(files, file);
      if (!exists(path) || read_file(path) != fixture_bytes(file, version)) {
        all = false;
        break;
      }
    }
    if (all) return version;
  }
  // Also the result for a folder that wholly holds version 0.
  return 0;
}

}  // namespace qorva::testing
