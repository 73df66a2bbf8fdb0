#include "engines/ai_detector.h"

#include <onnxruntime_cxx_api.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <utility>

#include "common/log.h"
#include "engines/check.h"
#include "engines/features.h"
#include "platform/file_ops.h"
#include "platform/install_paths.h"
#include "platform/json_file.h"
#include "platform/native_text.h"

namespace qorva {

namespace {

constexpr std::string_view TAG = "AI引擎";

// ONNX Runtime's Linux build starts a telemetry uploader with its first environment unless
// ORT_DISABLE_TELEMETRY is true at that moment. The uploader keeps a device id and an event
// store in the user's cache, writes a log file into the temporary folder, and runs a
// backtracking regex over /proc/self/cmdline whose recursion grows with the command line: a
// few thousand file arguments overflow the main thread's stack. Nothing of ours may leave the
// machine either. The variable is set while the process is still single-threaded (before
// main), so no other thread can be reading the environment meanwhile.
[[maybe_unused]] const bool ORT_TELEMETRY_OFF =
    set_environment_variable("ORT_DISABLE_TELEMETRY", "1");

// One environment for the process, never torn down: sessions may outlive static destructors.
Ort::Env& ort_env() {
  static Ort::Env* env = [] {
    auto* created = new Ort::Env(ORT_LOGGING_LEVEL_FATAL, "qorva");
    try {
      created->DisableTelemetryEvents();  // the Windows build's events; a no-op once latched off
    } catch (const Ort::Exception&) {
      // telemetry that stays on is no reason to go without the model
    }
    return created;
  }();
  return *env;
}

bool file_exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::u8path(path), ec);
}

size_t code_point_count(const std::string& text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

template <typename T>
double element_one(const Ort::Value& v) {
  return static_cast<double>(v.GetTensorData<T>()[1]);
}

// IEEE half precision, widened exactly.
double half_to_double(uint16_t h) {
  const int exponent = (h >> 10) & 0x1F;
  const int mantissa = h & 0x3FF;
  const double sign = (h & 0x8000) ? -1.0 : 1.0;
  if (exponent == 0) return sign * std::ldexp(mantissa, -24);
  if (exponent == 31) return mantissa ? std::nan("") : sign * HUGE_VAL;
  return sign * std::ldexp(mantissa + 1024, exponent - 25);
}

// bfloat16 is the upper half of a 32-bit float.
double bfloat16_to_double(uint16_t b) {
  const uint32_t bits = static_cast<uint32_t>(b) << 16;
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// The second element of a tensor of any numeric type, as a double; absent for other types.
std::optional<double> second_element(const Ort::Value& v, ONNXTensorElementDataType type) {
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
      return element_one<float>(v);
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE:
      return element_one<double>(v);
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64:
      return element_one<int64_t>(v);
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32:
      return element_one<int32_t>(v);
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16:
      return element_one<int16_t>(v);
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8:
      return element_one<int8_t>(v);
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64:
      return element_one<uint64_t>(v);
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32:
      return element_one<uint32_t>(v);
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16:
      return element_one<uint16_t>(v);
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8:
      return element_one<uint8_t>(v);
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL:
      return element_one<bool>(v) ? 1.0 : 0.0;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16:
      return half_to_double(v.GetTensorData<uint16_t>()[1]);
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16:
      return bfloat16_to_double(v.GetTensorData<uint16_t>()[1]);
    default:
      return std::nullopt;  // strings and complex numbers give no score
  }
}

Ort::SessionOptions ai_session_options(bool shared_tuning) {
  Ort::SessionOptions options;
  if (shared_tuning) {
    // With the default CPU arena and intra-op pool, callers sharing one session queue behind
    // each other; without them each run stays on its caller's thread.
    options.DisableCpuMemArena();
    options.SetIntraOpNumThreads(1);
  }
  return options;
}

}  // namespace

struct OrtState {
  Ort::Session session{nullptr};
  std::vector<const char*> input_name_ptrs;
  std::vector<const char*> output_name_ptrs;
};

AIDetector::AIDetector() : AIDetector(model_path(), config_path()) {}

AIDetector::AIDetector(std::string model_path, std::string config_path)
    : model_path_(std::move(model_path)), config_path_(std::move(config_path)) {
  _load_config();
  _init_model();
}

AIDetector::~AIDetector() = default;

