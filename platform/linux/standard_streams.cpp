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

}  // namespace qorva
