#pragma once
// Bytes from the system's cryptographic random source, for secrets such as the page's token.
#include <cstddef>

namespace qorva {

// Fills the buffer; throws std::system_error naming the call and its cause when the system
// gives none (never a weaker source instead).
void random_bytes(void* buffer, size_t size);

}  // namespace qorva
