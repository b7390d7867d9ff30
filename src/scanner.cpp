#include "scanner.hpp"

#include <fmt/format.h>

#include "mbox.hpp"
#include "pypath.hpp"
#include "pystr.hpp"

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

Result<Step> scan_mailbox(ScanContext& context, const MailboxPath& mailbox) {
    const std::string label = mbox::mailbox_account_label(mailbox.path);
    auto opened = mbox::mbox_map(mailbox.path, mailbox.display);
    if (!opened) return std::unexpected(Error{mbox::mbox_error_text(opened.error())});
    const mbox::MboxFile& file = *opened;
    const std::string_view bytes = file.bytes();
    if (context.reports_progress()) {
        // Only the progress needs the number of slots before the first one is read; counting
        // them costs a pass over the file of its own.
        uint64_t slots = 0;
        for (mbox::SeparatorCursor counter(bytes); counter.next();) ++slots;
        const std::string file_name = pystr::replace_invalid_utf8(pypath::file_name(mailbox.path));
        context.report(MailboxOpened{mailbox.display, slots, label, file_name});
    }
    mbox::SeparatorCursor separators(bytes);
    std::optional<mbox::Separator> following = separators.next();
    for (size_t i = 0; following; ++i) {
        // Finding the next separator reads this slot's bytes right before they are parsed.
        const mbox::Separator separator = *following;
        following = separators.next();
        const uint64_t end = following ? following->start : bytes.size();
        mbox::MboxEntry entry = mbox::mbox_entry(file, i, separator, end);
        // Slots before this one are never read again.
        opened->map.release_before(separator.start);
        if (mbox::is_expunged(entry.message.headers)) continue;
        auto date = mime::message_date(entry.message.headers, entry.separator_date);
        if (!context.date_passes(date)) continue;
        auto full = mbox::mbox_read_message(file, entry.start, entry.end);
        if (!full) continue;
        auto hit =
            context.match(full->message, entry.message.headers, date, mailbox.display, label);
        if (!hit) continue;
        hit->id = mbox::message_fingerprint(file, entry.start, entry.end);
        if (auto intact = check(file); !intact) return std::unexpected(intact.error());
        std::vector<std::string> keys{hit->id};
        const std::string header =
            mime::header_value(entry.message.headers, "Message-ID").value_or("");
        const std::string_view message_id = pystr::trim_whitespace(header);
        if (!message_id.empty()) keys.push_back(fmt::format("mid:{}", message_id));
        if (context.seen_before(std::move(keys))) continue;
        const Step step = context.hand_over(std::move(*hit), full->message);
        if (auto intact = check(file); !intact) return std::unexpected(intact.error());
        if (step == Step::Stop) return Step::Stop;
    }
    if (auto intact = check(file); !intact) return std::unexpected(intact.error());
    return Step::GoOn;
}

}  // namespace

ScanContext::ScanContext(const Criteria& criteria, const HitStep& on_hit,
                         const ProgressStep& progress)
    : search_(compile_search(criteria)), on_hit_(on_hit), progress_(progress) {}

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

Result<void> scan_messages(MessageSource& source, const Criteria& criteria, const HitStep& on_hit,
                           const ProgressStep& progress) {
    ScanContext context(criteria, on_hit, progress);
    Result<Step> scanned = source.scan(context);
    if (!scanned) return std::unexpected(scanned.error());
    return {};
}

}  // namespace tessivo
