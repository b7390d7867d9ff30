#include "scanner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <utility>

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
// came from, and the keys that make a later copy of it a duplicate (made on the worker, so that
// the thread that hands hits on in order only looks them up).
struct SlotHit {
    SearchHit hit;
    mbox::SlotMessage full;
    std::array<KeyDigests::Digest, 2> keys;  // the local key, then the Message-ID's if any
    size_t key_count = 1;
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
    const KeyDigests::Digest local = KeyDigests::digest(hit->id);
    SlotHit found{std::move(*hit), std::move(*full), {local}};
    const std::string header = mime::header_value(entry.message.headers, "Message-ID").value_or("");
    const std::string_view message_id = pystr::trim_whitespace(header);
    if (!message_id.empty()) {
        found.keys[found.key_count++] = KeyDigests::digest(fmt::format("mid:{}", message_id));
    }
    return found;
}

// The part that must follow file order: the checks, duplicate suppression and the hand-over.
Result<Step> take_hit(ScanContext& context, const mbox::MboxFile& file, SlotHit&& found) {
    if (auto intact = check(file); !intact) return std::unexpected(intact.error());
    if (context.seen_before(std::span(found.keys).first(found.key_count))) return Step::GoOn;
    const Step step = context.hand_over(std::move(found.hit), found.full.message);
    if (auto intact = check(file); !intact) return std::unexpected(intact.error());
    return step;
}

// The slots that start in [begin, end), with the separator that follows each (none after the
// last of the file): the last one's may lie far past `end`. Finding the following separator
// reads a slot's bytes right before they are parsed, while they are still in the cache.
template <typename Visit>
void for_each_slot_in(std::string_view bytes, mbox::SeparatorKind kind, uint64_t begin,
                      uint64_t end, const Visit& visit) {
    mbox::SeparatorCursor cursor(bytes, kind, begin);
    std::optional<mbox::Separator> separator = cursor.next_before(end);
    while (separator) {
        std::optional<mbox::Separator> following = cursor.next();
        if (!visit(*separator, following ? following->start : bytes.size())) return;
        if (!following || following->start >= end) return;
        separator = following;
    }
}

// Reads the slots that start in [begin, end) on the calling thread, handing each hit on at once.
// `release`: slots before the one being read are never read again, so their pages can go.
Result<Step> scan_range_in_order(ScanContext& context, mbox::MboxFile& file,
                                 mbox::SeparatorKind kind, const MailboxPath& mailbox,
                                 std::string_view label, uint64_t begin, uint64_t end,
                                 bool release) {
    Result<Step> result = Step::GoOn;
    size_t index = 0;
    for_each_slot_in(
        file.bytes(), kind, begin, end, [&](const mbox::Separator& separator, uint64_t slot_end) {
            if (release) file.map.release_before(separator.start);
            std::optional<SlotHit> found =
                read_slot(context, file, mailbox, label, {index++, separator, slot_end});
            if (!found) return true;
            result = take_hit(context, file, std::move(*found));
            return result && *result == Step::GoOn;
        });
    return result;
}

Result<Step> scan_slots_in_order(ScanContext& context, mbox::MboxFile& file,
                                 mbox::SeparatorKind kind, const MailboxPath& mailbox,
                                 std::string_view label) {
    return scan_range_in_order(context, file, kind, mailbox, label, 0, file.bytes().size(), true);
}

// A stretch of the file read by one worker: the slots that start in it, each read to its end
// wherever that lies, and the hits they gave, in slot order.
struct Region {
    uint64_t begin = 0;
    uint64_t end = 0;
    std::vector<SlotHit> hits;
    uint64_t slots = 0;
    OrderedWork::Ticket ticket = 0;
    // Where the worker stopped when the region held too many hits to keep waiting: the start of
    // the first slot not read. `end` when it read them all.
    uint64_t resume = end;
};

