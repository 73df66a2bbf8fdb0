// A hash list file of arbitrary bytes, read by both parsers and through the list classes.
// The fast path may give up but must never disagree with the full parser; the automatic
// parser must give the full parser's entries and error text at any read size.
#include <cstddef>
#include <cstdint>

#include "engines/hash_database.h"
#include "engines/list_parser.h"
#include "fuzz/fuzz_support.h"

namespace {

using qorva::DigestSet;
using qorva::ListLoadResult;
using qorva::ListParser;

struct Outcome {
  ListLoadResult result;
  DigestSet set;
};

Outcome load(const std::string& path, ListParser parser, size_t chunk) {
  Outcome o;
  o.result = qorva::load_hash_list(path, o.set, parser, chunk);
  return o;
}

bool same(const Outcome& a, const Outcome& b) {
  return a.result.ok == b.result.ok && a.result.error == b.result.error && a.set == b.set;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qorva::fuzz::quiet_log();
  const auto file = qorva::fuzz::TempFolder::path() / "list.json";
  qorva::fuzz::write_bytes(file, data, size);
  const std::string path = file.string();

  // One read takes the whole file (a 1 MiB buffer per load would cost the sanitizers more
  // than the parsing).
  const size_t whole = size + 1;
  const Outcome full = load(path, ListParser::full_only, whole);
  QORVA_FUZZ_CHECK(full.result.ok || full.set.size() == 0);
  QORVA_FUZZ_CHECK(!full.result.ok || full.result.error.empty());

  // Small read sizes cut tokens and escapes at every place; the size is taken from the input
  // so each input tries another one.
  const size_t small = 1 + (size == 0 ? 0 : data[size - 1] % 17);
  for (size_t chunk : {small, whole}) {
    const Outcome automatic = load(path, ListParser::automatic, chunk);
    QORVA_FUZZ_CHECK(same(automatic, full));
    const Outcome fast = load(path, ListParser::fast_only, chunk);
    if (!fast.result.fast_gave_up)
      QORVA_FUZZ_CHECK(same(fast, full));
    else
      QORVA_FUZZ_CHECK(!fast.result.ok && fast.set.size() == 0);
  }

  // The list classes: loaded exactly when the parser succeeded, with its count; every digest
  // the set holds is found again by its hex text.
  const qorva::VirusDatabase db(path);
  QORVA_FUZZ_CHECK(db.is_loaded == full.result.ok);
  QORVA_FUZZ_CHECK(db.count() == full.set.size());
  for (const std::string& entry : full.set.sorted_entries()) {
    if (entry.size() == 64 && entry.find(':') == std::string::npos) {
      QORVA_FUZZ_CHECK(db.hashes.contains_hex(entry));
    }
  }
  return 0;
}
