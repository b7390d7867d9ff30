#pragma once
// The decoded data of one command in flight, counted in bytes and shared by every thread that
// reads CVs: decoded pictures, a PDF's parsed objects and the output of its stream filters, and
// the CV text of every message being matched. Memory is held on accounts of the gate that grow
// as their data grows and shrink as it is freed, so that the memory of all attachments and
// messages read at once stays within one budget whatever the number of threads.
//
// Accounts are of two kinds. An attachment's account holds what reading one attachment holds;
// it is opened for that attachment and closed after it. A text account holds the CV text of one
// message, joined from its attachments, and the copies the matcher makes of it; it stays open
// from the first attachment to the end of the match, while the attachments' accounts come and
// go beside it.
//
// Accounts grow a little at a time, so two of them could each wait for the other to shrink. The
// oldest open account of each kind therefore never waits: all the others together keep within
// the budget less what one account of each kind may hold, which leaves the two oldest room to
// grow to their limits. An account may never hold more than its limit: past it a growth is
// refused at once, whoever else reads. That refusal depends on the attachment or the message
// alone, so what is read never depends on the number of threads or on what they read at the time.
//
// The oldest accounts finish because of three rules:
// - A thread holds at most one account of each kind.
// - While its attachment's account is open, a thread waits for nothing but the gate (it takes
//   an OCR engine first, then opens the account). The oldest attachment account never waits, so
//   it closes, and then the next oldest: every attachment account closes in time, whatever the
//   text accounts hold, and with it the engine its thread held.
// - A thread grows its text account only while it holds neither an attachment's account nor an
//   OCR engine. The oldest text account never waits on the gate, and its thread waits only for
//   engines and attachment accounts, which all come free in time: its message finishes, and the
//   next oldest text account takes its place. (Growing it while holding an attachment's account
//   would make that account wait for a text account, whose thread may wait for the engine that
//   a younger attachment account's thread holds.)
// Debug builds check the first rule, the second when an engine is taken, and the third against
// attachment accounts; a broken rule is an internal fault.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tessivo::cv {

class MemoryGate {
  public:
    enum class Kind : uint8_t { Attachment, Text };

    // Neither copied nor moved: charges point at their account for its whole life.
    class Account {
      public:
        // An account of no gate: it refuses to grow past `limit` and never waits. What it reads
        // is the same as what an account of a gate with that limit reads.
        explicit Account(uint64_t limit);
        // An open account of `gate`, the youngest of its kind.
        explicit Account(const MemoryGate& gate, Kind kind = Kind::Attachment);
        Account(const Account&) = delete;
        Account& operator=(const Account&) = delete;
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
        const MemoryGate* gate_ = nullptr;
        Kind kind_ = Kind::Attachment;
        uint64_t ticket_ = 0;
        uint64_t limit_ = 0;
        uint64_t held_ = 0;
        uint64_t most_ = 0;  // the most held at once
    };

    // `budget` for all accounts together; `account_limit` for each attachment's account and
    // `text_limit` for each text account, together at most the budget.
    MemoryGate(uint64_t budget, uint64_t account_limit, uint64_t text_limit = 0);
    MemoryGate(MemoryGate&&) noexcept;  // only while no account is open
    MemoryGate& operator=(MemoryGate&&) noexcept;
    ~MemoryGate();  // after every account has closed

    // Internally synchronised: a const gate (that of a shared search) opens accounts. An
    // attachment's account.
    Account open() const { return Account(*this); }

    uint64_t budget() const;
    uint64_t account_limit() const;
    uint64_t text_limit() const;
    uint64_t held() const;  // now, by every account together

    // Called by a thread before it waits for something other than the gate (an OCR engine):
    // checks, in debug builds, that it holds no attachment's account.
    static void check_may_wait(std::string_view for_what);

  private:
    struct State;
    uint64_t open(Kind kind) const;  // the new account's ticket
    void grow(Kind kind, uint64_t ticket, uint64_t bytes) const;
    void shrink(Kind kind, uint64_t ticket, uint64_t bytes) const;
    void close(Kind kind, uint64_t ticket, uint64_t held) const;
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

// Room for `needed` bytes in `buffer`, whose capacity `charge` covers, grown as a string grows
// (doubling), but never past `most` unless `needed` is larger, and charged before the bytes are
// there. False, with the buffer unchanged, when the account refuses.
[[nodiscard]] bool grow_charged(std::string& buffer, std::size_t needed, std::size_t most,
                                MemoryCharge& charge);

// Moves `buffer`, whose capacity `charge` covers, to one of exactly its size when its capacity
// wastes more than a quarter of it and 64 KiB: a buffer grown by doubling can hold twice what it
// must. Left as it is when the account refuses the copy.
void fit_charged(std::string& buffer, MemoryCharge& charge);

// What one attachment may hold at once: one of the largest pictures OCR reads with its decoder's
// working memory, or a PDF's parsed objects, fonts and decoded content. A picture has at most
// MAX_PICTURE_PIXELS (64 million) pixels of 32 bits, 256 MB; this limit is 96 million such
// pixels, which leaves a progressive JPEG of that size 128 MB for its coefficients and refuses an
// interlaced PNG (whose working copy is as large as the picture) from 48 megapixels. Real CVs
// need a few MB.
inline constexpr uint64_t kMemoryAccountLimit = 384'000'000;
// What one message's CV text may hold at once: its joined text and the copies the matcher makes
// of it (see MAX_CV_JOINED_BYTES).
inline constexpr uint64_t kTextAccountLimit = 64'000'000;
// What all attachments and messages being read may hold together: one attachment and one text
// at their limits beside the others, which share 128 MB. With the OCR engines' own memory a scan
// stays within 1 GiB whatever the number of threads.
inline constexpr uint64_t kMemoryBudget = 576'000'000;
// An attachment that held this much leaves that much memory free in its thread's heap, which
// is given back to the system when its account closes.
inline constexpr uint64_t kGiveBackAfter = 32'000'000;
// A decoded pixel stands for 4 bytes (32 bits), as pictures are held while being prepared.
inline constexpr uint64_t kBytesPerPixel = 4;

}  // namespace tessivo::cv
