/*
 * Turns a list of mirrors into a ContentSource, the callable an update invokes to get content into
 * its staging folder. For each mirror in order it fetches the small index conditionally, parses it
 * and compares its version with the content in use; an unchanged reply or an equal version ends
 * the search. Otherwise it downloads a matching delta or the whole bundle and hands the file to
 * bundle_file_source, whose error code decides between another attempt and giving up. What it
 * remembers between runs is the validators file in the content folder, keyed by index URL.
 */
#include "update/mirror_source.h"

#include <charconv>

#include "common/log.h"
#include "platform/file_ops.h"
#include "platform/http_fetch.h"
#include "platform/json_file.h"
#include "update/bundle_source.h"
#include "update/refusal.h"

namespace qorva {

namespace {

constexpr uint64_t INDEX_MAX_BYTES = 64 * 1024;
constexpr auto INDEX_TIMEOUT = std::chrono::seconds(30);
// 2^30 bytes, 1 GiB. Bundles go to a file on disk, while the index is held in memory and so gets
// the far smaller limit above.
constexpr uint64_t BUNDLE_FETCH_MAX_BYTES = uint64_t{1} << 30;

Error mirror_error(const std::string& text) {
  return Error(std::make_error_code(std::errc::invalid_argument), text);
}

// An index may name only files beside it: '/', '\' and ':' could lead elsewhere, '?' and '#' would
// start a URL's query or fragment, and '%' could spell any of these in encoded form.
bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\:?#%") == std::string::npos;
}

// "m" and "m/" both give "m/latest", and so share one entry in the validators file.
std::string under(const std::string& mirror, const std::string& name) {
  return mirror.ends_with("/") ? mirror + name : mirror + "/" + name;
}

// The validators of the index as last fetched from each mirror.
struct Validators {
  std::string etag, last_modified;
};
// An absent file or entry yields empty validators, not an error: they only save traffic, so
// lacking them must not stop an update.
Validators read_validators(const std::string& content_folder, const std::string& index_url) {
  Result<nlohmann::json> state = read_json_file(join_path(content_folder, MIRROR_STATE_NAME));
  if (!state.ok() || !state->is_object() || !state->contains(index_url)) return {};
  const nlohmann::json& v = (*state)[index_url];
  if (!v.is_object()) return {};
  return {v.value("etag", std::string()), v.value("last_modified", std::string())};
}
void write_validators(const std::string& content_folder, const std::string& index_url,
                      const http::FetchReply& reply) {
  // The file is read again so that the entries of other mirrors survive; one that is unreadable or
  // no object is started afresh.
  Result<nlohmann::json> read = read_json_file(join_path(content_folder, MIRROR_STATE_NAME));
  nlohmann::json state = read.ok() && read->is_object() ? *read : nlohmann::json::object();
  state[index_url] = {{"etag", reply.etag}, {"last_modified", reply.last_modified}};
  (void)write_file_atomic(join_path(content_folder, MIRROR_STATE_NAME), state.dump() + "\n");
}

}  // namespace

Result<MirrorIndex> parse_mirror_index(const std::string& text) {
  Result<nlohmann::json> parsed = parse_json_text(text);
  if (!parsed.ok()) return mirror_error("the mirror's index is no JSON");
  const nlohmann::json& j = *parsed;
  MirrorIndex index;
  // Types are checked before get() converts them. is_number_unsigned turns down -1, 2.0 and the
  // string "2".
  if (!j.is_object() || !j.contains("content_version") ||
      !j["content_version"].is_number_unsigned()) {
    return mirror_error("the mirror's index names no content_version");
  }
  index.version = j["content_version"].get<uint64_t>();
  if (!j.contains("bundle") || !j["bundle"].is_string() ||
      !plain_name(j["bundle"].get<std::string>())) {
    return mirror_error("the mirror's index names no bundle beside it");
  }
  index.bundle = j["bundle"].get<std::string>();
  if (j.contains("deltas")) {
    if (!j["deltas"].is_object()) return mirror_error("the mirror's deltas are no object");
    for (const auto& [base, name] : j["deltas"].items()) {
      uint64_t version = 0;
      // The whole key must be digits: "7" gives 7, "7x" stops early and "" fails. One bad entry
      // refuses the entire index, not just that delta.
      const auto [end, ec] = std::from_chars(base.data(), base.data() + base.size(), version);
      if (ec != std::errc() || end != base.data() + base.size() || !name.is_string() ||
          !plain_name(name.get<std::string>())) {
        return mirror_error("the mirror's delta for '" + base + "' is not one");
      }
      index.deltas.emplace_back(version, name.get<std::string>());
    }
  }
  return index;
}

