/*
 * Fills a caller's buffer with getrandom bytes, carrying on after short reads and signals, and
 * throws std::system_error on any other failure.
 */
#include "platform/random_bytes.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace qorva {

void random_bytes(void* buffer, size_t size) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::getrandom(bytes + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    got += static_cast<size_t>(n);
  }
}

}  // namespace qorva
