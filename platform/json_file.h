#pragma once
// Reading JSON files: UTF-8 without a byte-order mark; a BOM is a load failure.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/file_identity.h"
#include "platform/result.h"

namespace qorva {

// Reads the whole file as text; an error reads "cannot read <path>: <cause>". `identity`, when
// given, receives the identity of the file that was read.
Result<std::string> read_text_file(const std::string& path, FileIdentity* identity = nullptr);

// Parses a file's JSON value. Fails when the file cannot be read, begins with a byte-order
// mark, or is not valid JSON (the parser's own words, code errc::invalid_argument).
Result<nlohmann::json> read_json_file(const std::string& path);
Result<nlohmann::ordered_json> read_ordered_json_file(const std::string& path);

// Parses text the same way (BOM refused).
Result<nlohmann::json> parse_json_text(const std::string& text);
Result<nlohmann::ordered_json> parse_ordered_json_text(const std::string& text);

// Values we print or copy are walked recursively: text from outside that nests deeper than
// this is refused before it is parsed, so it cannot exhaust a thread's stack.
inline constexpr size_t JSON_MAX_DEPTH = 64;
// Fails (errc::invalid_argument) when arrays and objects in the text nest deeper than
// max_depth.
Result<> refuse_deep_json(std::string_view text, size_t max_depth = JSON_MAX_DEPTH);

}  // namespace qorva
