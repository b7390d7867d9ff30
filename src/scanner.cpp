#include "scanner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <memory>

#include "mbox.hpp"
#include "platform/cpus.hpp"
#include "pypath.hpp"
#include "pystr.hpp"
#include "workpool.hpp"

namespace tessivo {
namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

// A file cut short under us may have shown zeros instead of the lost bytes, so nothing read
// from it is kept unchecked: every hit is checked before it is handed on, and the mailbox once
// more after its last slot, which ends the command even when no hit followed the cut. Slots
// that give no hit need no check of their own (the check costs a system call).
Result<void> check(const mbox::MboxFile& file) {
    if (auto intact = mbox::mbox_check(file); !intact) {
        return std::unexpected(Error{mbox::mbox_error_text(intact.error())});
    }
    return {};
}

// What a slot gives the scan when the matcher takes it: the hit (its id set), the message it
// came from, and the keys that make a later copy of it a duplicate.
struct SlotHit {
    SearchHit hit;
    mbox::SlotMessage full;
    std::vector<std::string> keys;
};

struct Slot {
    size_t index;
    mbox::Separator separator;
    uint64_t end;  // the next separator's start, or the end of the file
};

// The part of a slot's work that depends on no other slot, so that it can run on any thread.
std::optional<SlotHit> read_slot(const ScanContext& context, const mbox::MboxFile& file,
                                 const MailboxPath& mailbox, std::string_view label,
                                 const Slot& slot) {
    mbox::MboxEntry entry = mbox::mbox_entry(file, slot.index, slot.separator, slot.end);
    if (mbox::is_expunged(entry.message.headers)) return std::nullopt;
    auto date = mime::message_date(entry.message.headers, entry.separator_date);
    if (!context.date_passes(date)) return std::nullopt;
    auto full = mbox::mbox_read_message(file, entry.start, entry.end);
    if (!full) return std::nullopt;
    auto hit = context.match(full->message, entry.message.headers, date, mailbox.display, label);
    if (!hit) return std::nullopt;
    hit->id = mbox::message_fingerprint(file, entry.start, entry.end);
    std::vector<std::string> keys{hit->id};
    const std::string header = mime::header_value(entry.message.headers, "Message-ID").value_or("");
    const std::string_view message_id = pystr::trim_whitespace(header);
    if (!message_id.empty()) keys.push_back(fmt::format("mid:{}", message_id));
    return SlotHit{std::move(*hit), std::move(*full), std::move(keys)};
}

// The part that must follow file order: the checks, duplicate suppression and the hand-over.
Result<Step> take_hit(ScanContext& context, const mbox::MboxFile& file, SlotHit&& found) {
    if (auto intact = check(file); !intact) return std::unexpected(intact.error());
    if (context.seen_before(std::move(found.keys))) return Step::GoOn;
    const Step step = context.hand_over(std::move(found.hit), found.full.message);
    if (auto intact = check(file); !intact) return std::unexpected(intact.error());
    return step;
}

Result<Step> scan_slots_in_order(ScanContext& context, mbox::MboxFile& file,
                                 const MailboxPath& mailbox, std::string_view label) {
    mbox::SeparatorCursor separators(file.bytes());
    std::optional<mbox::Separator> following = separators.next();
    for (size_t i = 0; following; ++i) {
        // Finding the next separator reads this slot's bytes right before they are parsed.
        const mbox::Separator separator = *following;
        following = separators.next();
        const uint64_t end = following ? following->start : file.bytes().size();
        // Slots before this one are never read again.
        file.map.release_before(separator.start);
        std::optional<SlotHit> found =
            read_slot(context, file, mailbox, label, {i, separator, end});
        if (!found) continue;
        Result<Step> step = take_hit(context, file, std::move(*found));
        if (!step || *step == Step::Stop) return step;
    }
    return Step::GoOn;
}

// Consecutive slots read by one worker, and the hits they gave, in slot order.
struct Batch {
    std::vector<Slot> slots;
    std::vector<SlotHit> hits;
    OrderedWork::Ticket ticket = 0;
};

// A batch ends after this many bytes of mail or this many slots, whichever comes first: large
// enough that handing batches over costs nothing next to reading them, small enough that the
// workers share a mailbox of a few large messages evenly.
constexpr uint64_t kBatchBytes = 1u << 20;
constexpr size_t kBatchSlots = 256;
// Batches given out ahead of the one handed on, per worker: the reorder window, which bounds
// the mail in flight and the hits waiting whatever the mailbox's size.
constexpr size_t kBatchesPerWorker = 4;

Result<Step> scan_slots_in_parallel(ScanContext& context, mbox::MboxFile& file,
                                    const MailboxPath& mailbox, std::string_view label,
                                    size_t workers) {
    const std::string_view bytes = file.bytes();
    mbox::SeparatorCursor separators(bytes);
    std::optional<mbox::Separator> following = separators.next();
    size_t index = 0;
    auto next_batch = [&] {
        auto batch = std::make_unique<Batch>();
        const uint64_t first = following ? following->start : 0;
        while (following && batch->slots.size() < kBatchSlots) {
            const mbox::Separator separator = *following;
            following = separators.next();
            const uint64_t end = following ? following->start : bytes.size();
            batch->slots.push_back({index++, separator, end});
            if (end - first >= kBatchBytes) break;
        }
        return batch;
    };

    // Declared after the batches it works on, so that it is gone before they are.
    std::deque<std::unique_ptr<Batch>> in_flight;
    OrderedWork work(workers);
    const ScanContext& shared = context;
    while (true) {
        while (following && in_flight.size() < workers * kBatchesPerWorker) {
            std::unique_ptr<Batch> batch = next_batch();
            Batch* given = batch.get();
            given->ticket = work.submit([&shared, &file, &mailbox, label, &work, given] {
                for (const Slot& slot : given->slots) {
                    if (work.cancelled()) return;
                    std::optional<SlotHit> found = read_slot(shared, file, mailbox, label, slot);
                    if (found) given->hits.push_back(std::move(*found));
                }
            });
            in_flight.push_back(std::move(batch));
        }
        if (in_flight.empty()) return Step::GoOn;
        Batch& batch = *in_flight.front();
        // Slots before this batch are never read again; its own may still be.
        file.map.release_before(batch.slots.front().separator.start);
        work.collect(batch.ticket);
        for (SlotHit& found : batch.hits) {
            Result<Step> step = take_hit(context, file, std::move(found));
            if (!step || *step == Step::Stop) {
                work.cancel();
                return step;
            }
        }
        in_flight.pop_front();
    }
}

Result<Step> scan_mailbox(ScanContext& context, const MailboxPath& mailbox) {
    const std::string label = mbox::mailbox_account_label(mailbox.path);
    auto opened = mbox::mbox_map(mailbox.path, mailbox.display);
    if (!opened) return std::unexpected(Error{mbox::mbox_error_text(opened.error())});
    mbox::MboxFile& file = *opened;
    if (context.reports_progress()) {
        // Only the progress needs the number of slots before the first one is read; counting
        // them costs a pass over the file of its own.
        uint64_t slots = 0;
        for (mbox::SeparatorCursor counter(file.bytes()); counter.next();) ++slots;
        const std::string file_name = pystr::replace_invalid_utf8(pypath::file_name(mailbox.path));
        context.report(MailboxOpened{mailbox.display, slots, label, file_name});
    }
    Result<Step> step = context.workers() > 1 ? scan_slots_in_parallel(context, file, mailbox,
                                                                       label, context.workers())
                                              : scan_slots_in_order(context, file, mailbox, label);
    if (!step || *step == Step::Stop) return step;
    if (auto intact = check(file); !intact) return std::unexpected(intact.error());
    return Step::GoOn;
}

}  // namespace

