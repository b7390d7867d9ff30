#pragma once
// How many processors this process may run on.

#include <cstddef>

namespace tessivo::platform {

// The CPUs in this process's affinity mask (taskset, cgroup cpusets), at least 1.
size_t usable_cpus();

}  // namespace tessivo::platform
