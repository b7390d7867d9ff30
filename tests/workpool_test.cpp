// Work spread over threads comes back in the order it was given, failures included, and
// cancelled work never starts.

#include "workpool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/bounded_wait.hpp"

namespace tessivo {
namespace {

// With four workers and task i sleeping (64 − i) × 50 µs, task 0 sleeps 3200 µs and task 63 only
// 50 µs, so finishing order runs roughly opposite to submit order.
TEST(OrderedWork, CollectsInTheOrderGivenWhateverTheOrderOfFinishing) {
    OrderedWork work(4);
    std::vector<int> results(64, -1);
    std::vector<OrderedWork::Ticket> tickets;
    tickets.reserve(results.size());
    for (int i = 0; i < 64; ++i) {
        tickets.push_back(work.submit([&results, i] {
            // Early tasks take longest, so later ones finish first.
            std::this_thread::sleep_for(std::chrono::microseconds((64 - i) * 50));
            results[static_cast<size_t>(i)] = i * i;
        }));
    }
    for (int i = 0; i < 64; ++i) {
        // The check below relies on collect returning only after ticket i's task has run.
        work.collect(tickets[static_cast<size_t>(i)]);
        EXPECT_EQ(results[static_cast<size_t>(i)], i * i);
    }
    EXPECT_EQ(work.outstanding(), 0u);
}

TEST(OrderedWork, AFailureComesBackWhereItsTaskIsCollected) {
    OrderedWork work(3);
    std::atomic<int> ran = 0;
    const auto first = work.submit([&] { ++ran; });
    const auto failing = work.submit([] { throw std::runtime_error("slot 2"); });
    const auto after = work.submit([&] { ++ran; });
    EXPECT_NO_THROW(work.collect(first));
    // The inner catch checks the message and rethrows, so EXPECT_THROW still sees the
    // runtime_error.
    EXPECT_THROW(
        {
            try {
                work.collect(failing);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "slot 2");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_NO_THROW(work.collect(after));
    // The count of 2 shows the failing task did not stop the task submitted after it.
    EXPECT_EQ(ran.load(), 2);
}

TEST(OrderedWork, CancelDropsWhatHasNotStartedAndTheEndWaitsForTheRest) {
    std::atomic<int> started = 0;
    std::atomic<bool> release = false;
    std::atomic<bool> saw_cancel = false;
    const auto alarm = testing_support::end_test_unless_done_within(
        testing_support::kWaitLimit, "the running task did not start, or was not collected");
    {
        // A single worker makes the ten later tasks queue behind the running one.
        OrderedWork work(1);
        const auto running = work.submit([&] {
            ++started;
            while (!release) std::this_thread::yield();
            saw_cancel = work.cancelled();
        });
        for (int i = 0; i < 10; ++i) work.submit([&] { ++started; });
        while (started == 0) std::this_thread::yield();
        work.cancel();
        release = true;
        work.collect(running);
        EXPECT_TRUE(saw_cancel);
        // The other tasks are left to the destructor, which drops them.
    }
    // Only the first task ran, so none of the ten queued tasks started after cancel.
    EXPECT_EQ(started.load(), 1);
}

}  // namespace
}  // namespace tessivo
