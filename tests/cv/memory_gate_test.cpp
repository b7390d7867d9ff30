#include "cv/memory_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace tessivo::cv {
namespace {

using namespace std::chrono_literals;

TEST(MemoryGate, AnAccountPastItsLimitIsRefusedAtOnceWithNothingTaken) {
    const MemoryGate gate(1000, 400);
    MemoryGate::Account busy = gate.open();
    ASSERT_TRUE(busy.grow(400));
    MemoryGate::Account account = gate.open();
    EXPECT_FALSE(account.grow(401)) << "refused though the gate is busy: it never fits";
    EXPECT_EQ(account.held(), 0U);
    EXPECT_EQ(gate.held(), 400U);

    // Without a gate the same limit holds, and nothing waits.
    MemoryGate::Account alone(400);
    EXPECT_TRUE(alone.grow(300));
    EXPECT_FALSE(alone.grow(101));
    EXPECT_TRUE(alone.grow(100));
    alone.shrink(1000);
    EXPECT_EQ(alone.held(), 0U);
}

TEST(MemoryGate, TheOldestGrowsToItsLimitWhileYoungerAccountsWait) {
    // The younger accounts share 600 - 400 = 200.
    const MemoryGate gate(600, 400);
    std::optional<MemoryGate::Account> oldest(gate.open());
    MemoryGate::Account younger = gate.open();
    ASSERT_TRUE(younger.grow(150));
    ASSERT_TRUE(oldest->grow(400)) << "the oldest never waits";
    EXPECT_EQ(gate.held(), 550U);

    std::atomic<bool> granted = false;
    std::thread third([&] {
        MemoryGate::Account account = gate.open();
        granted = account.grow(100);
        EXPECT_LE(gate.held(), gate.budget());
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(granted.load()) << "150 + 100 pass what the younger accounts share";
    younger.shrink(100);
    third.join();
    EXPECT_TRUE(granted.load());

    // Once the oldest closes, the next one may grow past the younger accounts' share.
    oldest.reset();
    EXPECT_TRUE(younger.grow(350));
    EXPECT_EQ(gate.held(), 400U);
}

TEST(MemoryGate, ManyThreadsGrowingStepByStepAllFinishWithinTheBudget) {
    constexpr uint64_t kBudget = 1000;
    constexpr uint64_t kLimit = 300;
    const MemoryGate gate(kBudget, kLimit);
    std::atomic<uint64_t> most{0};
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    threads.reserve(8);
    for (unsigned t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(t);
            for (int round = 0; round < 200; ++round) {
                MemoryGate::Account account = gate.open();
                MemoryCharge charge(&account);
                const uint64_t target = random() % (kLimit + 50);
                while (charge.bytes() < target) {
                    if (!charge.add(1 + random() % 40)) break;  // only past the limit
                    uint64_t now = gate.held();
                    uint64_t seen = most.load();
                    while (now > seen && !most.compare_exchange_weak(seen, now)) {
                    }
                }
                EXPECT_LE(charge.bytes(), kLimit);
            }
            ++finished;
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(finished.load(), 8);
    EXPECT_LE(most.load(), kBudget);
    EXPECT_EQ(gate.held(), 0U);
}

TEST(MemoryCharge, ChargesFollowTheirBuffersAndEndWithThem) {
    const MemoryGate gate(20'000, 10'000);
    MemoryGate::Account account = gate.open();
    {
        MemoryCharge stage(&account);
        MemoryCharge kept(&account);
        ASSERT_TRUE(stage.set(3'000));
        ASSERT_TRUE(stage.set(1'000));
        EXPECT_EQ(account.held(), 1'000U);
        stage.hand_to(kept, 600);
        EXPECT_EQ(stage.bytes(), 400U);
        EXPECT_EQ(kept.bytes(), 600U);
        EXPECT_EQ(account.held(), 1'000U) << "handing on waits for nothing and adds nothing";
        EXPECT_FALSE(kept.add(9'001));
        EXPECT_EQ(kept.bytes(), 600U);

        std::string buffer = "abc";
        MemoryCharge room(&account);
        ASSERT_TRUE(reserve_charged(buffer, 2'000, room));
        EXPECT_EQ(buffer, "abc");
        EXPECT_EQ(buffer.capacity(), 2'000U) << "exactly what was asked";
        EXPECT_EQ(room.bytes(), 2'000U) << "the text inside the string held nothing before";
        ASSERT_TRUE(reserve_charged(buffer, 3'000, room));
        EXPECT_EQ(room.bytes(), 3'000U) << "the buffer it replaced is given back";
        EXPECT_FALSE(reserve_charged(buffer, 8'000, room));
        EXPECT_EQ(buffer.capacity(), 3'000U);
    }
    EXPECT_EQ(account.held(), 0U);
    EXPECT_EQ(gate.held(), 0U);
}

}  // namespace
}  // namespace tessivo::cv
