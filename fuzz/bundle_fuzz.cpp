// The bundle reader over a file of arbitrary bytes, its signature left unchecked so that the
// manifest and the members behind it are reached too: it refuses with a reason or gives a
// manifest that reads back as itself; never more. The manifest's parser over the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "update/bundle_reading.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qorva::fuzz::quiet_log();
  const auto path = qorva::fuzz::TempFolder::path() / "input.qorva-bundle";
  qorva::fuzz::write_bytes(path, data, size);

  const qorva::Result<qorva::VerifiedBundle> read =
      qorva::bundle_reading::read_bundle(path.string(), {});
  if (read.ok()) {
    const qorva::Result<qorva::Manifest> again = qorva::parse_manifest(read->manifest_text);
    QORVA_FUZZ_CHECK(again.ok() && *again == read->manifest);
  } else {
    QORVA_FUZZ_CHECK(read.error().code().category() == qorva::bundle_refusal_category());
    QORVA_FUZZ_CHECK(!read.error().message().empty());
  }

  const std::string text(reinterpret_cast<const char*>(data), size);
  const qorva::Result<qorva::Manifest> manifest = qorva::parse_manifest(text);
  if (manifest.ok()) {
    const qorva::Result<qorva::Manifest> written = qorva::parse_manifest(manifest->text());
    QORVA_FUZZ_CHECK(written.ok() && *written == *manifest);
  }
  return 0;
}
