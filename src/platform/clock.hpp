#pragma once
// The clocks of this system: the wall clock as the saved account data stamps it, and the CPU time
// of a thread, which bounds work by what it costs rather than by how busy the machine is.

#include <chrono>
#include <functional>

namespace tessivo::platform {

// The current time as Unix seconds with their fraction; a clock set before 1970 gives 0.
double now_unix_seconds();

// The CPU time the calling thread has used since it started.
std::chrono::nanoseconds thread_cpu_time();

// When one thread's work must stop: once the thread that made the deadline has used `cpu` more
// of its CPU time, which a busy machine does not shorten, or at the latest once `wall` of wall
// time has passed, which catches work that waits rather than computes. Any thread may ask; the
// CPU time counted is that of the maker, and once the maker has ended the deadline has passed.
class WorkDeadline {
  public:
    using WallClock = std::chrono::steady_clock;
    // The two clocks a deadline reads: by default the maker's CPU time and the steady clock.
    struct Clocks {
        std::function<std::chrono::nanoseconds()> cpu;
        std::function<WallClock::time_point()> wall;
    };

    WorkDeadline() = default;  // never passes
    WorkDeadline(std::chrono::nanoseconds cpu, std::chrono::nanoseconds wall);
    WorkDeadline(std::chrono::nanoseconds cpu, std::chrono::nanoseconds wall, Clocks clocks);

    bool passed() const;

  private:
    Clocks clocks_;
    std::chrono::nanoseconds cpu_until_ = std::chrono::nanoseconds::max();
    WallClock::time_point wall_until_ = WallClock::time_point::max();
};

}  // namespace tessivo::platform
