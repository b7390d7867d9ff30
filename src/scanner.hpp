#pragma once
// The scan that search, links, index and export share, over a message source: Thunderbird
// mbox files, or the folder of a saved IMAP account. The source reads its messages in its own
// order; the scan gives both the same date filter, matcher, duplicate suppression and limit,
// hands each new hit to the caller's step, and reports progress through a callback.
//
// Mailbox files are read by several worker threads at once, each parsing and matching whole
// slots, while the calling thread hands the hits on in file order: every step, progress report
// and failure comes on the calling thread, in the order a single thread would give them.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "criteria.hpp"
#include "error.hpp"
#include "keywords.hpp"
#include "mime/date.hpp"
#include "mime/message.hpp"
#include "search.hpp"
#include "sha256.hpp"

namespace tessivo {

enum class Step { GoOn, Stop };
// Takes over one new hit (its id already the message key) with the message it came from.
using HitStep = std::function<Step(SearchHit&& hit, const mime::Message& message)>;

// Progress, for the caller to show: a mailbox file about to be read (its slots counted, deleted
// ones included), an IMAP folder about to be read, and every 100th IMAP message before it is
// fetched.
struct MailboxOpened {
    std::string_view display;
    uint64_t slots = 0;
    std::string_view label;
    std::string_view file_name;
};
struct FolderOpened {
    uint64_t messages = 0;
    std::string_view mailbox;
};
struct FolderProgress {
    uint64_t checked = 0;
    uint64_t total = 0;
    uint64_t matches = 0;
};
using ScanProgress = std::variant<MailboxOpened, FolderOpened, FolderProgress>;
// None: no progress is reported at all (the mbox source then does not count slots).
using ProgressStep = std::function<void(const ScanProgress& progress)>;

// A set of message keys, each kept as its SHA-256 digest in one open table: a million keys take
// their 32 bytes and their share of empty slots, not a heap text and a node each. Two keys count
// as one only when their digests are equal, which the local key already trusts for whole
// messages.
class KeyDigests {
  public:
    using Digest = Sha256;
    static Digest digest(std::string_view key) { return sha256(key); }

    bool contains(const Digest& digest) const;
    void insert(const Digest& digest);
    size_t size() const { return size_; }

  private:
    size_t slot_of(const Digest& digest) const;
    void grow();

    std::vector<Digest> slots_;  // all zero: empty
    size_t size_ = 0;
    bool zero_ = false;  // the one digest that cannot have a slot
};

// What the sources share: the compiled filter and the hand-over of hits.
class ScanContext {
  public:
    // `workers`: the threads that read mailbox slots at once; 1 reads them on the calling
    // thread.
    ScanContext(const Criteria& criteria, const HitStep& on_hit, const ProgressStep& progress,
                size_t workers = 1);

    // Both ends whole local days, inclusive; with a range set, an undated message fails.
    bool date_passes(const std::optional<mime::LocalDateTime>& date) const;
    // Thread-safe, like date_passes: workers call it at once.
    std::optional<SearchHit> match(const mime::Message& message,
                                   const std::vector<mime::HeaderField>& headers,
                                   const std::optional<mime::LocalDateTime>& date,
                                   std::string_view mailbox, std::string_view account) const;
    // Whether one of the keys (KeyDigests::digest of each) was seen with an earlier hit of this
    // scan; the keys are then remembered.
    bool seen_before(std::span<const KeyDigests::Digest> keys);
    // Gives the hit to the step and counts it: Stop when the step says so or the limit is
    // reached.
    Step hand_over(SearchHit&& hit, const mime::Message& message);

    uint64_t matches() const { return matches_; }
    size_t workers() const { return workers_; }
    bool reports_progress() const { return static_cast<bool>(progress_); }
    void report(const ScanProgress& progress) const {
        if (progress_) progress_(progress);
    }

  private:
    CompiledSearch search_;
    const HitStep& on_hit_;
    const ProgressStep& progress_;
    KeyDigests seen_;
    uint64_t matches_ = 0;
    size_t workers_;
};

class MessageSource {
  public:
    virtual ~MessageSource() = default;
    // Offers every message to the context in the source's order, until a hand-over says Stop.
    virtual Result<Step> scan(ScanContext& context) = 0;
};

struct MailboxPath {
    std::string path;     // as given or found; opened as it is
    std::string display;  // normalised text, shown in progress, errors and hits
};

// Thunderbird files in list order, slots in file order: deleted slots skipped, the separator
// line's date when the Date header gives none, hits keyed "local:" and dropped when their key
// or Message-ID was seen before. A file that cannot be opened, or that changes while it is
// read, ends the scan with its message.
class MboxSource final : public MessageSource {
  public:
    explicit MboxSource(std::vector<MailboxPath> mailboxes) : mailboxes_(std::move(mailboxes)) {}
    Result<Step> scan(ScanContext& context) override;

  private:
    std::vector<MailboxPath> mailboxes_;
};

// More threads than this gain nothing on one mailbox: the calling thread's share of the work
// (finding separators, handing hits on) becomes the limit.
inline constexpr size_t kMaxScanWorkers = 32;
// One worker per CPU this process may use, up to kMaxScanWorkers.
size_t default_scan_workers();

// The whole scan of one command.
Result<void> scan_messages(MessageSource& source, const Criteria& criteria, const HitStep& on_hit,
                           const ProgressStep& progress, size_t workers = 1);

}  // namespace tessivo
