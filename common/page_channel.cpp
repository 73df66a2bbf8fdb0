#include "common/page_channel.h"

namespace qorva {

std::string page_call_json(PageFunction function, const PageArgs& args) {
  nlohmann::ordered_json call;
  call["fn"] = page_function_name(function);
  call["args"] = nlohmann::ordered_json::array();
  for (const auto& arg : args) call["args"].push_back(arg);
  std::string encoded = call.dump();
  // U+2028 and U+2029 end lines in older script engines; a host that evaluates the call as a
  // script literal reads them escaped.
  for (size_t pos = 0; (pos = encoded.find("\xE2\x80", pos)) != std::string::npos;) {
    unsigned char third = pos + 2 < encoded.size() ? encoded[pos + 2] : 0;
    if (third == 0xA8 || third == 0xA9) {
      encoded.replace(pos, 3, third == 0xA8 ? "\\u2028" : "\\u2029");
      pos += 6;
    } else {
      pos += 2;
    }
  }
  return encoded;
}

}  // namespace qorva