// Large enough that handing regions over costs nothing next to reading them, small enough that
// the workers share a mailbox of a few large messages evenly and that the regions in flight
// (kRegionsPerWorker per worker: the reorder window) hold little of the file, whatever the
// mailbox's size.
constexpr uint64_t kRegionBytes = 2u << 20;
constexpr size_t kRegionsPerWorker = 4;
// The hits of a region wait, each with its parsed message, until the regions before it are
// handed on: a region holds at most kMaxRegionHits of them, and is sized to hold about
// kRegionHits, so that a mailbox where every small message matches keeps a few thousand hits
// waiting rather than hundreds of thousands.
constexpr size_t kMaxRegionHits = 256;
constexpr uint64_t kRegionHits = 128;
constexpr uint64_t kMinRegionBytes = 16u << 10;

// The size of the next region, from the hits per byte of the last one handed on. The first
// regions are small until one tells; a region without hits makes the next one full size.
class RegionSizes {
  public:
    uint64_t next() const { return size_; }
    void learn(const Region& region) {
        const uint64_t hits = region.hits.size();
        const uint64_t read = std::max<uint64_t>(1, region.resume - region.begin);
        size_ = hits == 0 ? kRegionBytes
                          : std::clamp(read * kRegionHits / hits, kMinRegionBytes, kRegionBytes);
    }

  private:
    uint64_t size_ = kMinRegionBytes;
};

// Gives back the pages of the regions handed on: nothing reads them again, since their slots are
// done and later slots start after them. Every release makes the kernel stop each CPU that runs
// one of our threads (to forget the pages' addresses), so pages go in large steps: at 2 MiB a
// step, eight workers spent a third of the scan's time waiting on those stops.
class PagesBehind {
  public:
    void after(mbox::MboxFile& file, uint64_t end) {
        if (end - done_ < kStep && end < file.bytes().size()) return;
        file.map.release(done_, end);
        done_ = end;
    }

  private:
    static constexpr uint64_t kStep = 64u << 20;
    uint64_t done_ = 0;
};

// Runs `read` for every region of the file on the workers, and `take` for each on the calling
// thread in file order; a take that does not say GoOn ends the run, dropping the regions not
// yet read.
template <typename Read, typename Take, typename NextSize>
Result<Step> for_each_region(const mbox::MboxFile& file, size_t workers, const Read& read,
                             const Take& take, const NextSize& next_size) {
    const uint64_t size = file.bytes().size();
    std::deque<std::unique_ptr<Region>> in_flight;
    // Declared after the regions it works on, so that it is gone before they are.
    OrderedWork work(workers);
    uint64_t next = 0;
    while (true) {
        while (next < size && in_flight.size() < workers * kRegionsPerWorker) {
            auto region = std::make_unique<Region>();
            region->begin = next;
            region->end = region->resume = next = std::min(size, next + next_size());
            Region* given = region.get();
            given->ticket = work.submit([&read, &work, given] { read(*given, work); });
            in_flight.push_back(std::move(region));
        }
        if (in_flight.empty()) return Step::GoOn;
        Region& region = *in_flight.front();
        work.collect(region.ticket);
        Result<Step> step = take(region);
        if (!step || *step != Step::GoOn) {
            work.cancel();
            return step;
        }
        in_flight.pop_front();
    }
}

Result<Step> scan_slots_in_parallel(ScanContext& context, mbox::MboxFile& file,
                                    mbox::SeparatorKind kind, const MailboxPath& mailbox,
                                    std::string_view label) {
    const ScanContext& shared = context;
    PagesBehind released;
    RegionSizes sizes;
    const auto read = [&](Region& region, const OrderedWork& work) {
        for_each_slot_in(file.bytes(), kind, region.begin, region.end,
                         [&](const mbox::Separator& separator, uint64_t end) {
                             if (work.cancelled()) return false;
                             // Slots are numbered by nobody here: no region knows how many
                             // came before it, and the scan needs no number.
                             std::optional<SlotHit> found =
                                 read_slot(shared, file, mailbox, label, {0, separator, end});
                             if (!found) return true;
                             region.hits.push_back(std::move(*found));
                             if (region.hits.size() < kMaxRegionHits || end >= region.end) {
                                 return true;
                             }
                             region.resume = end;
                             return false;
                         });
    };
    const auto take = [&](Region& region) -> Result<Step> {
        for (SlotHit& found : region.hits) {
            Result<Step> step = take_hit(context, file, std::move(found));
            if (!step || *step == Step::Stop) return step;
        }
        if (region.resume < region.end) {
            // The rest of a region with too many hits is read here, each hit handed on at once.
            Result<Step> rest = scan_range_in_order(context, file, kind, mailbox, label,
                                                    region.resume, region.end, false);
            if (!rest || *rest == Step::Stop) return rest;
        }
        sizes.learn(region);
        released.after(file, region.end);
        return Step::GoOn;
    };
    return for_each_region(file, context.workers(), read, take, [&] { return sizes.next(); });
}

