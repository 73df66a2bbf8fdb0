/*
 * Builds the text of a script that calls one function of window.QORVA, its arguments dumped as
 * JSON.
 */
#include "common/page_channel.h"

namespace qorva {

std::string page_call_script(std::string_view function, const PageArgs& args) {
  std::string script = "window.QORVA.";
  script.append(function).append("(");
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) script.append(", ");
    std::string encoded = args[i].dump();
    // U+2028 and U+2029 end lines in older script engines; escape them inside literals.
    for (size_t pos = 0; (pos = encoded.find("\xE2\x80", pos)) != std::string::npos;) {
      // A8 or A9 as third byte marks the two separators; other characters, such as E2 80 94, stay.
      unsigned char third = pos + 2 < encoded.size() ? encoded[pos + 2] : 0;
      if (third == 0xA8 || third == 0xA9) {
        encoded.replace(pos, 3, third == 0xA8 ? "\\u2028" : "\\u2029");
        // Continues after the six characters just written.
        pos += 6;
      } else {
        pos += 2;
      }
    }
    script.append(encoded);
  }
  script.append(")");
  return script;
}

}  // namespace qorva
