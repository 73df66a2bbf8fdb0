/*
 * Turns a file or a text into a JSON value, handing back the parser's failures as errors instead
 * of exceptions. A file is read whole into memory and then goes the same way as text given
 * directly: a byte-order mark is refused, then the rest is parsed. The nesting check stands apart:
 * parsing does not run it, so callers run it first on text from outside.
 */
#include "platform/json_file.h"

#include <memory>
#include <system_error>

#include "platform/file_chunks.h"

namespace qorva {
namespace {

constexpr size_t READ_BYTES = 1 << 16;

Error bad_content(const std::string& why) {
  return Error(std::make_error_code(std::errc::invalid_argument), why);
}

// The casts matter where char is signed: there the byte 0xEF reads as -17 and would never match.
Result<> refuse_bom(const std::string& text) {
  // nlohmann's parser skips a BOM by itself; our files must not carry one.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return bad_content("UTF-8 byte-order mark is not allowed at the start of the file");
  }
  return {};
}

template <typename Json>
Result<Json> parse_text(const std::string& text) {
  if (Result<> no_bom = refuse_bom(text); !no_bom.ok()) return no_bom.error();
  // The parser's own failure, in its words; nothing else of it throws.
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return bad_content(e.what());
  }
}

template <typename Json>
Result<Json> read_file(const std::string& path) {
  Result<std::string> text = read_text_file(path);
  if (!text.ok()) return text.error();
  return parse_text<Json>(*text);
}

}  // namespace

Result<std::string> read_text_file(const std::string& path, FileIdentity* identity) {
  // The reader never blocks on a FIFO or a device put where a file should be.
  Result<RegularFile> file = RegularFile::open(path);
  if (!file.ok()) {
    const Error& error = file.error();
    if (error.code() == FileFault::link || error.code() == FileFault::special) {
      return Error(error.code(), "cannot read " + path + ": not a regular file");
    }
    return Error::of(error.code(), "cannot read " + path);
  }
  // Taken from the open file, not looked up by path again, so it belongs to the bytes read below.
  // It is set even when a later read fails.
  if (identity) *identity = file->identity();
  std::string text;
  const auto buffer = std::make_unique_for_overwrite<char[]>(READ_BYTES);
  for (;;) {
    const Result<size_t> n = file->read(buffer.get(), READ_BYTES);
    if (!n.ok()) return Error::of(n.error().code(), "cannot read " + path);
    // Only zero bytes mean the end; a short read just goes round again.
    if (*n == 0) return text;
    text.append(buffer.get(), *n);
  }
}

Result<> refuse_deep_json(std::string_view text, size_t max_depth) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Steps over the escaped character, so an escaped quote does not end the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With max_depth 2, "[[1]]" passes and "[[[" is refused at its third bracket.
      if (++depth > max_depth) {
        return bad_content("JSON nested deeper than " + std::to_string(max_depth) + " levels");
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The depth > 0 test keeps a stray closer from wrapping the unsigned count; malformed text
      // is left to the parser.
      --depth;
    }
  }
  return {};
}

Result<nlohmann::json> parse_json_text(const std::string& text) {
  return parse_text<nlohmann::json>(text);
}

Result<nlohmann::ordered_json> parse_ordered_json_text(const std::string& text) {
  return parse_text<nlohmann::ordered_json>(text);
}

Result<nlohmann::json> read_json_file(const std::string& path) {
  return read_file<nlohmann::json>(path);
}

Result<nlohmann::ordered_json> read_ordered_json_file(const std::string& path) {
  return read_file<nlohmann::ordered_json>(path);
}

}  // namespace qorva
