/*
 * Works out how many threads and cores the process can really use, from its CPU affinity, the
 * kernel's topology files and its cgroup's CPU quota. The affinity mask gives the starting counts,
 * and the smallest quota on the way up the cgroup tree then caps them. Anything that cannot be
 * read leaves its limit out or the core count at 0 instead of failing.
 */
#include "UsableCores.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

namespace UsableCores {

namespace {

// Where the cgroup v2 hierarchy is mounted, and this process's group in it.
bool ownCgroup(std::string& root, std::string& group)
{
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    root.clear();
    while (std::getline(mounts, line)) {
        // "<id> <parent> <major:minor> <root> <mount point> <options> [tags] - <type> ..."
        const size_t dash = line.find(" - ");
        if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0)
            continue;
        std::istringstream fields(line.substr(0, dash));
        std::string skip, mountPoint;
        fields >> skip >> skip >> skip >> skip >> mountPoint;
        root = mountPoint;
        break;
    }
    if (root.empty())
        return false;
    std::ifstream groups("/proc/self/cgroup");
    while (std::getline(groups, line)) {
        // The v2 entry has the form "0::/a/b", from which "/a/b" is kept.
        if (line.compare(0, 3, "0::") == 0) {
            group = line.substr(3);
            return true;
        }
    }
    return false;
}

bool readLong(const std::string& path, long& out)
{
    std::ifstream in(path);
    return static_cast<bool>(in >> out);
}

}  // namespace

int cgroupQuotaCpus(const std::string& root, const std::string& group)
{
    int cpus = 0;
    std::string at = group;
    // For "/a/b" this reads cpu.max in "/a/b", then "/a", then the root itself, where `at` is
    // empty and the loop ends.
    for (;;) {
        std::ifstream in(root + at + "/cpu.max");
        std::string quota;
        long period = 0;
        if (in >> quota >> period && quota != "max" && period > 0) {
            char* end = nullptr;
            const double q = std::strtod(quota.c_str(), &end);
            if (end && *end == '\0' && q > 0) {
                // "150000 100000" is 1.5 CPUs and counts as 2; "max 100000" sets no limit and is
                // skipped above.
                const int n = std::max(1, static_cast<int>(std::ceil(q / static_cast<double>(period))));
                cpus = cpus ? std::min(cpus, n) : n;
            }
        }
        const size_t slash = at.find_last_of('/');
        if (at.empty() || slash == std::string::npos)
            break;
        at.erase(slash);
    }
    return cpus;
}

Count ofThisProcess()
{
    Count count;
    std::set<std::pair<long, long>> cores;
    bool topologyKnown = true;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        count.threads = CPU_COUNT(&set);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (!CPU_ISSET(cpu, &set))
                continue;
            const std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
            long core = 0, package = 0;
            if (!readLong(base + "core_id", core)) {
                // One CPU without a core id makes the whole core count unknown, as a partial count
                // would be too low.
                topologyKnown = false;
                continue;
            }
            if (!readLong(base + "physical_package_id", package))
                package = 0;
            // Core ids repeat across packages, so the pair identifies a core; hardware threads of
            // the same core collapse into one entry.
            cores.insert({package, core});
        }
    } else {
        count.threads = static_cast<int>(std::thread::hardware_concurrency());
        topologyKnown = false;
    }
    // hardware_concurrency() may return 0 when it does not know.
    count.threads = std::max(1, count.threads);
    count.cores = topologyKnown ? static_cast<int>(cores.size()) : 0;

    std::string root, group;
    if (ownCgroup(root, group)) {
        if (const int quota = cgroupQuotaCpus(root, group)) {
            // With 8 threads on 4 cores, a quota of 2 brings both counts down to 2.
            count.threads = std::min(count.threads, quota);
            if (count.cores)
                count.cores = std::min(count.cores, quota);
        }
    }
    return count;
}

}  // namespace UsableCores
