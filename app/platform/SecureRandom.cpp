/*
 * Repeats getrandom until the buffer is full, since one call may return fewer bytes than asked.
 */
#include "SecureRandom.h"

#include <cerrno>
#include <sys/random.h>

namespace SecureRandom {

bool fill(void* buffer, std::size_t size) {
    auto* p = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = getrandom(p + done, size - done, 0);
        if (n < 0) {
            // Interrupted before any byte arrived; ask again.
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace SecureRandom
