#pragma once

#include <cstddef>

namespace SecureRandom {

// Fills the buffer from the kernel's cryptographically secure source; false
// when it cannot.
bool fill(void* buffer, std::size_t size);

}  // namespace SecureRandom
