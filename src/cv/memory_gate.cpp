#include "cv/memory_gate.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "platform/heap.hpp"

namespace tessivo::cv {

struct MemoryGate::State {
    State(uint64_t total, uint64_t each) : budget(total), account_limit(each) {}

    mutable std::mutex lock;
    std::condition_variable changed;  // bytes given back, or an account closed
    const uint64_t budget;
    const uint64_t account_limit;
    uint64_t held = 0;
    uint64_t next_ticket = 0;
    std::map<uint64_t, uint64_t> open;  // ticket -> bytes held; the first is the oldest
};

// ---------------------------------------------------------------------------------------------
// Account

MemoryGate::Account::Account(uint64_t limit) : limit_(limit) {}

MemoryGate::Account::Account(Account&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)),
      ticket_(other.ticket_),
      limit_(other.limit_),
      held_(std::exchange(other.held_, 0)),
      most_(std::exchange(other.most_, 0)) {}

MemoryGate::Account& MemoryGate::Account::operator=(Account&& other) noexcept {
    if (this != &other) {
        close();
        gate_ = std::exchange(other.gate_, nullptr);
        ticket_ = other.ticket_;
        limit_ = other.limit_;
        held_ = std::exchange(other.held_, 0);
        most_ = std::exchange(other.most_, 0);
    }
    return *this;
}

MemoryGate::Account::~Account() {
    close();
}

void MemoryGate::Account::close() {
    if (gate_ != nullptr) gate_->close(ticket_, held_);
    gate_ = nullptr;
    held_ = 0;
    if (std::exchange(most_, 0) >= kGiveBackAfter) platform::give_back_free_memory();
}

bool MemoryGate::Account::grow(uint64_t bytes) {
    if (bytes > limit_ - held_) return false;
    if (gate_ != nullptr) gate_->grow(ticket_, bytes);
    held_ += bytes;
    most_ = std::max(most_, held_);
    return true;
}

void MemoryGate::Account::shrink(uint64_t bytes) {
    bytes = std::min(bytes, held_);
    if (bytes == 0) return;
    if (gate_ != nullptr) gate_->shrink(ticket_, bytes);
    held_ -= bytes;
}

// ---------------------------------------------------------------------------------------------
// MemoryGate

MemoryGate::MemoryGate(uint64_t budget, uint64_t account_limit)
    : state_(std::make_unique<State>(budget, std::min(account_limit, budget))) {}
MemoryGate::MemoryGate(MemoryGate&&) noexcept = default;
MemoryGate& MemoryGate::operator=(MemoryGate&&) noexcept = default;
MemoryGate::~MemoryGate() = default;

MemoryGate::Account MemoryGate::open() const {
    const std::lock_guard<std::mutex> held(state_->lock);
    const uint64_t ticket = state_->next_ticket++;
    state_->open.emplace(ticket, 0);
    return Account(this, ticket, state_->account_limit);
}

void MemoryGate::grow(uint64_t ticket, uint64_t bytes) const {
    State& s = *state_;
    std::unique_lock<std::mutex> held(s.lock);
    const auto own = s.open.find(ticket);
    if (own == s.open.end()) throw std::logic_error("memory account not open");
    // The accounts but the oldest stay within what the oldest cannot need.
    const uint64_t shared = s.budget - s.account_limit;
    s.changed.wait(held, [&] {
        const auto oldest = s.open.begin();
        if (oldest->first == ticket) return true;
        return s.held - oldest->second + bytes <= shared;
    });
    own->second += bytes;
    s.held += bytes;
}

void MemoryGate::shrink(uint64_t ticket, uint64_t bytes) const {
    {
        const std::lock_guard<std::mutex> held(state_->lock);
        if (const auto own = state_->open.find(ticket); own != state_->open.end()) {
            own->second -= bytes;
        }
        state_->held -= bytes;
    }
    state_->changed.notify_all();
}

void MemoryGate::close(uint64_t ticket, uint64_t bytes) const {
    {
        const std::lock_guard<std::mutex> held(state_->lock);
        state_->open.erase(ticket);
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

uint64_t MemoryGate::held() const {
    const std::lock_guard<std::mutex> held(state_->lock);
    return state_->held;
}

// ---------------------------------------------------------------------------------------------
// MemoryCharge

MemoryCharge::MemoryCharge(MemoryCharge&& other) noexcept
    : account_(other.account_), bytes_(std::exchange(other.bytes_, 0)) {}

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
    if (bytes > bytes_) {
        if (!account_->grow(bytes - bytes_)) return false;
    } else {
        account_->shrink(bytes_ - bytes);
    }
    bytes_ = bytes;
    return true;
}

void MemoryCharge::hand_to(MemoryCharge& other, uint64_t bytes) {
    if (other.account_ != account_) throw std::logic_error("memory charges of two accounts");
    bytes = std::min(bytes, bytes_);
    bytes_ -= bytes;
    other.bytes_ += bytes;
}

namespace {

// What a string holds on the heap: nothing while its text fits inside the string itself.
std::size_t heap_bytes(const std::string& buffer) {
    static const std::size_t kInline = std::string().capacity();
    return buffer.capacity() > kInline ? buffer.capacity() : 0;
}

}  // namespace

namespace {

// Moves `buffer` to one of exactly `capacity` bytes (not the doubling a string would choose),
// both charged while the bytes move; false, with the buffer unchanged, when the account refuses.
bool move_charged(std::string& buffer, std::size_t capacity, MemoryCharge& charge) {
    const std::size_t old = heap_bytes(buffer);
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
    return size <= buffer.capacity() || move_charged(buffer, size, charge);
}

void fit_charged(std::string& buffer, MemoryCharge& charge) {
    const std::size_t size = buffer.size();
    if (heap_bytes(buffer) <= size + size / 4 + (std::size_t{64} << 10)) return;
    (void)move_charged(buffer, size, charge);
}

}  // namespace tessivo::cv
