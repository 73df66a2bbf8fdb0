// File features of arbitrary bytes fed in arbitrary chunkings. The run count must match a
// plain count over the decoded text on both the scalar and the vectorised path, and the
// feature vector must not depend on the path, the chunking, or reading from a file (alone or
// with the digest).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/digest.h"
#include "common/utf8.h"
#include "engines/features.h"
#include "engines/file_facts.h"
#include "fuzz/fuzz_support.h"

namespace {

using qorva::FeatureBuilder;
using qorva::PrintableRunCounter;

// Runs of at least four [A-Za-z0-9_\-./:] characters in the text with ill-formed parts dropped.
uint64_t reference_runs(const uint8_t* data, size_t size) {
  const std::string text =
      qorva::utf8_drop_ill_formed(std::string_view(reinterpret_cast<const char*>(data), size));
  uint64_t runs = 0, current = 0;
  for (unsigned char c : text) {
    const bool in_run = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.' || c == '/' ||
                        c == ':';
    current = in_run ? current + 1 : 0;
    if (current == 4) ++runs;
  }
  return runs;
}

// Chunk lengths drawn from the input itself, so every input brings its own cuts: mostly small
// (cuts inside UTF-8 sequences and vector blocks), sometimes large.
class Chunker {
 public:
  Chunker(const uint8_t* data, size_t size, uint64_t salt)
      : state_(size * 0x9E3779B97F4A7C15u ^ salt) {
    for (size_t i = 0; i < size && i < 64; ++i) state_ = state_ * 31 + data[i];
  }
  size_t next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    const uint64_t r = state_ * 0x2545F4914F6CDD1Du;
    return (r >> 60) == 0 ? 64 + (r >> 32) % 600 : 1 + (r >> 32) % 70;
  }

 private:
  uint64_t state_;
};

template <typename Sink>
void feed_chunked(const uint8_t* data, size_t size, Chunker chunker, Sink&& sink) {
  for (size_t at = 0; at < size;) {
    const size_t n = std::min(chunker.next(), size - at);
    sink(data + at, n);
    at += n;
  }
}

uint64_t count_runs(const uint8_t* data, size_t size, bool scalar, Chunker chunker) {
  PrintableRunCounter counter;
  counter.force_scalar(scalar);
  feed_chunked(data, size, chunker, [&](const uint8_t* p, size_t n) { counter.feed(p, n); });
  return counter.finish();
}

bool same_values(const std::optional<std::vector<double>>& a,
                 const std::optional<std::vector<double>>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->size() == b->size() &&
         std::memcmp(a->data(), b->data(), a->size() * sizeof(double)) == 0;
}

void check(const uint8_t* data, size_t size, size_t feature_count) {
  const uint64_t runs = reference_runs(data, size);
  const Chunker cuts(data, size, 1), other_cuts(data, size, 2);
  QORVA_FUZZ_CHECK(count_runs(data, size, true, cuts) == runs);
  QORVA_FUZZ_CHECK(count_runs(data, size, false, other_cuts) == runs);
  QORVA_FUZZ_CHECK(count_runs(data, size, false, Chunker(data, size, 3)) == runs);

  FeatureBuilder whole(feature_count);
  whole.force_scalar(true);
  whole.update(data, size);
  QORVA_FUZZ_CHECK(whole.size() == size);
  const auto reference = whole.finish();
  QORVA_FUZZ_CHECK(reference.has_value() == (size >= qorva::FEATURE_MIN_FILE_BYTES));
  if (reference) {
    QORVA_FUZZ_CHECK(reference->size() == feature_count);
    for (double v : *reference) QORVA_FUZZ_CHECK(std::isfinite(v) && v >= 0.0 && v <= 1.0);
  }

  FeatureBuilder chunked(feature_count);
  feed_chunked(data, size, other_cuts, [&](const uint8_t* p, size_t n) { chunked.update(p, n); });
  QORVA_FUZZ_CHECK(same_values(chunked.finish(), reference));

  const auto file = qorva::fuzz::TempFolder::path() / "sample.bin";
  qorva::fuzz::write_bytes(file, data, size);
  QORVA_FUZZ_CHECK(
      same_values(qorva::extract_file_features(file.string(), feature_count), reference));
  // The scan's single read: the same vector, and the digest of the very bytes.
  const qorva::FileFacts facts = qorva::read_file_facts(file.string(), feature_count);
  QORVA_FUZZ_CHECK(same_values(facts.features, reference));
  QORVA_FUZZ_CHECK(facts.sha256 ==
                   qorva::sha256(std::string_view(reinterpret_cast<const char*>(data), size)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The model's usual length, none, fewer than computed, and more (padding from the head's MD5).
  static constexpr size_t COUNTS[] = {qorva::FEATURE_COMPUTED_VALUES, 0, 7, 300};
  const size_t feature_count = COUNTS[size == 0 ? 0 : data[0] % 4];
  check(data, size, feature_count);
  // Short inputs also run stretched past the minimum file size, so every input reaches the
  // vector itself; the copy keeps the input's bytes at the head, where the features look.
  if (size > 0 && size < qorva::FEATURE_MIN_FILE_BYTES) {
    std::vector<uint8_t> stretched;
    while (stretched.size() < qorva::FEATURE_MIN_FILE_BYTES + size) {
      stretched.insert(stretched.end(), data, data + size);
    }
    check(stretched.data(), stretched.size(), feature_count);
  }
  return 0;
}
