/*
 * Writes a hand-over request as one line of JSON and reads such a line back. The reader goes
 * through the member names, the command, the token and then the paths, and the first thing that
 * does not fit refuses the whole request with a reason, so a caller never gets part of one. Paths
 * are turned to hex on the way out and back to bytes before they are judged.
 */
#include "console/handover.h"

#include <nlohmann/json.hpp>

#include "common/fs_path.h"

namespace qorva {

namespace {

using nlohmann::json;

// Lower case on purpose: hex_digit knows no capitals, so the two must change together.
constexpr const char* HEX = "0123456789abcdef";

std::string to_hex(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that a byte above 127 still gives indexes from 0 to 15: 0xe9 becomes "e9", where
  // a negative char would index before HEX.
  for (unsigned char c : bytes) {
    out.push_back(HEX[c >> 4]);
    out.push_back(HEX[c & 15]);
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> from_hex(const std::string& hex) {
  // Two digits make one byte, so an odd length cannot be whole. Empty text passes as an empty
  // path, which is_absolute_path then refuses.
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

const char* ask_name(HandOver::Ask ask) {
  switch (ask) {
    case HandOver::Ask::background:
      return "background";
    case HandOver::Ask::scan:
      return "scan";
    case HandOver::Ask::present:
      break;
  }
  return "present";
}

std::optional<HandOver> refuse(std::string* why, const std::string& reason) {
  if (why) *why = reason;
  return std::nullopt;
}

}  // namespace

bool is_absolute_path(const std::string& path) {
  // A system call that takes a C string would stop at the NUL and so reach another path than the
  // one checked here.
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  try {
    return fs_path(path).is_absolute();
  } catch (...) {
    return false;  // a Windows name that is no UTF-8
  }
}

std::string handover_request(const HandOver& request) {
  json line{{"command", ask_name(request.ask)}, {"activation_token", request.activation_token}};
  if (request.ask == HandOver::Ask::scan) {
    json paths = json::array();
    for (const auto& p : request.paths) paths.push_back(to_hex(p));
    // Added for a scan only, since parse_handover refuses this member beside any other command.
    line["paths"] = std::move(paths);
  }
  // A token that is no UTF-8 is not worth failing a start for.
  return line.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<HandOver> parse_handover(const std::string& line, std::string* why) {
  // With exceptions off, bad JSON comes back as a discarded value, which is no object either, so
  // both cases end in the same refusal.
  const json asked = json::parse(line, nullptr, false);
  if (!asked.is_object()) return refuse(why, "not a JSON object");
  for (const auto& [key, value] : asked.items()) {
    if (key != "command" && key != "activation_token" && key != "paths") {
      return refuse(why, "unknown member " + key);
    }
  }
  const json command = asked.value("command", json());
  if (!command.is_string()) return refuse(why, "no command");
  HandOver request;
  if (command == "present") {
    request.ask = HandOver::Ask::present;
  } else if (command == "background") {
    request.ask = HandOver::Ask::background;
  } else if (command == "scan") {
    request.ask = HandOver::Ask::scan;
  } else {
    return refuse(why, "unknown command");
  }
  if (asked.contains("activation_token")) {
    const json& token = asked["activation_token"];
    if (!token.is_string() ||
        token.get_ref<const std::string&>().size() > HANDOVER_MAX_TOKEN_BYTES) {
      return refuse(why, "bad activation token");
    }
    request.activation_token = token.get<std::string>();
  }
  if (request.ask != HandOver::Ask::scan) {
    if (asked.contains("paths")) return refuse(why, "paths without a scan");
    return request;
  }
  const json paths = asked.value("paths", json());
  if (!paths.is_array() || paths.empty()) return refuse(why, "no paths");
  if (paths.size() > HANDOVER_MAX_PATHS) return refuse(why, "too many paths");
  for (const json& p : paths) {
    // Counted in hex digits, two for each byte: 16 * 1024 bytes allow 32768 digits.
    if (!p.is_string() || p.get_ref<const std::string&>().size() > 2 * HANDOVER_MAX_PATH_BYTES) {
      return refuse(why, "a path that is no hex text or too long");
    }
    std::optional<std::string> bytes = from_hex(p.get<std::string>());
    if (!bytes) return refuse(why, "a path that is no hex text");
    if (!is_absolute_path(*bytes)) return refuse(why, "a path that is not absolute");
    request.paths.push_back(std::move(*bytes));
  }
  return request;
}

}  // namespace qorva
