#pragma once
// The page commands' arguments as the host hands them over, checked for their shape: a wrong
// one throws BadArguments, which the host answers as a bad request.
#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/window_host.h"

namespace qorva::command_args {

inline void expect_count(const nlohmann::json& args, size_t n) {
  if (args.size() != n) {
    throw BadArguments("expected " + std::to_string(n) + " argument(s), got " +
                       std::to_string(args.size()));
  }
}

inline const std::string& text_arg(const nlohmann::json& args, size_t i) {
  if (!args[i].is_string())
    throw BadArguments("argument " + std::to_string(i + 1) + " must be text");
  return args[i].get_ref<const std::string&>();
}

inline size_t count_arg(const nlohmann::json& args, size_t i) {
  if (!args[i].is_number_unsigned()) {
    throw BadArguments("argument " + std::to_string(i + 1) + " must be a whole number");
  }
  return static_cast<size_t>(std::min<uint64_t>(args[i].get<uint64_t>(), SIZE_MAX));
}

inline std::vector<std::string> text_list_arg(const nlohmann::json& args, size_t i) {
  if (!args[i].is_array())
    throw BadArguments("argument " + std::to_string(i + 1) + " must be a list");
  std::vector<std::string> out;
  out.reserve(args[i].size());
  for (const auto& v : args[i]) {
    if (!v.is_string()) {
      throw BadArguments("argument " + std::to_string(i + 1) + " must be a list of texts");
    }
    out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace qorva::command_args
