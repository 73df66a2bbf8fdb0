/*
 * Fills a digest set from a list file during construction and then answers whether a file's
 * SHA-256 is in it. The black and white lists share this code and differ in default path and log
 * words. A failed load is logged and leaves an empty set with is_loaded false, so look-ups still
 * work and find nothing.
 */
#include "engines/hash_database.h"

#include <memory>

#include "common/log.h"
#include "engines/check.h"
#include "engines/list_parser.h"
#include "platform/file_ops.h"
#include "platform/install_paths.h"

namespace qorva {
namespace {

constexpr HashDatabase::Words VIRUS_WORDS{"病毒库", "已加载 {count} 个病毒特征"};
constexpr HashDatabase::Words WHITE_WORDS{"白名单", "已加载 {count} 个白名单特征"};

// Replaces the first slot only; a pattern without one comes back unchanged.
std::string with_count(std::string_view pattern, size_t count) {
  std::string out(pattern);
  const std::string_view slot = "{count}";
  if (size_t at = out.find(slot); at != std::string::npos) {
    out.replace(at, slot.size(), std::to_string(count));
  }
  return out;
}

}  // namespace

HashDatabase::HashDatabase(std::string path, Words words) : path_(std::move(path)), words_(words) {
  _load_database();
}

void HashDatabase::_load_database() {
  try {
    if (path_info(path_).kind == PathKind::missing) {
      log_line(words_.tag, "文件不存在: " + path_);
      return;
    }
    // Filled apart from hashes, so that a load failing half way leaves no partial list behind.
    DigestSet loaded;
    ListLoadResult r = load_hash_list(path_, loaded);
    if (!r.ok) {
      log_line(words_.tag, "加载失败: " + r.error);
      return;
    }
    hashes = std::move(loaded);
    is_loaded = true;
    // The number includes entries that can never match, such as lower-case digests.
    log_line(words_.tag, with_count(words_.loaded_line, hashes.size()));
  } catch (const std::exception& e) {
    // Out of memory on a huge list, mostly.
    hashes.clear();
    // Building the log line can throw after the flag was set, so it is taken back here.
    is_loaded = false;
    log_line(words_.tag, std::string("加载失败: ") + e.what());
  }
}

// False alone does not mean that the file is not listed: without a digest, the file was never
// compared.
std::pair<bool, std::optional<std::string>> HashDatabase::check_file(
    const std::string& file_path) const {
  try {
    std::optional<Sha256Digest> d = sha256_file(file_path);
    if (!d) return {false, std::nullopt};
    return {hashes.contains(*d), hex_upper(*d)};
  } catch (const std::exception&) {
    return {false, std::nullopt};
  }
}

VirusDatabase::VirusDatabase() : VirusDatabase(virus_db_path()) {}
VirusDatabase::VirusDatabase(std::string path) : HashDatabase(std::move(path), VIRUS_WORDS) {}

WhiteDatabase::WhiteDatabase() : WhiteDatabase(white_db_path()) {}
WhiteDatabase::WhiteDatabase(std::string path) : HashDatabase(std::move(path), WHITE_WORDS) {}

void init_databases(EngineSet& engines) {
  init_databases(engines, virus_db_path(), white_db_path());
}

void init_databases(EngineSet& engines, const std::string& virus_path,
                    const std::string& white_path) {
  engines.virus_db = std::make_shared<const VirusDatabase>(virus_path);
  engines.white_db = std::make_shared<const WhiteDatabase>(white_path);
}

}  // namespace qorva
