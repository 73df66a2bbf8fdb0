#pragma once
// The list file quarantine_info.json: its exact bytes and their reading.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/file_identity.h"
#include "platform/result.h"

namespace qorva {

inline constexpr const char* QUARANTINE_INFO_NAME = "quarantine_info.json";
// The lock every store takes on the list for each change (beside the list).
inline constexpr const char* QUARANTINE_LOCK_NAME = "quarantine_info.json.lock";

// The largest list the store reads or writes. Loading costs a few times the file's size (an
// item as the store writes it takes about 350 bytes in the file and 1 KB in memory, 14 of the
// values counted below) and every copy of the items handed out costs as much again; a real
// quarantine stays far below these limits. The count of values (members and elements, nested
// ones too) bounds the lists of many tiny values, which cost the most memory per byte.
inline constexpr uint64_t QUARANTINE_LIST_MAX_BYTES = uint64_t{64} << 20;
inline constexpr size_t QUARANTINE_LIST_MAX_ITEMS = 100000;
inline constexpr size_t QUARANTINE_LIST_MAX_VALUES = 2000000;

// A list beyond those limits fails with errc::file_too_large: refused, not broken, so its
// records are worth keeping. Other faults of a list's text are errc::invalid_argument.
inline bool is_too_large(const Error& error) {
  return error.is(std::errc::file_too_large);
}

// The list file's bytes: UTF-8 as itself, two-space pretty print, CR LF line ends, no line end
// after the final bracket, "[]" when empty, members in their order. Fails on text that is not
// UTF-8.
Result<std::string> quarantine_list_text(const std::vector<nlohmann::ordered_json>& items);
// The same bytes; too large when they pass a limit, so that what the store writes it can
// always read back.
Result<std::string> quarantine_list_text_within_limits(
    const std::vector<nlohmann::ordered_json>& items);

// Parses the list file's text. Fails when it is not valid JSON (a byte-order mark included) or
// not an array of objects, and is too large for more than QUARANTINE_LIST_MAX_ITEMS elements
// or QUARANTINE_LIST_MAX_VALUES values (counted before any is parsed).
Result<std::vector<nlohmann::ordered_json>> parse_quarantine_list(const std::string& text);

// Reads and parses the list file. Fails like parse_quarantine_list, and is too large without
// reading a file over QUARANTINE_LIST_MAX_BYTES. `identity`, when given, receives the identity
// of the file that was read (before any parsing, so also when the parse fails).
Result<std::vector<nlohmann::ordered_json>> read_quarantine_list(const std::string& path,
                                                                 FileIdentity* identity = nullptr);

}  // namespace qorva
