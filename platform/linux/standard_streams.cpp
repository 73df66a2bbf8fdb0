#include "platform/standard_streams.h"

#include <unistd.h>

#include <cstdio>

namespace qorva {

void prepare_standard_streams() {
  // The C library already leaves the error output unbuffered; said here for the reader.
  std::setvbuf(stderr, nullptr, _IONBF, 0);
}

bool error_output_is_terminal() {
  return ::isatty(STDERR_FILENO) == 1;
}

StreamRoad stream_road(std::FILE*) {
  // A terminal here reads the bytes as UTF-8 itself.
  return StreamRoad::bytes;
}

void write_standard(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

}  // namespace qorva
