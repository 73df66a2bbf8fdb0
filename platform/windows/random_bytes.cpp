/*
 * Fills a caller's buffer from the system's preferred random generator, piece by piece, and throws
 * std::system_error as soon as one piece fails.
 */
#include "platform/random_bytes.h"

#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include <climits>
#include <cstdio>
#include <string>
#include <system_error>

namespace qorva {

void random_bytes(void* buffer, size_t size) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    // ULONG has 32 bits, so on a 64-bit build a request of 4294967296 bytes goes as 4294967295 and
    // then 1.
    const ULONG n = size > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(size);
    const NTSTATUS status = ::BCryptGenRandom(nullptr, bytes, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) {
      char code[16];
      std::snprintf(code, sizeof code, "%08lx", static_cast<unsigned long>(status));
      throw std::system_error(std::make_error_code(std::errc::io_error),
                              std::string("BCryptGenRandom: NTSTATUS 0x") + code);
    }
    bytes += n;
    size -= n;
  }
}

}  // namespace qorva