uint64_t count_slots(mbox::MboxFile& file, mbox::SeparatorKind kind, size_t workers) {
    const std::string_view bytes = file.bytes();
    const auto read = [&](Region& region) {
        mbox::SeparatorCursor counter(bytes, kind, region.begin);
        while (counter.next_before(region.end)) ++region.slots;
    };
    uint64_t slots = 0;
    // The scan reads the file again from the start; until then it needs no page of it.
    PagesBehind released;
    const auto take = [&](Region& region) -> Result<Step> {
        slots += region.slots;
        released.after(file, region.end);
        return Step::GoOn;
    };
    if (workers <= 1) {
        for (uint64_t begin = 0; begin < bytes.size(); begin += kRegionBytes) {
            const uint64_t end = std::min<uint64_t>(bytes.size(), begin + kRegionBytes);
            Region region{begin, end, {}};
            read(region);
            (void)take(region);
        }
    } else {
        (void)for_each_region(
            file, workers, [&](Region& region, const OrderedWork&) { read(region); }, take,
            [] { return kRegionBytes; });
    }
    return slots;
}

Result<Step> scan_mailbox(ScanContext& context, const MailboxPath& mailbox) {
    const std::string label = mbox::mailbox_account_label(mailbox.path);
    auto opened = mbox::mbox_map(mailbox.path, mailbox.display);
    if (!opened) return std::unexpected(Error{mbox::mbox_error_text(opened.error())});
    mbox::MboxFile& file = *opened;
    const mbox::SeparatorKind kind = mbox::separator_kind(file.bytes());
    if (context.reports_progress()) {
        // Only the progress needs the number of slots before the first one is read; counting
        // them costs a pass over the file of its own.
        const uint64_t slots = count_slots(file, kind, context.workers());
        const std::string file_name = pystr::replace_invalid_utf8(pypath::file_name(mailbox.path));
        context.report(MailboxOpened{mailbox.display, slots, label, file_name});
    }
    Result<Step> step = context.workers() > 1
                            ? scan_slots_in_parallel(context, file, kind, mailbox, label)
                            : scan_slots_in_order(context, file, kind, mailbox, label);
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

bool ScanContext::seen_before(std::span<const KeyDigests::Digest> keys) {
    for (const KeyDigests::Digest& key : keys) {
        if (seen_.contains(key)) return true;
    }
    for (const KeyDigests::Digest& key : keys) seen_.insert(key);
    return false;
}

size_t KeyDigests::slot_of(const Digest& digest) const {
    uint64_t start = 0;
    std::memcpy(&start, digest.data(), sizeof start);
    const size_t mask = slots_.size() - 1;
    for (size_t i = start & mask;; i = (i + 1) & mask) {
        if (slots_[i] == digest || slots_[i] == Digest{}) return i;
    }
}

bool KeyDigests::contains(const Digest& digest) const {
    if (digest == Digest{}) return zero_;
    return !slots_.empty() && slots_[slot_of(digest)] == digest;
}

void KeyDigests::insert(const Digest& digest) {
    if (digest == Digest{}) {
        size_ += zero_ ? 0 : 1;
        zero_ = true;
        return;
    }
    // At most three quarters full, so that a probe soon meets an empty slot.
    if (4 * (size_ + 1) > 3 * slots_.size()) grow();
    Digest& slot = slots_[slot_of(digest)];
    if (slot == digest) return;
    slot = digest;
    ++size_;
}

void KeyDigests::grow() {
    std::vector<Digest> old =
        std::exchange(slots_, std::vector<Digest>(std::max<size_t>(1024, 2 * slots_.size())));
    for (const Digest& digest : old) {
        if (digest != Digest{}) slots_[slot_of(digest)] = digest;
    }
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
