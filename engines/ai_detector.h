#pragma once
// The model-based detector: a file's bytes become a vector of N numbers in [0, 1], which one
// shared ONNX Runtime session turns into the probability that the file is malicious.
#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace qorva {

struct OrtState;  // the session and its environment; keeps ONNX Runtime out of this header

class AIDetector {
 public:
  AIDetector();  // model_path() and config_path()
  AIDetector(std::string model_path, std::string config_path);
  ~AIDetector();
  AIDetector(const AIDetector&) = delete;
  AIDetector& operator=(const AIDetector&) = delete;

  std::unique_ptr<OrtState> session;  // absent until the model loaded
  std::optional<std::vector<std::string>> input_names;
  std::optional<std::vector<std::string>> output_names;
  nlohmann::json feature_names = nlohmann::json::array();
  std::atomic<bool> enabled{true};
  bool ready = false;
  bool is_loaded = false;

  // The feature count N: the number of entries of the feature list.
  size_t feature_count() const { return feature_count_; }
  // False when the feature list held a value with no length (a number, a boolean, null):
  // then no vector is ever built.
  bool feature_count_usable() const { return feature_count_usable_; }

  // The vector of N numbers; absent when the file cannot be read or has fewer than 1024 bytes.
  std::optional<std::vector<double>> extract_features(const std::string& file_path) const;
  // The score; absent when not ready or enabled, without a vector, or when the run fails.
  std::optional<double> predict_file(const std::string& file_path) const;
  // The score of a vector already built (the scan reads each file once).
  std::optional<double> predict_features(const std::vector<double>& features) const;
  bool is_ready() const { return ready && enabled.load(); }
  void set_enabled(bool value);

 private:
  void _load_config();
  void _init_model();
  std::string model_path_;
  std::string config_path_;
  size_t feature_count_ = 0;
  bool feature_count_usable_ = true;
};

struct EngineSet;
// Creates the detector and puts it in the set being built once its constructor has finished.
void init_ai_detector(EngineSet& engines);
void init_ai_detector(EngineSet& engines, const std::string& model_path,
                      const std::string& config_path);

}  // namespace qorva
