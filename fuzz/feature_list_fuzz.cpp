// The model's feature list file of arbitrary bytes, read by the AI detector (no model, so no
// session is made). The feature count is the list's length: entries of an array or object,
// characters of a text; a number, boolean or null makes the list unusable; a file that does not
// parse (a byte-order mark included) leaves no features and the list usable.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engines/ai_detector.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qorva::fuzz::quiet_log();
  const auto dir = qorva::fuzz::TempFolder::path();
  const auto config = dir / "setup.json";
  qorva::fuzz::write_bytes(config, data, size);

  const std::string text(reinterpret_cast<const char*>(data), size);
  const bool bom = size >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0;
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  size_t expected_count = 0;
  bool expected_usable = true;
  if (!bom && !value.is_discarded()) {
    if (value.is_array() || value.is_object()) {
      expected_count = value.size();
    } else if (value.is_string()) {
      for (unsigned char c : value.get_ref<const std::string&>()) {
        if ((c & 0xC0) != 0x80) ++expected_count;
      }
    } else {
      expected_usable = false;
    }
  }

  const qorva::AIDetector detector((dir / "no-model.onnx").string(), config.string());
  QORVA_FUZZ_CHECK(!detector.is_loaded && !detector.is_ready());
  QORVA_FUZZ_CHECK(detector.feature_count() == expected_count);
  QORVA_FUZZ_CHECK(detector.feature_count_usable() == expected_usable);
  return 0;
}
