#pragma once
// The decoded data of one command in flight, counted in bytes and shared by every thread that
// reads CVs: decoded pictures, a PDF's parsed objects and the output of its stream filters. Each
// attachment being read has an account on the gate that grows as its data grows and shrinks as
// it is freed, so that the memory of all attachments read at once stays within one budget
// whatever the number of threads.
//
// Accounts grow a little at a time, so two of them could each wait for the other to shrink. The
// oldest open account therefore never waits: the others together keep within the budget less
// what one account may hold, which leaves the oldest room to grow to its limit. It finishes, and
// the next oldest takes its place. An account may never hold more than its limit: past it a
// growth is refused at once, whoever else reads. That refusal depends on the attachment alone,
// so what is read never depends on the number of threads or on what they read at the time.
//
// A thread may hold one account at a time, and must not wait for anything but the gate while
// its account is open (take an OCR engine first, then open the account): the oldest account
// would otherwise wait for a thread that waits for it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tessivo::cv {

class MemoryGate {
  public:
    class Account {
      public:
        // An account of no gate: it refuses to grow past `limit` and never waits. What it reads
        // is the same as what an account of a gate with that limit reads.
        explicit Account(uint64_t limit);
        Account(Account&& other) noexcept;
        Account& operator=(Account&& other) noexcept;
        // Gives everything back and closes the account; after an account that held at least
        // kGiveBackAfter, the free memory of the process goes back to the system.
        ~Account();

        // Waits until `bytes` more fit (see above); false at once, with nothing taken, when the
        // account would pass its limit.
        [[nodiscard]] bool grow(uint64_t bytes);
        void shrink(uint64_t bytes);  // at most what is held
        uint64_t held() const { return held_; }
        uint64_t limit() const { return limit_; }

      private:
        friend class MemoryGate;
        Account(const MemoryGate* gate, uint64_t ticket, uint64_t limit)
            : gate_(gate), ticket_(ticket), limit_(limit) {}
        void close();

        const MemoryGate* gate_ = nullptr;
        uint64_t ticket_ = 0;
        uint64_t limit_ = 0;
        uint64_t held_ = 0;
        uint64_t most_ = 0;  // the most held at once
    };

    // `budget` for all accounts together, `account_limit` (at most the budget) for each one.
    MemoryGate(uint64_t budget, uint64_t account_limit);
    MemoryGate(MemoryGate&&) noexcept;  // only while no account is open
    MemoryGate& operator=(MemoryGate&&) noexcept;
    ~MemoryGate();  // after every account has closed

    // Internally synchronised: a const gate (that of a shared search) opens accounts.
    Account open() const;

    uint64_t budget() const;
    uint64_t account_limit() const;
    uint64_t held() const;  // now, by every account together

  private:
    struct State;
    void grow(uint64_t ticket, uint64_t bytes) const;
    void shrink(uint64_t ticket, uint64_t bytes) const;
    void close(uint64_t ticket, uint64_t held) const;
    std::unique_ptr<State> state_;
};

// A part of an account's holding with a lifetime of its own: what one buffer or one stage holds.
// It is given back when the charge ends. A charge without an account charges nothing.
class MemoryCharge {
  public:
    MemoryCharge() = default;
    explicit MemoryCharge(MemoryGate::Account* account) : account_(account) {}
    MemoryCharge(MemoryCharge&& other) noexcept;
    MemoryCharge& operator=(MemoryCharge&& other) noexcept;
    ~MemoryCharge() { release(); }

    // Grows (waiting as the account does) or shrinks the charge to exactly `bytes`; false, with
    // the charge unchanged, when growing would pass the account's limit.
    [[nodiscard]] bool set(uint64_t bytes);
    [[nodiscard]] bool add(uint64_t bytes) { return set(bytes_ + bytes); }
    // Moves `bytes` of this charge (at most all of it) to `other`, of the same account, without
    // waiting: what one stage made is handed to the next that keeps it.
    void hand_to(MemoryCharge& other, uint64_t bytes);

    uint64_t bytes() const { return bytes_; }
    MemoryGate::Account* account() const { return account_; }

  private:
    void release();

    MemoryGate::Account* account_ = nullptr;
    uint64_t bytes_ = 0;
};

// Room for `size` bytes in `buffer`, whose capacity `charge` covers: the buffer moves to one of
// exactly that capacity (not the doubling a string would choose), both charged while the bytes
// move. False, with the buffer unchanged, when the account refuses.
[[nodiscard]] bool reserve_charged(std::string& buffer, std::size_t size, MemoryCharge& charge);

// Moves `buffer`, whose capacity `charge` covers, to one of exactly its size when its capacity
// wastes more than a quarter of it and 64 KiB: a buffer grown by doubling can hold twice what it
// must. Left as it is when the account refuses the copy.
void fit_charged(std::string& buffer, MemoryCharge& charge);

// What one attachment may hold at once: one of the largest pictures OCR reads (a decoded picture
// and its decoder's working memory, 96 megapixels of 32-bit pixels), or a PDF's parsed objects,
// fonts and decoded content. Real CVs need a few MB.
inline constexpr uint64_t kMemoryAccountLimit = 384'000'000;
// What all attachments being read may hold together: one at its limit beside the others. With the
// OCR engines' own memory a scan stays within 1 GiB whatever the number of threads.
inline constexpr uint64_t kMemoryBudget = 576'000'000;
// An attachment that held this much leaves that much memory free in its thread's heap, which
// is given back to the system when its account closes.
inline constexpr uint64_t kGiveBackAfter = 32'000'000;
// A decoded pixel stands for 4 bytes (32 bits), as pictures are held while being prepared.
inline constexpr uint64_t kBytesPerPixel = 4;

}  // namespace tessivo::cv
