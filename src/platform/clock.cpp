#include "platform/clock.hpp"

#include <pthread.h>

#include <ctime>
#include <utility>

namespace tessivo::platform {

namespace {

std::chrono::nanoseconds since_zero(const timespec& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// A reading that fails (the maker has ended) is past every deadline.
std::chrono::nanoseconds cpu_time_of(clockid_t clock) {
    timespec now{};
    if (clock_gettime(clock, &now) != 0) return std::chrono::nanoseconds::max();
    return since_zero(now);
}

// The maker's CPU clock and the steady clock.
WorkDeadline::Clocks real_clocks() {
    clockid_t clock = CLOCK_THREAD_CPUTIME_ID;
    // The calling thread's clock by its own id, so that other threads read the maker's time.
    if (pthread_getcpuclockid(pthread_self(), &clock) != 0) clock = CLOCK_THREAD_CPUTIME_ID;
    return {.cpu = [clock] { return cpu_time_of(clock); },
            .wall = [] { return WorkDeadline::WallClock::now(); }};
}

// `at` + `span`, or the most a count holds where that would pass it.
std::chrono::nanoseconds later(std::chrono::nanoseconds at, std::chrono::nanoseconds span) {
    if (span.count() <= 0) return at;
    if (at > std::chrono::nanoseconds::max() - span) return std::chrono::nanoseconds::max();
    return at + span;
}

}  // namespace

double now_unix_seconds() {
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return 0.0;
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::chrono::nanoseconds thread_cpu_time() {
    return cpu_time_of(CLOCK_THREAD_CPUTIME_ID);
}

WorkDeadline::WorkDeadline(std::chrono::nanoseconds cpu, std::chrono::nanoseconds wall)
    : WorkDeadline(cpu, wall, real_clocks()) {}

WorkDeadline::WorkDeadline(std::chrono::nanoseconds cpu, std::chrono::nanoseconds wall,
                           Clocks clocks)
    : clocks_(std::move(clocks)),
      cpu_until_(later(clocks_.cpu(), cpu)),
      wall_until_(std::chrono::duration_cast<WallClock::duration>(
          later(clocks_.wall().time_since_epoch(), wall))) {}

bool WorkDeadline::passed() const {
    if (!clocks_.cpu) return false;
    return clocks_.cpu() >= cpu_until_ || clocks_.wall() >= wall_until_;
}

}  // namespace tessivo::platform
