#pragma once
// The feature vector of a file, built in one streaming pass with bounded memory: the head
// (first 4096 bytes), the size, and the UTF-8 decoder's state carried across chunks.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/utf8.h"

namespace qorva {

constexpr size_t FEATURE_HEAD_BYTES = 4096;
constexpr size_t FEATURE_MIN_FILE_BYTES = 1024;
constexpr size_t FEATURE_COMPUTED_VALUES = 261;

// Counts maximal runs of at least four of [A-Za-z0-9_\-./:] in the text that UTF-8 decoding
// (dropping ill-formed subparts) makes of the bytes, chunk by chunk.
class PrintableRunCounter {
 public:
  void feed(const uint8_t* p, size_t n);
  // Ends the input and returns the number of runs.
  uint64_t finish();
  // True when this CPU can take the vectorised path (AVX2 and BMI2).
  static bool vectorised_available();
  // Forces the scalar path (tests compare both).
  void force_scalar(bool on) { scalar_only_ = on; }

 private:
  void feed_scalar(const uint8_t* p, size_t n);
  Utf8Decoder decoder_;
  uint64_t runs_ = 0;
  uint64_t current_ = 0;  // length of the run in progress
  bool scalar_only_ = false;
};

class FeatureBuilder {
 public:
  explicit FeatureBuilder(size_t feature_count);
  void update(const uint8_t* p, size_t n);
  // Absent when the whole input had fewer than 1024 bytes.
  std::optional<std::vector<double>> finish();
  uint64_t size() const { return size_; }
  // Forces the scalar run counter (tests and benchmarks compare both).
  void force_scalar(bool on) { runs_.force_scalar(on); }

 private:
  void _capture_pe_bytes(const uint8_t* p, size_t n, uint64_t at);
  size_t n_;
  std::vector<uint8_t> head_;
  uint64_t size_ = 0;
  PrintableRunCounter runs_;
  // The PE header offset (read at byte 60) and the 8 bytes from there, caught as they pass.
  std::optional<uint64_t> pe_offset_;
  std::array<uint8_t, 8> pe_bytes_{};
  uint8_t pe_seen_ = 0;  // bit i: byte pe_offset_ + i was seen
};

// Reads the file in chunks; absent when it cannot be read or is shorter than 1024 bytes.
std::optional<std::vector<double>> extract_file_features(const std::string& path,
                                                         size_t feature_count);

}  // namespace qorva