ScanContext::ScanContext(const Criteria& criteria, const HitStep& on_hit,
                         const ProgressStep& progress, size_t workers)
    : search_(compile_search(criteria)),
      on_hit_(on_hit),
      progress_(progress),
      workers_(std::max<size_t>(workers, 1)) {}

bool ScanContext::date_passes(const std::optional<mime::LocalDateTime>& date) const {
    const Criteria& criteria = search_.criteria;
    if (!criteria.since && !criteria.until) return true;
    if (!date) return false;
    year_month_day day{std::chrono::year(date->year),
                       std::chrono::month(static_cast<unsigned>(date->month)),
                       std::chrono::day(static_cast<unsigned>(date->day))};
    if (criteria.since && day < *criteria.since) return false;
    if (criteria.until && sys_days(day) >= sys_days(*criteria.until) + days(1)) return false;
    return true;
}

std::optional<SearchHit> ScanContext::match(const mime::Message& message,
                                            const std::vector<mime::HeaderField>& headers,
                                            const std::optional<mime::LocalDateTime>& date,
                                            std::string_view mailbox,
                                            std::string_view account) const {
    return match_message(search_, message, headers, date, mailbox, account);
}

bool ScanContext::seen_before(std::vector<std::string> keys) {
    for (const std::string& key : keys) {
        if (seen_.contains(key)) return true;
    }
    for (std::string& key : keys) seen_.insert(std::move(key));
    return false;
}

Step ScanContext::hand_over(SearchHit&& hit, const mime::Message& message) {
    ++matches_;
    const Step step = on_hit_(std::move(hit), message);
    const uint64_t limit = search_.criteria.limit;
    return step == Step::Stop || (limit > 0 && matches_ >= limit) ? Step::Stop : Step::GoOn;
}

Result<Step> MboxSource::scan(ScanContext& context) {
    for (const MailboxPath& mailbox : mailboxes_) {
        // The file is released before the next one is opened.
        Result<Step> step = scan_mailbox(context, mailbox);
        if (!step || *step == Step::Stop) return step;
    }
    return Step::GoOn;
}

Result<Step> ImapFolderSource::scan(ScanContext& context) {
    const std::vector<uint64_t> uids = accounts::uids_newest_first(session_.uids);
    const auto total = static_cast<uint64_t>(uids.size());
    context.report(FolderOpened{total, mailbox_});
    uint64_t count = 0;
    for (const uint64_t uid : uids) {
        if (++count % 100 == 0) context.report(FolderProgress{count, total, context.matches()});
        std::string key = fmt::format("imap:{}:{}", session_.uidvalidity, uid);
        accounts::ImapResult<accounts::FetchedMessage> fetched =
            accounts::imap_fetch_message(session_, uid);
        if (!fetched) return std::unexpected(Error{std::move(fetched.error().message)});
        const mime::Message& message = fetched->message;
        const auto date = mime::message_date(message.headers, std::nullopt);
        if (!context.date_passes(date)) continue;
        auto hit = context.match(message, message.headers, date, mailbox_, account_);
        if (!hit) continue;
        hit->id = std::move(key);
        if (context.hand_over(std::move(*hit), message) == Step::Stop) return Step::Stop;
    }
    return Step::GoOn;
}

size_t default_scan_workers() {
    return std::min(platform::usable_cpus(), kMaxScanWorkers);
}

Result<void> scan_messages(MessageSource& source, const Criteria& criteria, const HitStep& on_hit,
                           const ProgressStep& progress, size_t workers) {
    ScanContext context(criteria, on_hit, progress, workers);
    Result<Step> scanned = source.scan(context);
    if (!scanned) return std::unexpected(scanned.error());
    return {};
}

}  // namespace tessivo
