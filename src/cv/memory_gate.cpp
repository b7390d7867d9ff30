/*
 * Carries out the gate's bookkeeping: every Account passes its growth and shrinking to one shared
 * State guarded by a single mutex. Tickets only ever increase, so the first entry of each kind's
 * map is its oldest open account. That account grows at once, while every other waits on a
 * condition variable until its request fits in the room left beside the two oldest. Shrinking or
 * closing an account wakes all waiters to check again. MemoryCharge splits an account's holding
 * into parts with lifetimes of their own, and the charged string helpers move buffers to exact
 * capacities so that a charge covers the buffer's heap bytes.
 */
#include "cv/memory_gate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "error.hpp"
#include "platform/heap.hpp"

namespace tessivo::cv {

struct MemoryGate::State {
    State(uint64_t total, uint64_t each, uint64_t text)
        : budget(total), account_limit(each), text_limit(text) {}

    uint64_t limit(Kind kind) const { return kind == Kind::Text ? text_limit : account_limit; }
    std::map<uint64_t, uint64_t>& accounts(Kind kind) { return open[static_cast<size_t>(kind)]; }

    mutable std::mutex lock;
    std::condition_variable changed;  // bytes given back, or an account closed
    const uint64_t budget;
    const uint64_t account_limit;
    const uint64_t text_limit;
    // Bytes held by all open accounts of both kinds together, including each oldest.
    uint64_t held = 0;
    // Taken under the lock and only increased, so a lower ticket always means an earlier opening.
    uint64_t next_ticket = 0;
    // Per kind: ticket -> bytes held; the first is the oldest.
    std::array<std::map<uint64_t, uint64_t>, 2> open;
};

namespace {

// The accounts of a gate that the calling thread holds, one of each kind at most. Kept only
// where the rules are checked.
struct HeldOnThread {
    const MemoryGate::Account* attachment = nullptr;
    const MemoryGate::Account* text = nullptr;

