/*
 * Soft and hard limits get the same value, so an unprivileged process cannot raise them again
 * afterwards.
 */
#include "ProcessLimits.h"

#include <sys/resource.h>

namespace ProcessLimits {

void restrict(std::uint64_t memoryBytes, unsigned cpuSeconds) {
    const rlimit memory{rlim_t(memoryBytes), rlim_t(memoryBytes)};
    const rlimit cpu{rlim_t(cpuSeconds), rlim_t(cpuSeconds)};
    const rlimit core{0, 0};
    ::setrlimit(RLIMIT_AS, &memory);
    ::setrlimit(RLIMIT_CPU, &cpu);
    ::setrlimit(RLIMIT_CORE, &core);
}

}  // namespace ProcessLimits
