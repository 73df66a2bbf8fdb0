/*
 * Writes records as CSV or JSON text built whole in memory, with one compact dump serving JSON
 * records and the CSV cells that are neither text nor null.
 */
#include "profile/record_export.h"

namespace qorva {
namespace {

// No indent keeps a record on one line; the replace handler substitutes invalid UTF-8 where the
// default would throw.
std::string dumped(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string csv_cell(const nlohmann::ordered_json& value) {
  std::string text;
  if (value.is_string()) {
    text = value.get<std::string>();
  } else if (!value.is_null()) {
    text = dumped(value);
  }
  // Done before quoting so the mark lands inside the quotes: =A,B becomes "'=A,B". Numbers pass
  // here too, so -5 becomes '-5.
  if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) {
    text.insert(0, "'");
  }
  if (text.find_first_of("\",\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::string records_csv(const std::vector<nlohmann::ordered_json>& records,
                        const std::vector<std::string>& columns) {
  std::string out;
  for (size_t i = 0; i < columns.size(); ++i) out += (i ? "," : "") + csv_cell(columns[i]);
  out += "\r\n";
  for (const nlohmann::ordered_json& record : records) {
    for (size_t i = 0; i < columns.size(); ++i) {
      // Written even when the member is absent, so later cells keep their column: 1,,3.
      if (i) out += ',';
      const auto it = record.find(columns[i]);
      if (it != record.end()) out += csv_cell(*it);
    }
    out += "\r\n";
  }
  return out;
}

std::string records_json(const std::vector<nlohmann::ordered_json>& records) {
  std::string out = "[";
  for (size_t i = 0; i < records.size(); ++i) out += (i ? ",\n" : "\n") + dumped(records[i]);
  return out + (records.empty() ? "]\n" : "\n]\n");
}

}  // namespace qorva
