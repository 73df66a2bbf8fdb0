#pragma once
// Reading JSON files: UTF-8 without a byte-order mark; a BOM is a load failure.
#include <nlohmann/json.hpp>
#include <string>

namespace qorva {

// Reads the whole file as text. Throws std::runtime_error with a readable message on failure.
std::string read_text_file(const std::string& path);

// Parses a file's JSON value. Throws (std::runtime_error or nlohmann::json::exception) when the
// file cannot be read, begins with a byte-order mark, or is not valid JSON.
nlohmann::json read_json_file(const std::string& path);
nlohmann::ordered_json read_ordered_json_file(const std::string& path);

// Parses text the same way (BOM refused). Throws like read_json_file.
nlohmann::json parse_json_text(const std::string& text);
nlohmann::ordered_json parse_ordered_json_text(const std::string& text);

}  // namespace qorva
