/*
 * Turns a file into a vector of numbers from 0 to 1, reading it in chunks so that it need not be
 * in memory whole. Chunks must arrive in file order: update collects the head, the total size, a
 * few bytes at the offset named in the head, and the count of printable runs, whose state carries
 * over chunk borders. finish then computes the values from that state and pads or cuts them to the
 * requested length.
 */
#include "engines/features.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "platform/digest.h"
#include "platform/file_chunks.h"
#include "engines/printable_runs_avx2.h"

namespace qorva {

namespace {

constexpr size_t READ_CHUNK_BYTES = 256 * 1024;  // stays in L2 while it is scanned
constexpr size_t PE_OFFSET_AT = 60;

constexpr std::array<bool, 128> make_run_table() {
  std::array<bool, 128> t{};
  for (int c = 0; c < 128; ++c) {
    t[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.' || c == '/' || c == ':';
  }
  return t;
}
constexpr std::array<bool, 128> RUN_CHAR = make_run_table();

bool cpu_has_vector_path() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
}

}  // namespace

bool PrintableRunCounter::vectorised_available() {
  static const bool available = cpu_has_vector_path();
  return available;
}

void PrintableRunCounter::feed_scalar(const uint8_t* p, size_t n) {
  uint64_t runs = runs_;
  uint64_t current = current_;
  const auto take = [&](uint32_t c) {
    // The range test guards the 128-entry table. In abcde the count rises at d, and e adds
    // nothing.
    if (c < 128 && RUN_CHAR[c]) {
      if (++current == 4) ++runs;  // counted once, when the run reaches four
    } else {
      current = 0;
    }
  };
  for (size_t i = 0; i < n;) {
    if (decoder_.idle()) {
      // Between characters an ASCII byte is its own character: no need for the decoder.
      for (; i < n && p[i] < 0x80; ++i) take(p[i]);
      if (i == n) break;
    }
    decoder_.feed(p + i, 1, take);
    ++i;
  }
  runs_ = runs;
  current_ = current;
}

void PrintableRunCounter::feed(const uint8_t* p, size_t n) {
  if (scalar_only_ || !vectorised_available()) {
    feed_scalar(p, n);
    return;
  }
  size_t i = 0;
  // The vector path starts only between characters: finish an open sequence first.
  while (i < n && !decoder_.idle()) {
    feed_scalar(p + i, 1);
    ++i;
  }
  i += detail::count_printable_runs_avx2(p + i, n - i, runs_, current_);
  // The tail lacks the look-ahead the vector path needs; the decoder carries it over.
  feed_scalar(p + i, n - i);
}

uint64_t PrintableRunCounter::finish() {
  decoder_.finish();
  current_ = 0;
  return runs_;
}

FeatureBuilder::FeatureBuilder(size_t feature_count) : n_(feature_count) {
  head_.reserve(FEATURE_HEAD_BYTES);
}

// Copies the overlap of the chunk with the wanted window and marks each byte in pe_seen_. With
// offset 100, a chunk of 8 bytes at 96 yields bytes 100 to 103 and the mask 0x0F; without overlap
// the loop does not run.
void FeatureBuilder::_capture_pe_bytes(const uint8_t* p, size_t n, uint64_t at) {
  const uint64_t from = std::max(at, *pe_offset_);
  const uint64_t to = std::min(at + n, *pe_offset_ + pe_bytes_.size());
  for (uint64_t pos = from; pos < to; ++pos) {
    const uint64_t k = pos - *pe_offset_;
    pe_bytes_[k] = p[pos - at];
    pe_seen_ |= static_cast<uint8_t>(1u << k);
  }
}

void FeatureBuilder::update(const uint8_t* p, size_t n) {
  if (n == 0) return;
  const uint64_t at = size_;
  if (head_.size() < FEATURE_HEAD_BYTES) {
    const size_t take = std::min(n, FEATURE_HEAD_BYTES - head_.size());
    head_.insert(head_.end(), p, p + take);
  }
  size_ += n;
  if (!pe_offset_ && head_.size() >= PE_OFFSET_AT + 4) {
    const uint8_t* o = head_.data() + PE_OFFSET_AT;
    // Little-endian: 80 00 00 00 gives 128. The 64-bit type keeps offset plus window from
    // wrapping.
    pe_offset_ = uint64_t{o[0]} | uint64_t{o[1]} << 8 | uint64_t{o[2]} << 16 | uint64_t{o[3]} << 24;
    // Everything before this chunk is in the head (the offset is known by byte 64).
    _capture_pe_bytes(head_.data(), std::min<uint64_t>(at, head_.size()), 0);
  }
  if (pe_offset_) _capture_pe_bytes(p, n, at);
  runs_.feed(p, n);
}

std::optional<std::vector<double>> FeatureBuilder::finish() {
  const uint64_t runs = runs_.finish();
  // Tested before the divisions by head_len and the reads of head_[0] and head_[1], which an empty
  // head would break.
  if (size_ < FEATURE_MIN_FILE_BYTES) return std::nullopt;

  std::vector<double> v;
  v.reserve(std::max(n_, FEATURE_COMPUTED_VALUES));
  const double head_len = static_cast<double>(head_.size());

  std::array<uint64_t, 256> counts{};
  for (uint8_t b : head_) ++counts[b];
  for (uint64_t c : counts) v.push_back(static_cast<double>(c) / head_len);

  // 50 MiB gives 0.5; 100 MiB and beyond give 1.
  v.push_back(std::min(static_cast<double>(size_) / 1048576.0, 100.0) / 100.0);

  double entropy = 0.0;
  for (uint64_t c : counts) {
    // log2(0) is minus infinity, and 0 times that is NaN, which would spoil the sum.
    if (c == 0) continue;
    const double share = static_cast<double>(c) / head_len;
    entropy -= share * std::log2(share);
  }
  v.push_back(entropy / 8.0);

  const bool pe = head_[0] == 'M' && head_[1] == 'Z';
  v.push_back(pe ? 1.0 : 0.0);

  double sections = 0.0;
  static constexpr uint8_t SIGNATURE[4] = {'P', 'E', 0, 0};
  // The masks demand that bytes 0 to 3 and 6 to 7 were really seen, so a file cut off there scores
  // 0. Five sections give 0.25.
  if (pe && (pe_seen_ & 0x0F) == 0x0F && std::memcmp(pe_bytes_.data(), SIGNATURE, 4) == 0 &&
      (pe_seen_ & 0xC0) == 0xC0) {
    const unsigned count = pe_bytes_[6] | (unsigned{pe_bytes_[7]} << 8);
    sections = std::min(count / 20.0, 1.0);
  }
  v.push_back(sections);

  v.push_back(std::min(static_cast<double>(runs) / 100.0, 1.0));

  // 261 values are computed above, so a count of 300 takes 39 more, cycling through the 16 digest
  // bytes. A smaller count is met by the resize, which keeps the first values.
  if (n_ > v.size()) {
    const Md5Digest digest = md5(head_.data(), head_.size());
    for (size_t j = 0; v.size() < n_; ++j) v.push_back(digest[j % 16] / 255.0);
  }
  v.resize(n_);
  return v;
}

std::optional<std::vector<double>> extract_file_features(const std::string& path,
                                                         size_t feature_count) {
  FeatureBuilder builder(feature_count);
  // A failed read discards what the builder has gathered, even if chunks were already fed.
  if (!read_file_chunks(path, READ_CHUNK_BYTES,
                        [&](const uint8_t* p, size_t n) { builder.update(p, n); })) {
    return std::nullopt;
  }
  return builder.finish();
}

}  // namespace qorva
