/*
 * Tests MemoryGate, which shares one byte budget among accounts, and MemoryCharge, which tracks a
 * buffer's bytes against an account. An account that asks past its own limit is refused at once.
 * The oldest account of each kind grows to its limit without waiting, while younger ones wait
 * until what the others share has room. A thread may hold only one account of a kind, so accounts
 * that must be older or younger are opened on helper threads in a fixed order. The concurrency
 * tests record the most the gate ever held to show it stayed within the budget.
 */
#include "cv/memory_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <semaphore>
#include <thread>
#include <type_traits>
#include <vector>

#include "../support/bounded_wait.hpp"

namespace tessivo::cv {
namespace {

using namespace std::chrono_literals;
using Kind = MemoryGate::Kind;
using testing_support::end_test_unless_done_within;
using testing_support::kWaitLimit;

static_assert(!std::is_move_constructible_v<MemoryGate::Account> &&
                  !std::is_move_assignable_v<MemoryGate::Account>,
              "charges point at their account: a moved account would leave them behind");

// An account open on a thread of its own, as a thread holds one account of a kind, that grows and
// shrinks on that thread when asked to.
class AccountOnItsThread {
  public:
    // Returns only once the thread has opened its account, so the order in which helpers are
    // constructed is the order of their accounts' age.
    explicit AccountOnItsThread(const MemoryGate& gate, Kind kind = Kind::Attachment)
        : thread_([this, &gate, kind] { serve(gate, kind); }) {
        const auto alarm =
            end_test_unless_done_within(kWaitLimit, "an account's thread did not open it");
        std::unique_lock<std::mutex> held(lock_);
        changed_.wait(held, [&] { return open_; });
    }
    AccountOnItsThread(const AccountOnItsThread&) = delete;
    AccountOnItsThread& operator=(const AccountOnItsThread&) = delete;
    // Sets closing_ under the lock, then joins, so serve returns and closes the account on its own
    // thread before the members it waits on are destroyed.
    ~AccountOnItsThread() {
        {
            const std::lock_guard<std::mutex> held(lock_);
            closing_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    bool grow(uint64_t bytes) {
        return run([bytes](MemoryGate::Account& account) { return account.grow(bytes); });
    }
    void shrink(uint64_t bytes) {
        run([bytes](MemoryGate::Account& account) {
            account.shrink(bytes);
            return true;
        });
    }

  private:
    // Hands the task to the helper thread and waits until serve clears task_, so one call runs at
    // a time and result_ is the one this task set; a grow that waits for room keeps this call
    // waiting too.
    bool run(std::function<bool(MemoryGate::Account&)> task) {
        const auto alarm = end_test_unless_done_within(
            kWaitLimit, "an account's thread did not finish growing or shrinking it");
        std::unique_lock<std::mutex> held(lock_);
        task_ = std::move(task);
        changed_.notify_all();
        changed_.wait(held, [&] { return !task_; });
        return result_;
    }

    void serve(const MemoryGate& gate, Kind kind) {
        MemoryGate::Account account(gate, kind);
        std::unique_lock<std::mutex> held(lock_);
        open_ = true;
        changed_.notify_all();
        for (;;) {
            changed_.wait(held, [&] { return task_ || closing_; });
            if (!task_) return;
            result_ = task_(account);
            task_ = nullptr;
            changed_.notify_all();
        }
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::function<bool(MemoryGate::Account&)> task_;
    bool result_ = false;
    bool open_ = false;
    bool closing_ = false;
    // Declared last so the mutex, condition variable and flags exist before the thread starts
    // serve, which uses them at once.
    std::thread thread_;
};

TEST(MemoryGate, AnAccountPastItsLimitIsRefusedAtOnceWithNothingTaken) {
    const MemoryGate gate(1000, 400);
    AccountOnItsThread busy(gate);
    ASSERT_TRUE(busy.grow(400));
    MemoryGate::Account account = gate.open();
    EXPECT_FALSE(account.grow(401)) << "refused though the gate is busy: it never fits";
    EXPECT_EQ(account.held(), 0U);
    EXPECT_EQ(gate.held(), 400U);

    // Without a gate the same limit holds, and nothing waits.
    MemoryGate::Account alone(400);
    // Without a gate only the limit counts: 300 + 101 passes 400 and is refused with nothing
    // taken, so 300 + 100 still fits exactly; shrinking by more than is held leaves zero.
    EXPECT_TRUE(alone.grow(300));
    EXPECT_FALSE(alone.grow(101));
    EXPECT_TRUE(alone.grow(100));
    alone.shrink(1000);
    EXPECT_EQ(alone.held(), 0U);
}

TEST(MemoryGate, TheOldestGrowsToItsLimitWhileYoungerAccountsWait) {
    // The younger accounts share 600 - 400 = 200.
    const MemoryGate gate(600, 400);
    std::optional<AccountOnItsThread> oldest(std::in_place, gate);
    AccountOnItsThread younger(gate);
    ASSERT_TRUE(younger.grow(150));
    ASSERT_TRUE(oldest->grow(400)) << "the oldest never waits";
    EXPECT_EQ(gate.held(), 550U);

    std::atomic<bool> granted = false;
    // A third account, younger than both, asks for 100: with 150 of the shared 200 taken it waits
    // until the younger account shrinks to 50, after which 50 + 100 fits.
    std::thread third([&] {
        MemoryGate::Account account = gate.open();
        granted = account.grow(100);
        EXPECT_LE(gate.held(), gate.budget());
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(granted.load()) << "150 + 100 pass what the younger accounts share";
    younger.shrink(100);
    const auto alarm =
        end_test_unless_done_within(kWaitLimit, "the third account was never given its 100");
    third.join();
    EXPECT_TRUE(granted.load());

    // Once the oldest closes, the next one may grow past the younger accounts' share.
    oldest.reset();
    // younger is now the oldest: holding 50, it grows by 350 to exactly its limit of 400, past the
    // 200 share; the third and oldest accounts are closed, so the gate holds just that.
    EXPECT_TRUE(younger.grow(350));
    EXPECT_EQ(gate.held(), 400U);
}

TEST(MemoryGate, TheOldestTextAccountHasRoomOfItsOwnBesideTheOldestAttachment) {
    // The others share 1000 - 400 - 300 = 300.
    const MemoryGate gate(1000, 400, 300);
    EXPECT_EQ(gate.text_limit(), 300U);
    // In this order text is the oldest text account and attachment the oldest attachment account;
    // younger_text alone draws on the 300 the others share.
    AccountOnItsThread text(gate, Kind::Text);
    AccountOnItsThread attachment(gate);
    AccountOnItsThread younger_text(gate, Kind::Text);
    ASSERT_TRUE(younger_text.grow(250));
    EXPECT_FALSE(text.grow(301)) << "a text account has a limit of its own";
    ASSERT_TRUE(text.grow(300)) << "the oldest text account never waits";
    ASSERT_TRUE(attachment.grow(400)) << "nor does the oldest attachment account";
    EXPECT_EQ(gate.held(), 950U);

    // A younger account of either kind waits for what the others share.
    std::atomic<bool> granted = false;
    // gate.open opens an attachment account younger than attachment, drawing on the same 300 as
    // younger_text; after the shrink 200 + 100 fits it exactly.
    std::thread younger([&] {
        MemoryGate::Account account = gate.open();
        granted = account.grow(100);
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(granted.load()) << "250 + 100 pass the 300 the others share";
    younger_text.shrink(50);
    const auto alarm =
        end_test_unless_done_within(kWaitLimit, "the younger account was never given its 100");
    younger.join();
    EXPECT_TRUE(granted.load());
    EXPECT_LE(gate.held(), gate.budget());
}

#ifndef NDEBUG
TEST(MemoryGate, ItsRulesAreCheckedAsBrokenInvariants) {
    const MemoryGate gate(1000, 400, 200);
    // EXPECT_EXIT runs each block in a child process; each broken rule must end it with code 101
    // and the quoted message.
    EXPECT_EXIT(
        {
            MemoryGate::Account first = gate.open();
            MemoryGate::Account second = gate.open();
        },
        testing::ExitedWithCode(101), "second memory account of one kind");
    EXPECT_EXIT(
        {
            MemoryGate::Account text(gate, Kind::Text);
            MemoryGate::Account more(gate, Kind::Text);
        },
        testing::ExitedWithCode(101), "second memory account of one kind");
    EXPECT_EXIT(
        {
            MemoryGate::Account account = gate.open();
            MemoryGate::check_may_wait("an OCR engine");
        },
        testing::ExitedWithCode(101), "waited for an OCR engine while it held an attachment");
    EXPECT_EXIT(
        {
            MemoryGate::Account text(gate, Kind::Text);
            MemoryGate::Account account = gate.open();
            (void)text.grow(1);
        },
        testing::ExitedWithCode(101), "text account grew while its thread held an attachment");

    // One of each kind, and a text account that grows between attachments, keep the rules.
    MemoryGate::Account text(gate, Kind::Text);
    MemoryGate::check_may_wait("an OCR engine");
    for (int attachment = 0; attachment < 2; ++attachment) {
        {
            MemoryGate::Account account = gate.open();
            ASSERT_TRUE(account.grow(300));
        }
        ASSERT_TRUE(text.grow(50));
    }
    EXPECT_EQ(gate.held(), 100U);
}
#endif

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
                // Targets reach kLimit + 49, so some rounds ask past the limit of 300 and see add
                // refuse, the only way the loop ends early.
                const uint64_t target = random() % (kLimit + 50);
                while (charge.bytes() < target) {
                    if (!charge.add(1 + random() % 40)) break;  // only past the limit
                    // Keeps the largest total seen; compare_exchange_weak reloads seen on failure,
                    // so the loop retries only while now is still larger.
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
    const auto alarm =
        end_test_unless_done_within(kWaitLimit, "the eight threads did not all finish growing");
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(finished.load(), 8);
    EXPECT_LE(most.load(), kBudget);
    EXPECT_EQ(gate.held(), 0U);
}

TEST(MemoryGate, EightThreadsReadingMessagesWithTextAndEnginesAllFinishWithinTheBudget) {
    // Each thread reads messages as the CV reader does: a text account open for the whole message;
    // per attachment, for some an engine of a pool smaller than the threads taken first, then an
    // attachment's account growing step by step; the text grows between attachments, when the
    // thread holds neither. A deadlock would hang here.
    constexpr uint64_t kBudget = 1000;
    constexpr uint64_t kLimit = 300;
    constexpr uint64_t kText = 200;
    const MemoryGate gate(kBudget, kLimit, kText);
    // Three engines for eight threads, so threads also wait on the semaphore, not only on the
    // gate.
    std::counting_semaphore<3> engines(3);
    std::atomic<uint64_t> most{0};
    auto note = [&] {
        uint64_t now = gate.held();
        uint64_t seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
    };
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    threads.reserve(8);
    for (unsigned t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(t);
            for (int message = 0; message < 60; ++message) {
                MemoryGate::Account text(gate, Kind::Text);
                MemoryCharge joined(&text);
                const unsigned attachments = 1 + random() % 4;
                for (unsigned a = 0; a < attachments; ++a) {
                    const bool picture = random() % 3 == 0;
                    if (picture) {
                        // Checked while the thread holds its text account but no attachment
                        // account; waiting for an engine with an attachment account open is a
                        // broken rule.
                        MemoryGate::check_may_wait("an OCR engine");
                        engines.acquire();
                    }
                    {
                        // Opened only once the engine is held and closed before it is released, so
                        // no thread waits for an engine while holding attachment memory.
                        MemoryGate::Account account = gate.open();
                        MemoryCharge charge(&account);
                        const uint64_t target = random() % (kLimit + 50);
                        while (charge.bytes() < target) {
                            if (!charge.add(1 + random() % 40)) break;  // only past the limit
                            note();
                        }
                        EXPECT_LE(charge.bytes(), kLimit);
                    }
                    if (picture) engines.release();
                    // The text grows only after the attachment account has closed; a refusal past
                    // kText ends this message's attachments.
                    if (!joined.add(random() % 60)) break;  // the text is full: only past its limit
                    note();
                }
                EXPECT_LE(joined.bytes(), kText);
            }
            ++finished;
        });
    }
    const auto alarm =
        end_test_unless_done_within(kWaitLimit, "the eight threads did not all finish reading");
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
        // 1000 + 9001 passes the account limit of 10000, so add refuses and kept keeps its 600.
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
        // Refused though 1000 + 8000 alone would fit under 10000: the 1000 + 3000 already held
        // still count while the new buffer is taken, 12000 in all, and the string keeps its 3000.
        EXPECT_FALSE(reserve_charged(buffer, 8'000, room));
        EXPECT_EQ(buffer.capacity(), 3'000U);
    }
    EXPECT_EQ(account.held(), 0U);
    EXPECT_EQ(gate.held(), 0U);
}

}  // namespace
}  // namespace tessivo::cv
