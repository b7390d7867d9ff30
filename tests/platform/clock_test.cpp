#include "platform/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

namespace tessivo::platform {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Work that only the CPU does, until `done` says so.
template <typename Done>
void spin_until(Done done) {
    std::atomic<uint64_t> sink = 0;
    while (!done()) {
        for (int i = 0; i < 10'000; ++i) sink.fetch_add(1, std::memory_order_relaxed);
    }
}

TEST(WorkDeadline, CountsTheMakersCpuTimeNotTheTimeItWaits) {
    const nanoseconds start = thread_cpu_time();
    const WorkDeadline deadline(milliseconds(30), hours(1));
    // Waiting takes no CPU time: the deadline stays ahead however long the thread waits.
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_FALSE(deadline.passed());
    EXPECT_LT(thread_cpu_time() - start, milliseconds(30));
    // Work passes it, after at least that much CPU time.
    spin_until([&] { return deadline.passed(); });
    EXPECT_GE(thread_cpu_time() - start, milliseconds(30));

    // Another thread asking reads the maker's time, not its own: its work does not pass it.
    const WorkDeadline mine(milliseconds(30), hours(1));
    bool passed_while_it_worked = true;
    std::thread other([&] {
        const nanoseconds begun = thread_cpu_time();
        spin_until([&] { return thread_cpu_time() - begun >= milliseconds(60); });
        passed_while_it_worked = mine.passed();
    });
    other.join();
    EXPECT_FALSE(passed_while_it_worked);
    // A deadline whose maker has ended has passed.
    std::optional<WorkDeadline> orphan;
    std::thread maker([&] { orphan.emplace(hours(1), hours(1)); });
    maker.join();
    EXPECT_TRUE(orphan->passed());
}

TEST(WorkDeadline, EitherClockEndsIt) {
    nanoseconds cpu{0};
    WorkDeadline::WallClock::time_point wall{};
    const WorkDeadline::Clocks clocks{.cpu = [&] { return cpu; }, .wall = [&] { return wall; }};
    const struct {
        const char* what;
        nanoseconds cpu_used;
        nanoseconds wall_passed;
        bool passed;
    } cases[] = {
        {"neither", milliseconds(59'999), milliseconds(599'999), false},
        {"the CPU bound", milliseconds(60'000), nanoseconds(0), true},
        {"the wall bound", nanoseconds(0), milliseconds(600'000), true},
    };
    for (const auto& c : cases) {
        cpu = nanoseconds(1'000);
        wall = WorkDeadline::WallClock::time_point(hours(5));
        const WorkDeadline deadline(milliseconds(60'000), milliseconds(600'000), clocks);
        cpu += c.cpu_used;
        wall += c.wall_passed;
        EXPECT_EQ(deadline.passed(), c.passed) << c.what;
    }
    // Spans of nothing have passed at once; spans beyond any clock never pass; no deadline at all
    // never passes.
    EXPECT_TRUE(WorkDeadline(nanoseconds(0), hours(1), clocks).passed());
    EXPECT_FALSE(WorkDeadline(nanoseconds::max(), nanoseconds::max(), clocks).passed());
    EXPECT_FALSE(WorkDeadline().passed());
}

}  // namespace
}  // namespace tessivo::platform
