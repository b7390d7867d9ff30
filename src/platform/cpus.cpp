#include "platform/cpus.hpp"

#include <sched.h>

#include <thread>

namespace tessivo::platform {

size_t usable_cpus() {
    // The mask may be larger than the static cpu_set_t on machines with over 1,024 CPUs: grow it
    // until the kernel takes it.
    for (int count = CPU_SETSIZE; count <= (1 << 16); count *= 2) {
        cpu_set_t* set = CPU_ALLOC(static_cast<size_t>(count));
        if (set == nullptr) break;
        const size_t size = CPU_ALLOC_SIZE(static_cast<size_t>(count));
        const int rc = sched_getaffinity(0, size, set);
        const int usable = rc == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (rc == 0) return usable > 0 ? static_cast<size_t>(usable) : 1;
        if (errno != EINVAL) break;
    }
    const unsigned online = std::thread::hardware_concurrency();
    return online > 0 ? online : 1;
}

}  // namespace tessivo::platform
