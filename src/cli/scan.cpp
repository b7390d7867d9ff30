#include "cli/scan.hpp"

#include <fmt/format.h>

#include <unordered_set>

#include "cli/output.hpp"
#include "keywords.hpp"
#include "mbox.hpp"
#include "mime/date.hpp"
#include "pypath.hpp"
#include "pystr.hpp"

namespace tessivo::cli {
namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

// Both ends are whole local days and inclusive; with a range set, an undated message fails.
bool in_date_range(const std::optional<mime::LocalDateTime>& date, const Criteria& criteria) {
    if (!criteria.since && !criteria.until) return true;
    if (!date) return false;
    year_month_day day{std::chrono::year(date->year),
                       std::chrono::month(static_cast<unsigned>(date->month)),
                       std::chrono::day(static_cast<unsigned>(date->day))};
    if (criteria.since && day < *criteria.since) return false;
    if (criteria.until && sys_days(day) >= sys_days(*criteria.until) + days(1)) return false;
    return true;
}

class ThunderbirdScan {
  public:
    ThunderbirdScan(const GlobalOptions& global, const Criteria& criteria, const HitStep& on_hit)
        : global_(global), search_(compile_search(criteria)), on_hit_(on_hit) {}

    // Whether the scan may go on after this mailbox, or the failure that ends it.
    std::expected<Step, CommandError> scan(const MailboxPath& mailbox) {
        const std::string label = mbox::mailbox_account_label(mailbox.path);
        auto opened = mbox::mbox_map(mailbox.path, mailbox.display);
        if (!opened) return std::unexpected(CommandError{mbox::mbox_error_text(opened.error()), 1});
        const mbox::MboxFile& file = *opened;
        const std::string_view bytes = file.bytes();
        if (!global_.quiet) {
            // Only this line needs the number of slots before the first one is read; counting
            // them costs a pass over the file of its own.
            size_t slots = 0;
            for (mbox::SeparatorCursor counter(bytes); counter.next();) ++slots;
            write_stderr(fmt::format(
                "Indexing {} \u2026\n{} messages in {}/{}\n", terminal_safe(mailbox.display), slots,
                terminal_safe(label),
                terminal_safe(pystr::replace_invalid_utf8(pypath::file_name(mailbox.path)))));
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
            if (!in_date_range(date, search_.criteria)) continue;
            auto full = mbox::mbox_read_message(file, entry.start, entry.end);
            if (!full) continue;
            auto hit = match_message(search_, full->message, entry.message.headers, date,
                                     mailbox.display, label);
            if (!hit) continue;
            hit->id = mbox::message_fingerprint(file, entry.start, entry.end);
            if (auto intact = check(file); !intact) return std::unexpected(intact.error());
            std::string message_id = std::string(pystr::trim_whitespace(
                mime::header_value(entry.message.headers, "Message-ID").value_or("")));
            std::string mid_key = message_id.empty() ? std::string() : "mid:" + message_id;
            if (seen_.contains(hit->id) || (!mid_key.empty() && seen_.contains(mid_key))) continue;
            seen_.insert(hit->id);
            if (!mid_key.empty()) seen_.insert(std::move(mid_key));
            ++matches_;
            Step step = on_hit_(std::move(*hit), full->message);
            if (auto intact = check(file); !intact) return std::unexpected(intact.error());
            if (step == Step::Stop ||
                (search_.criteria.limit > 0 && matches_ >= search_.criteria.limit)) {
                return Step::Stop;
            }
        }
        if (auto intact = check(file); !intact) return std::unexpected(intact.error());
        return Step::GoOn;
    }

  private:
    // A file cut short under us may have shown zeros instead of the lost bytes, so nothing read
    // from it is kept unchecked: every hit is checked before it is handed on, and the mailbox
    // once more after its last slot, which ends the command even when no hit followed the cut.
    // Slots that give no hit need no check of their own (the check costs a system call).
    static std::expected<void, CommandError> check(const mbox::MboxFile& file) {
        if (auto intact = mbox::mbox_check(file); !intact) {
            return std::unexpected(CommandError{mbox::mbox_error_text(intact.error()), 1});
        }
        return {};
    }

    const GlobalOptions& global_;
    CompiledSearch search_;
    const HitStep& on_hit_;
    std::unordered_set<std::string> seen_;
    uint64_t matches_ = 0;
};

}  // namespace

std::expected<std::vector<MailboxPath>, CommandError> resolve_mailboxes(
    const std::vector<std::string>& mailbox) {
    std::vector<MailboxPath> paths;
    auto display = [](std::string_view path) {
        return pypath::normalize_path(pystr::replace_invalid_utf8(path), pypath::PathStyle::Posix);
    };
    if (!mailbox.empty()) {
        for (const std::string& path : mailbox) paths.push_back({path, display(path)});
        return paths;
    }
    for (std::string& path : mbox::find_thunderbird_inboxes()) {
        std::string shown = display(path);
        paths.push_back({std::move(path), std::move(shown)});
    }
    if (paths.empty()) {
        return std::unexpected(CommandError{"No Thunderbird INBOX found. Pass --mailbox PATH.", 1});
    }
    return paths;
}

CommandResult scan_messages(const GlobalOptions& global, const Criteria& criteria,
                            const HitStep& on_hit) {
    if (!global.account.empty()) {
        return std::unexpected(CommandError{
            "Saved mail accounts (--account) are not supported in this build; pass --mailbox "
            "PATH instead.",
            1});
    }
    auto mailboxes = resolve_mailboxes(global.mailbox);
    if (!mailboxes) return std::unexpected(mailboxes.error());
    return scan_mailboxes(*mailboxes, global, criteria, on_hit);
}

CommandResult scan_mailboxes(const std::vector<MailboxPath>& mailboxes, const GlobalOptions& global,
                             const Criteria& criteria, const HitStep& on_hit) {
    ThunderbirdScan scan(global, criteria, on_hit);
    for (const MailboxPath& mailbox : mailboxes) {
        auto step = scan.scan(mailbox);
        if (!step) return std::unexpected(step.error());
        if (*step == Step::Stop) break;
    }
    return {};
}

}  // namespace tessivo::cli
