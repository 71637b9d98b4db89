#pragma once

#include <string>

// The processors this process may compute on.
namespace UsableCores {

struct Count {
    int threads = 1;  // hardware threads: the affinity mask, bounded by the CPU quota; at least 1
    int cores = 0;    // physical cores among them, bounded by the quota; 0 when the topology is unknown
};

Count ofThisProcess();

// Whole CPUs that the cgroup v2 group `group` (a path like "/a/b") under the
// hierarchy mounted at `root` may use: its own cpu.max quota and every
// parent's, the smallest, rounded up. 0 when none of them sets one.
int cgroupQuotaCpus(const std::string& root, const std::string& group);

}  // namespace UsableCores
