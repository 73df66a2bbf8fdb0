#pragma once
// The SHA-256 black list and white list: read once from their JSON file, then only looked up.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engines/digest_set.h"
#include "platform/digest.h"

namespace qorva {

class HashDatabase {
 public:
  // The digests read from the list file; empty until a load succeeds.
  DigestSet hashes;
  // True once a load of the list file finished without failure (also when it held no digest).
  bool is_loaded = false;

  // (found, upper-case hex digest); digest absent when the file cannot be hashed. Logs nothing.
  std::pair<bool, std::optional<std::string>> check_file(const std::string& file_path) const;
  // Membership of an already computed digest (the scan reads a file once for every engine).
  bool contains(const Sha256Digest& digest) const { return hashes.contains(digest); }
  // Number of distinct entries, digests and others.
  size_t count() const { return hashes.size(); }

  // What a list logs: its tag and its loaded line with a {count} slot.
  struct Words {
    const char* tag;
    const char* loaded_line;
  };

 protected:
  HashDatabase(std::string path, Words words);
  void _load_database();

 private:
  std::string path_;
  Words words_;
};

class VirusDatabase : public HashDatabase {
 public:
  VirusDatabase();  // reads virus_db_path()
  explicit VirusDatabase(std::string path);
};

class WhiteDatabase : public HashDatabase {
 public:
  WhiteDatabase();  // reads white_db_path()
  explicit WhiteDatabase(std::string path);
};

struct EngineSet;
// Creates the black list and puts it in the set being built, then the white list (installed
// paths unless given); each goes in once its load has finished.
void init_databases(EngineSet& engines);
void init_databases(EngineSet& engines, const std::string& virus_path,
                    const std::string& white_path);

}  // namespace qorva
