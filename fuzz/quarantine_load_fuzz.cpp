// The quarantine store's load path over a list file of arbitrary bytes: the store must come
// up holding exactly what the list parser makes of the file, or nothing when it refuses it.
// The items are only looked at: restoring or deleting would act on the paths they name.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "quarantine/list_file.h"
#include "quarantine/quarantine_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qorva::fuzz::quiet_log();
  const auto dir = qorva::fuzz::TempFolder::path() / "store";
  std::filesystem::create_directories(dir);
  const auto list = dir / qorva::QUARANTINE_INFO_NAME;
  qorva::fuzz::write_bytes(list, data, size);

  const std::vector<nlohmann::ordered_json> expected =
      qorva::parse_quarantine_list(std::string(reinterpret_cast<const char*>(data), size))
          .value_or(std::vector<nlohmann::ordered_json>{});

  {
    qorva::QuarantineManager store(dir.string());
    QORVA_FUZZ_CHECK(store.info_path() == list.string());
    QORVA_FUZZ_CHECK(store.get_items() == expected);
  }
  // Loading never rewrites the list.
  QORVA_FUZZ_CHECK(std::filesystem::file_size(list) == size);
  std::filesystem::remove(list);
  return 0;
}
