// The quarantine list file's text, parsed and written again. A list that parses must be
// written without failure, read back to the same items, and written the same way again; the
// written bytes are the library's two-space print with CR LF line ends.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "quarantine/list_file.h"

namespace {

std::string crlf_pretty(const std::vector<nlohmann::ordered_json>& items) {
  const std::string lf = nlohmann::ordered_json(items).dump(2);
  std::string out;
  out.reserve(lf.size() + lf.size() / 8);
  for (char c : lf) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  qorva::Result<std::vector<nlohmann::ordered_json>> items = qorva::parse_quarantine_list(text);
  if (!items.ok()) return 0;  // refused: the store then starts empty
  for (const auto& item : *items) QORVA_FUZZ_CHECK(item.is_object());

  const qorva::Result<std::string> written = qorva::quarantine_list_text(*items);
  if (!written.ok()) qorva::fuzz::fail("a list that was read cannot be written");
  QORVA_FUZZ_CHECK(*written == crlf_pretty(*items));

  const qorva::Result<std::vector<nlohmann::ordered_json>> again =
      qorva::parse_quarantine_list(*written);
  if (!again.ok()) qorva::fuzz::fail("a written list cannot be read");
  QORVA_FUZZ_CHECK(*again == *items);
  const qorva::Result<std::string> rewritten = qorva::quarantine_list_text(*again);
  QORVA_FUZZ_CHECK(rewritten.ok() && *rewritten == *written);
  return 0;
}
