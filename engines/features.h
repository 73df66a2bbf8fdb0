#pragma once
// The feature vector of a file, built in one streaming pass with bounded memory: the head
// (first 4096 bytes), the size, and the UTF-8 decoder's state carried across chunks.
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

 private:
  size_t n_;
  std::vector<uint8_t> head_;
  uint64_t size_ = 0;
  PrintableRunCounter runs_;
};

// Reads the file in chunks; absent when it cannot be read or is shorter than 1024 bytes.
std::optional<std::vector<double>> extract_file_features(const std::string& path,
                                                          size_t feature_count);

}  // namespace qorva
