#pragma once

#include <cstdint>

// Resource limits for a child process that reads untrusted input.
namespace ProcessLimits {

// Limits the calling process to memoryBytes of address space and cpuSeconds
// of processor time, and turns core files off. Only async-signal-safe calls:
// meant for a child between fork and exec.
void restrict(std::uint64_t memoryBytes, unsigned cpuSeconds);

}  // namespace ProcessLimits
