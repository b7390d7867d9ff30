#include "platform/clock.hpp"

#include <ctime>

namespace tessivo::platform {

double now_unix_seconds() {
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return 0.0;
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace tessivo::platform
