#pragma once
// The lists as bundles carry them: the Engine folder's JSON list file in one fixed form that
// the list loader reads as any other, written by our own code so that the same digests always
// give the same bytes (a delta's result can be checked by its SHA-256):
//
//   {"file_hashes":[\n
//   "<64 upper-case hex digits>",\n     one line per digest, in ascending order, no repeats
//   "<64 upper-case hex digits>"\n      the last one without the comma
//   ]}\n
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/digest.h"
#include "platform/result.h"

namespace qorva {

// The Engine folder's members, as bundles name them.
inline constexpr std::string_view ENGINE_BLACK_LIST =
    "virus/virus-SHA-256/black/QORVA Security-virus.json";
inline constexpr std::string_view ENGINE_WHITE_LIST =
    "virus/virus-SHA-256/white/QORVA Security-white.json";
inline constexpr std::string_view ENGINE_MODEL = "Brelm Model.onnx";
inline constexpr std::string_view ENGINE_MODEL_SETUP = "Brelm Model setup.json";

inline constexpr std::string_view LIST_TEXT_HEAD = "{\"file_hashes\":[\n";
inline constexpr std::string_view LIST_TEXT_TAIL = "]}\n";
inline constexpr size_t LIST_TEXT_LINE = 68;  // quote, 64 digits, quote, comma, newline

// The size of the text of n digests.
uint64_t list_text_size(uint64_t n);

// Where the text goes, piece by piece; a failure ends the writing.
using TextSink = std::function<Result<>(std::string_view)>;

// Writes the text of exactly `count` digests, given in ascending order.
class ListTextWriter {
 public:
  ListTextWriter(uint64_t count, TextSink sink);
  Result<> add(const Sha256Digest& digest);
  // 64 upper-case hex digits.
  Result<> add_hex(const char* hex);
  // `n` whole lines of the text ("<quote><64 digits><quote>,\n" each), taken as they are.
  Result<> add_lines(const char* lines, size_t n);
  // The tail; fails when fewer or more than `count` digests came.
  Result<> finish();

 private:
  Result<> _flush();
  uint64_t count_;
  uint64_t written_ = 0;
  TextSink sink_;
  std::string buffer_;
};

// The text of a list after a change: the text of the list before it (read from `before`, whose
// size is `size`), with the sorted digests `added` put in and `removed` taken out, written to
// `writer` (made for the count after). Whole runs of lines pass through as they are, so the
// cost is that of a copy. errc::invalid_argument when `before` is not in the form, a digest to
// remove is not in it or one to add is already there; an unsorted list before shows only in
// the result, which the caller checks.
using ReadPiece = std::function<Result<size_t>(char* into, size_t size)>;
Result<> merge_list_text(const ReadPiece& before, uint64_t size,
                         const std::vector<Sha256Digest>& added,
                         const std::vector<Sha256Digest>& removed, ListTextWriter& writer);

// Reads such a text in pieces of any size, handing each digest's 64 hex digits on. Anything
// else (another form, digits out of order, repeats) makes feed or finish fail with
// errc::invalid_argument.
class ListTextReader {
 public:
  using Visit = std::function<void(const char* hex)>;
  explicit ListTextReader(Visit visit) : visit_(std::move(visit)) {}
  Result<> feed(const char* data, size_t size);
  Result<> finish();
  uint64_t count() const { return count_; }

 private:
  Result<> _entry(const char* line, size_t size, bool* last);
  Visit visit_;
  std::string pending_;
  bool head_done_ = false;
  bool ended_ = false;
  bool tail_next_ = false;  // the last line came
  uint64_t count_ = 0;
  char previous_[64] = {};
};

}  // namespace qorva
