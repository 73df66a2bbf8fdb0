/*
 * Reads a file once in pieces and hands each piece to the SHA-256 and, if a feature count is
 * given, to the feature builder, so both describe the same bytes. The path overload opens the file
 * and passes it on. A failed open, an incomplete read or a standard exception gives facts with
 * every field absent.
 */
#include "engines/file_facts.h"

#include "engines/features.h"

namespace qorva {
namespace {

// The hash lists read in 8192-byte pieces; the same pieces feed the feature vector.
constexpr size_t READ_BYTES = 8192;

}  // namespace

FileFacts read_file_facts(RegularFile& file, std::optional<size_t> feature_count,
                          const ReadCancelled& cancelled) {
  FileFacts facts;
  try {
    Sha256 sha;
    std::optional<FeatureBuilder> features;
    if (feature_count) features.emplace(*feature_count);
    const bool read = read_file_chunks(
        file, READ_BYTES,
        [&](const uint8_t* p, size_t n) {
          sha.update(p, n);
          if (features) features->update(p, n);
        },
        cancelled);
    if (!read) return facts;
    facts.sha256 = sha.finish();
    facts.identity = file.identity();
    if (features) facts.features = features->finish();
  } catch (const std::exception&) {
    // The exception may come after sha256 was set, for instance while the vector is finished, so
    // the facts are dropped as a whole.
    facts = FileFacts{};
  }
  return facts;
}

FileFacts read_file_facts(const std::string& path, std::optional<size_t> feature_count,
                          const OpenOptions& how, const ReadCancelled& cancelled) {
  Result<RegularFile> file = RegularFile::open(path, how);
  if (!file.ok()) return {};
  return read_file_facts(*file, feature_count, cancelled);
}

}  // namespace qorva
