#pragma once
// A history's records as the files a user takes elsewhere: CSV for a spreadsheet, JSON for a
// program.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace qorva {

// One CSV cell: a text as it is, a number or a boolean as JSON writes it, nothing for null. A
// cell holding a quote, a comma or a line break is quoted, its quotes doubled; one that begins
// with "=", "+", "-", "@", a tab or a carriage return gets a leading "'", so a spreadsheet never
// takes it for a formula.
std::string csv_cell(const nlohmann::ordered_json& value);

// A header row of `columns`, then a row per record with its members of those names (an absent
// one empty); every row ends in CRLF.
std::string records_csv(const std::vector<nlohmann::ordered_json>& records,
                        const std::vector<std::string>& columns);

// The records as one JSON array, one record a line.
std::string records_json(const std::vector<nlohmann::ordered_json>& records);

}  // namespace qorva