ContentSource mirror_source(std::vector<std::string> mirrors, std::string content_folder,
                            MirrorOptions options) {
  // The callable outlives this call, so it owns its mirrors, folder and options.
  return [mirrors = std::move(mirrors), content_folder = std::move(content_folder),
          options = std::move(options)](const std::string& staging,
                                        const ContentChoice& in_use) -> Result<NewContent> {
    if (mirrors.empty()) return mirror_error("no mirror is configured");
    std::string why;
    for (const std::string& mirror : mirrors) {
      http::FetchRequest asked;
      asked.url = under(mirror, "latest");
      asked.ca_file = options.ca_file;
      asked.max_bytes = INDEX_MAX_BYTES;
      asked.timeout = INDEX_TIMEOUT;
      // Kept only when the index named the content in use: a 304 then means current.
      const Validators known = read_validators(content_folder, asked.url);
      asked.etag = known.etag;
      asked.last_modified = known.last_modified;
      Result<http::FetchReply> reply = http::fetch_to_memory(asked);
      if (!reply.ok()) {
        why = asked.url + ": " + reply.error().message();
        log_line("更新", "镜像无法使用: " + why);
        continue;
      }
      if (reply->unchanged) {
        NewContent same;
        same.version = in_use.content.version;
        return same;
      }
      Result<MirrorIndex> index = parse_mirror_index(reply->body);
      if (!index.ok()) {
        why = asked.url + ": " + index.error().message();
        log_line("更新", "镜像无法使用: " + why);
        continue;
      }
      if (index->version == in_use.content.version) {
        // After an update from 7 to 9 nothing is stored yet: the next run reads the index, finds 9
        // in use and stores the validators here, and the run after that can get the short
        // unchanged reply.
        write_validators(content_folder, asked.url, *reply);
        NewContent same;
        same.version = in_use.content.version;
        return same;
      }
      // The delta made against exactly the content in use, else the whole bundle.
      std::vector<std::string> names;
      for (const auto& [base, name] : index->deltas) {
        // With 7 in use, an index at 9 and deltas for 6 and 7, names holds the delta for 7, then
        // the whole bundle. An index older than 7 offers its whole bundle only.
        if (base == in_use.content.version && index->version > base) names.push_back(name);
      }
      names.push_back(index->bundle);
      int attempt = 0;
      for (const std::string& name : names) {
        http::FetchRequest bundle;
        bundle.url = under(mirror, name);
        bundle.ca_file = options.ca_file;
        bundle.max_bytes = BUNDLE_FETCH_MAX_BYTES;
        const std::string file = join_path(staging, "fetched.qorva-bundle");
        Result<http::FetchReply> got = http::fetch_to_file(bundle, file);
        if (!got.ok()) {
          why = bundle.url + ": " + got.error().message();
          log_line("更新", "镜像无法使用: " + why);
          continue;
        }
        // A delta and the whole bundle tried after it unpack into separate folders, so leftovers
        // of a refused delta cannot mix with the full content.
        const std::string unpacked = join_path(staging, "try-" + std::to_string(++attempt));
        // A folder that cannot be made is a local fault which another mirror would not cure, so
        // the search ends.
        if (Result<> made = create_folders(unpacked); !made.ok()) return made.error();
        Result<NewContent> content = bundle_file_source(file)(unpacked, in_use);
        (void)remove_file(file);
        if (content.ok()) return content;
        why = bundle.url + ": " + content.error().message();
        // A delta over other content than ours: the whole bundle is the way.
        const std::error_code code = content.error().code();
        // Any other refusal, such as bad_signature, ends the search without asking further
        // mirrors. The code is kept beside the new text so that callers can still tell refusals
        // apart.
        if (code != BundleRefusal::wrong_base && code != BundleRefusal::not_applicable) {
          return Error(content.error().code(), why);
        }
      }
    }
    return mirror_error(why.empty() ? "no mirror answered" : why);
  };
}

}  // namespace qorva