    const MemoryGate::Account*& of(MemoryGate::Kind kind) {
        return kind == MemoryGate::Kind::Text ? text : attachment;
    }
};

#ifndef NDEBUG
constexpr bool kCheckRules = true;
#else
constexpr bool kCheckRules = false;
#endif

// Thread-local, so each thread checks only the accounts it holds itself.
HeldOnThread& held_on_thread() {
    thread_local HeldOnThread held;
    return held;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Account

MemoryGate::Account::Account(uint64_t limit) : limit_(limit) {}

// The limit is copied from the gate, so a refusal depends on this account's holding alone and not
// on other threads.
MemoryGate::Account::Account(const MemoryGate& gate, Kind kind)
    : gate_(&gate), kind_(kind), limit_(gate.state_->limit(kind)) {
    if constexpr (kCheckRules) {
        const Account*& held = held_on_thread().of(kind);
        if (held != nullptr) internal_fault("a thread opened a second memory account of one kind");
        held = this;
    }
    ticket_ = gate.open(kind);
}

// The whole holding is given back in one step, so charges still pointing here must not outlive the
// account.
MemoryGate::Account::~Account() {
    if (gate_ != nullptr) {
        gate_->close(kind_, ticket_, held_);
        if constexpr (kCheckRules) {
            const Account*& held = held_on_thread().of(kind_);
            if (held != this) internal_fault("a memory account closed on another thread");
            held = nullptr;
        }
    }
    if (most_ >= kGiveBackAfter) platform::give_back_free_memory();
}

bool MemoryGate::Account::grow(uint64_t bytes) {
    // Written as a difference because held_ never exceeds limit_, so it cannot wrap where held_ +
    // bytes might: limit 100, held 90, bytes 20 gives 20 > 10, refused with nothing taken.
    if (bytes > limit_ - held_) return false;
    if (gate_ != nullptr) {
        if constexpr (kCheckRules) {
            if (kind_ == Kind::Text && held_on_thread().attachment != nullptr)
                internal_fault("a text account grew while its thread held an attachment's account");
        }
        // May block, and held_ changes only once the gate has counted the bytes.
        gate_->grow(kind_, ticket_, bytes);
    }
    held_ += bytes;
    most_ = std::max(most_, held_);
    return true;
}

void MemoryGate::Account::shrink(uint64_t bytes) {
    // A request larger than the holding gives back only what is held.
    bytes = std::min(bytes, held_);
    if (bytes == 0) return;
    if (gate_ != nullptr) gate_->shrink(kind_, ticket_, bytes);
    held_ -= bytes;
}

// ---------------------------------------------------------------------------------------------
// MemoryGate

MemoryGate::MemoryGate(uint64_t budget, uint64_t account_limit, uint64_t text_limit) {
    // Clamped so that account_limit + text_limit never passes the budget and the shared room in
    // grow cannot wrap. With the defaults, 576, 384 and 64 MB leave 128 MB; a text limit of 300 MB
    // would be cut to 192 MB, leaving nothing shared.
    account_limit = std::min(account_limit, budget);
    text_limit = std::min(text_limit, budget - account_limit);
    state_ = std::make_unique<State>(budget, account_limit, text_limit);
}
MemoryGate::MemoryGate(MemoryGate&&) noexcept = default;
MemoryGate& MemoryGate::operator=(MemoryGate&&) noexcept = default;
MemoryGate::~MemoryGate() = default;

void MemoryGate::check_may_wait(std::string_view for_what) {
    if constexpr (kCheckRules) {
        if (held_on_thread().attachment != nullptr) {
            internal_fault(
                fmt::format("a thread waited for {} while it held an attachment's "
                            "memory account",
                            for_what));
        }
    }
}

uint64_t MemoryGate::open(Kind kind) const {
    const std::lock_guard<std::mutex> held(state_->lock);
    const uint64_t ticket = state_->next_ticket++;
    state_->accounts(kind).emplace(ticket, 0);
    return ticket;
}

void MemoryGate::grow(Kind kind, uint64_t ticket, uint64_t bytes) const {
    State& s = *state_;
    std::unique_lock<std::mutex> held(s.lock);
    std::map<uint64_t, uint64_t>& accounts = s.accounts(kind);
    const auto own = accounts.find(ticket);
    if (own == accounts.end()) internal_fault("a memory account grew after it closed");
    // Every account but the oldest of each kind stays within what those two cannot need.
    const uint64_t shared = s.budget - s.account_limit - s.text_limit;
    auto oldest_holds = [&](Kind k) {
        const std::map<uint64_t, uint64_t>& of_kind = s.accounts(k);
        return of_kind.empty() ? 0 : of_kind.begin()->second;
    };
    // The oldest of its kind passes at once. Any other account needs what all but the two oldest
    // hold, plus its request, to fit in shared. Holding 200 MB with the oldest at 150 MB and 10
    // MB, the others hold 40 MB, so a 100 MB request (140 > 128) waits.
    s.changed.wait(held, [&] {
        if (accounts.begin()->first == ticket) return true;
        return s.held - oldest_holds(Kind::Attachment) - oldest_holds(Kind::Text) + bytes <= shared;
    });
    own->second += bytes;
    s.held += bytes;
}

void MemoryGate::shrink(Kind kind, uint64_t ticket, uint64_t bytes) const {
    {
        const std::lock_guard<std::mutex> held(state_->lock);
        std::map<uint64_t, uint64_t>& accounts = state_->accounts(kind);
        if (const auto own = accounts.find(ticket); own != accounts.end()) own->second -= bytes;
        state_->held -= bytes;
    }
    // Notified after the lock is released, so woken threads do not wait for the mutex again.
    state_->changed.notify_all();
}

void MemoryGate::close(Kind kind, uint64_t ticket, uint64_t bytes) const {
    {
        const std::lock_guard<std::mutex> held(state_->lock);
        // Bytes still held are given back with the ticket, and the next ticket of the kind becomes
        // the oldest.
        state_->accounts(kind).erase(ticket);
        state_->held -= bytes;
    }
    // A new oldest may be among the waiting.
    state_->changed.notify_all();
}

uint64_t MemoryGate::budget() const {
    return state_->budget;
}

uint64_t MemoryGate::account_limit() const {
    return state_->account_limit;
}

uint64_t MemoryGate::text_limit() const {
    return state_->text_limit;
}

uint64_t MemoryGate::held() const {
    const std::lock_guard<std::mutex> held(state_->lock);
    return state_->held;
}

// ---------------------------------------------------------------------------------------------
// MemoryCharge

MemoryCharge::MemoryCharge(MemoryCharge&& other) noexcept
    : account_(other.account_), bytes_(std::exchange(other.bytes_, 0)) {}

// The charge's own bytes go back to its account before it takes over the other's.
MemoryCharge& MemoryCharge::operator=(MemoryCharge&& other) noexcept {
    if (this != &other) {
        release();
        account_ = other.account_;
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

void MemoryCharge::release() {
    if (account_ != nullptr) account_->shrink(bytes_);
    bytes_ = 0;
}

bool MemoryCharge::set(uint64_t bytes) {
    if (account_ == nullptr) {
        bytes_ = bytes;
        return true;
    }
    // Growing only asks for the difference, and shrinking never fails, so a smaller size always
    // succeeds.
    if (bytes > bytes_) {
        if (!account_->grow(bytes - bytes_)) return false;
    } else {
        account_->shrink(bytes_ - bytes);
    }
    bytes_ = bytes;
    return true;
}

void MemoryCharge::hand_to(MemoryCharge& other, uint64_t bytes) {
    // Only the bytes move between charges; the account's total stays the same, which holds only
    // when both charges share one account.
    if (other.account_ != account_) throw std::logic_error("memory charges of two accounts");
    bytes = std::min(bytes, bytes_);
    bytes_ -= bytes;
    other.bytes_ += bytes;
}

namespace {

// What a string holds on the heap: nothing while its text fits inside the string itself.
std::size_t heap_bytes(const std::string& buffer) {
    // The capacity of an empty string is what it holds without heap memory.
    static const std::size_t kInline = std::string().capacity();
    return buffer.capacity() > kInline ? buffer.capacity() : 0;
}

}  // namespace

namespace {

// Moves `buffer` to one of exactly `capacity` bytes (not the doubling a string would choose),
// both charged while the bytes move; false, with the buffer unchanged, when the account refuses.
bool move_charged(std::string& buffer, std::size_t capacity, MemoryCharge& charge) {
    // Measured before the swap: this is what the charge covers now.
    const std::size_t old = heap_bytes(buffer);
    // Old and new buffers are charged together while bytes are copied. A 1,000-byte buffer moved
    // to 4,000 briefly charges 5,000, then 4,000 once the old one is freed below.
    if (!charge.add(capacity)) return false;
    std::string moved;
    moved.reserve(capacity);  // from an empty string: exactly this
    moved.append(buffer);
    buffer.swap(moved);
    moved = std::string();
    (void)charge.set(charge.bytes() - std::min<uint64_t>(charge.bytes(), old));
    return true;
}

}  // namespace

bool reserve_charged(std::string& buffer, std::size_t size, MemoryCharge& charge) {
    // A buffer already large enough is left alone and charges nothing more.
    return size <= buffer.capacity() || move_charged(buffer, size, charge);
}

bool grow_charged(std::string& buffer, std::size_t needed, std::size_t most, MemoryCharge& charge) {
    if (needed <= buffer.capacity()) return true;
    // Doubling is capped at `most`. Capacity 1,000 with most 1,500 gives 1,500 rather than 2,000,
    // and a larger `needed` still wins through the max.
    const std::size_t doubled = buffer.capacity() > most / 2 ? most : 2 * buffer.capacity();
    return reserve_charged(buffer, std::max(needed, doubled), charge);
}

void fit_charged(std::string& buffer, MemoryCharge& charge) {
    const std::size_t size = buffer.size();
    // A 1 MiB text keeps up to 1.25 MiB plus 64 KiB of capacity, so a 2 MiB buffer is moved while
    // a 1.2 MiB one stays.
    if (heap_bytes(buffer) <= size + size / 4 + (std::size_t{64} << 10)) return;
    (void)move_charged(buffer, size, charge);
}

}  // namespace tessivo::cv