void AIDetector::_load_config() {
  if (!file_exists(config_path_)) return;
  try {
    Result<nlohmann::json> read = read_json_file(config_path_);
    if (!read.ok()) throw std::runtime_error(read.error().message());
    nlohmann::json value = std::move(*read);
    size_t count = 0;
    if (value.is_array() || value.is_object()) {
      count = value.size();
    } else if (value.is_string()) {
      count = code_point_count(value.get_ref<const std::string&>());
    } else {
      // A number, a boolean or null has no length: no vector can be built from it.
      feature_count_usable_ = false;
      throw std::runtime_error(std::string("the feature list is ") + value.type_name() +
                               ", which has no length");
    }
    feature_names = std::move(value);
    feature_count_ = count;
    log_line(TAG, "已加载配置文件，特征数: " + std::to_string(count));
  } catch (const std::exception& e) {
    log_line(TAG, std::string("加载配置文件失败: ") + e.what());
  }
}

void AIDetector::_init_model() {
  if (!file_exists(model_path_)) {
    log_line(TAG, "模型文件不存在: " + model_path_);
    return;
  }
  try {
    // ONNX Runtime would wait forever on a FIFO or a device in the model's place.
    if (path_info(model_path_).kind != PathKind::regular) {
      throw std::runtime_error(model_path_ + " is not a regular file");
    }
    auto state = std::make_unique<OrtState>();
    const Ort::SessionOptions options = ai_session_options(true);
    state->session = Ort::Session(ort_env(), native_path(model_path_).c_str(), options);
    Ort::AllocatorWithDefaultOptions allocator;
    std::vector<std::string> inputs, outputs;
    for (size_t i = 0; i < state->session.GetInputCount(); ++i) {
      inputs.emplace_back(state->session.GetInputNameAllocated(i, allocator).get());
    }
    for (size_t i = 0; i < state->session.GetOutputCount(); ++i) {
      outputs.emplace_back(state->session.GetOutputNameAllocated(i, allocator).get());
    }
    input_names = std::move(inputs);
    output_names = std::move(outputs);
    for (const auto& n : *input_names) state->input_name_ptrs.push_back(n.c_str());
    for (const auto& n : *output_names) state->output_name_ptrs.push_back(n.c_str());
    session = std::move(state);
    ready = true;
    is_loaded = true;
    log_line(TAG, "模型加载成功");
  } catch (const std::exception& e) {
    input_names.reset();
    output_names.reset();
    log_line(TAG, std::string("初始化失败: ") + e.what());
  }
}

std::optional<std::vector<double>> AIDetector::extract_features(
    const std::string& file_path) const {
  if (!feature_count_usable_) return std::nullopt;
  try {
    return extract_file_features(file_path, feature_count_);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<double> AIDetector::predict_file(const std::string& file_path) const {
  if (!is_ready()) return std::nullopt;
  const auto features = extract_features(file_path);
  if (!features) return std::nullopt;
  return predict_features(*features);
}

std::optional<double> AIDetector::predict_features(const std::vector<double>& features) const {
  if (!is_ready() || !session || !feature_count_usable_) return std::nullopt;
  // A model that takes no input cannot be given the vector: it loads, and scores nothing.
  if (session->input_name_ptrs.empty()) return std::nullopt;
  try {
    std::vector<float> input(features.begin(), features.end());
    float none = 0.0f;  // a 1x0 tensor still needs a valid address
    const std::array<int64_t, 2> shape{1, static_cast<int64_t>(input.size())};
    const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU);
    Ort::Value tensor = Ort::Value::CreateTensor<float>(
        memory, input.empty() ? &none : input.data(), input.size(), shape.data(), shape.size());
    std::vector<Ort::Value> outputs =
        session->session.Run(Ort::RunOptions{nullptr}, session->input_name_ptrs.data(), &tensor, 1,
                             session->output_name_ptrs.data(), session->output_name_ptrs.size());
    if (outputs.size() < 2 || !outputs[1].IsTensor()) return 0.0;
    const Ort::Value& second = outputs[1];
    const auto info = second.GetTensorTypeAndShapeInfo();
    const std::vector<int64_t> dims = info.GetShape();
    if (dims.empty()) return std::nullopt;  // a bare number has no last dimension
    if (dims.back() <= 1) return 0.0;
    if (info.GetElementCount() < 2) return std::nullopt;
    return second_element(second, info.GetElementType());
  } catch (...) {
    return std::nullopt;
  }
}

void AIDetector::set_enabled(bool value) {
  enabled.store(value);
  log_line(TAG, value ? "已启用" : "已禁用");
}

void init_ai_detector(EngineSet& engines) {
  engines.ai_detector = std::make_shared<const AIDetector>();
}

void init_ai_detector(EngineSet& engines, const std::string& model_path,
                      const std::string& config_path) {
  engines.ai_detector = std::make_shared<const AIDetector>(model_path, config_path);
}

}  // namespace qorva
