#pragma once
// The list file quarantine_info.json: its exact bytes and their reading.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qorva {

inline constexpr const char* QUARANTINE_INFO_NAME = "quarantine_info.json";

// The list file's bytes: UTF-8 as itself, two-space pretty print, CR LF line ends, no line end
// after the final bracket, "[]" when empty, members in their order. Throws std::runtime_error
// on text that is not UTF-8.
std::string quarantine_list_text(const std::vector<nlohmann::ordered_json>& items);

// Parses the list file's text. Throws when it is not valid JSON (a byte-order mark included) or
// not an array of objects.
std::vector<nlohmann::ordered_json> parse_quarantine_list(const std::string& text);

}  // namespace qorva
