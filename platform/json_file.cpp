#include "platform/json_file.h"

#include <memory>
#include <stdexcept>
#include <system_error>

#include "platform/file_chunks.h"

namespace qorva {
namespace {

constexpr size_t READ_BYTES = 1 << 16;

void refuse_bom(const std::string& text) {
  // nlohmann's parser skips a BOM by itself; our files must not carry one.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    throw std::runtime_error("UTF-8 byte-order mark is not allowed at the start of the file");
  }
}

}  // namespace

std::string read_text_file(const std::string& path, FileIdentity* identity) {
  // The reader never blocks on a FIFO or a device put where a file should be.
  std::string text;
  try {
    RegularFile file(path);
    if (identity) *identity = file.identity();
    const auto buffer = std::make_unique_for_overwrite<char[]>(READ_BYTES);
    while (const size_t n = file.read(buffer.get(), READ_BYTES)) text.append(buffer.get(), n);
  } catch (const NotARegularFile& e) {
    if (e.code() == std::errc::is_a_directory)
      throw std::system_error(e.code(), "cannot read " + path);
    throw std::runtime_error("cannot read " + path + ": not a regular file");
  } catch (const std::system_error& e) {
    throw std::system_error(e.code(), "cannot read " + path);
  }
  return text;
}

void refuse_deep_json(std::string_view text, size_t max_depth) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) {
        throw std::runtime_error("JSON nested deeper than " + std::to_string(max_depth) +
                                 " levels");
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
}

nlohmann::json parse_json_text(const std::string& text) {
  refuse_bom(text);
  return nlohmann::json::parse(text);
}

nlohmann::ordered_json parse_ordered_json_text(const std::string& text) {
  refuse_bom(text);
  return nlohmann::ordered_json::parse(text);
}

nlohmann::json read_json_file(const std::string& path) {
  return parse_json_text(read_text_file(path));
}

nlohmann::ordered_json read_ordered_json_file(const std::string& path) {
  return parse_ordered_json_text(read_text_file(path));
}

}  // namespace qorva
