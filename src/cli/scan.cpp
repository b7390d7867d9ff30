/*
 * Runs the scan shared by search, links, index and export over one of two sources. When --account
 * is non-empty it reads that saved account's IMAP folder; otherwise it reads mbox files from
 * --mailbox or the Thunderbird INBOX files found. run_mailbox_command fixes the order: filter,
 * prepare, source, check, scan, finish. Each scan failure becomes a command error with code 1,
 * except an account sign-in that must be renewed, which gets code 4. Progress lines go to standard
 * error unless --quiet is set.
 */
#include "cli/scan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "accounts/imap.hpp"
#include "accounts/oauth.hpp"
#include "cli/filter.hpp"
#include "cli/imap_link.hpp"
#include "cli/output.hpp"
#include "imap_folder.hpp"
#include "mbox.hpp"
#include "platform/env.hpp"
#include "pypath.hpp"
#include "pystr.hpp"

namespace tessivo::cli {
namespace {

// The progress lines on standard error, or none with --quiet.
ProgressStep progress_lines(const GlobalOptions& global) {
    if (global.quiet) return {};
    // Only the three kinds shown are written. Names come from files or servers, so they pass
    // through terminal_safe.
    return [](const ScanProgress& progress) {
        if (const auto* opened = std::get_if<MailboxOpened>(&progress)) {
            write_stderr(fmt::format(
                "Indexing {} \u2026\n{} messages in {}/{}\n", terminal_safe(opened->display),
                opened->slots, terminal_safe(opened->label), terminal_safe(opened->file_name)));
        } else if (const auto* folder = std::get_if<FolderOpened>(&progress)) {
            write_stderr(fmt::format("Reading {} messages from {} (newest first) \u2026\n",
                                     folder->messages, terminal_safe(folder->mailbox)));
        } else if (const auto* step = std::get_if<FolderProgress>(&progress)) {
            write_stderr(fmt::format("{}/{} messages checked, {} matches\n", step->checked,
                                     step->total, step->matches));
        }
    };
}

#if defined(TESSIVO_TEST_ENDPOINTS)
// A positive count from the environment variable `name`, at most `most`.
std::optional<size_t> test_count(const char* name, size_t most) {
    std::optional<std::string> given = platform::system_environment().variable(name);
    if (!given) return std::nullopt;
    size_t n = 0;
    const char* end = given->data() + given->size();
    if (auto [past, error] = std::from_chars(given->data(), end, n);
        error == std::errc() && past == end && n > 0) {
        // A larger value is clamped: 1000 with most 256 gives 256.
        return std::min(n, most);
    }
    return std::nullopt;
}
#endif

// One per usable CPU. A test build lets TESSIVO_TEST_SCAN_WORKERS set the number, so that the
// same command can be compared on one and on many threads.
size_t scan_workers() {
#if defined(TESSIVO_TEST_ENDPOINTS)
    if (std::optional<size_t> n = test_count("TESSIVO_TEST_SCAN_WORKERS", 256)) return *n;
#endif
    return default_scan_workers();
}

// A test build lets TESSIVO_TEST_IMAP_WINDOW set the messages in flight: 1 fetches one message
// after the other.
ImapFetchBounds imap_fetch_bounds() {
    ImapFetchBounds bounds;
#if defined(TESSIVO_TEST_ENDPOINTS)
    // The window can be narrowed but never exceed kImapMessagesInFlight.
    if (std::optional<size_t> n = test_count("TESSIVO_TEST_IMAP_WINDOW", kImapMessagesInFlight)) {
        bounds.messages = *n;
    }
#endif
    return bounds;
}

CommandResult run(MessageSource& source, const GlobalOptions& global, const Criteria& criteria,
                  const HitStep& on_hit, size_t workers = 1) {
    auto scanned =
        tessivo::scan_messages(source, criteria, on_hit, progress_lines(global), workers);
    if (!scanned) return std::unexpected(CommandError{std::move(scanned.error().message), 1});
    return {};
}

CommandResult scan_account(const GlobalOptions& global, const Criteria& criteria,
                           const HitStep& on_hit) {
    auto paths = accounts::data_paths();
    if (!paths) return std::unexpected(CommandError{paths.error().message, 1});
    auto access = accounts::refresh_access_token(*paths, global.account);
    if (!access) {
        // Only a sign-in that must be renewed gets code 4; any other account access failure is
        // code 1.
        const bool renew = access.error().kind == accounts::AccountAccessErrorKind::NeedsSignIn;
        return std::unexpected(
            CommandError{std::move(access.error().message), static_cast<uint8_t>(renew ? 4 : 1)});
    }
    const accounts::MailAccount& account = access->account;
    // Each name falls back on the other: with no username the label is the mailbox, and with no
    // label the mailbox is the label.
    std::string mailbox = account.username.empty() ? account.label : account.username;
    std::string label = account.label.empty() ? mailbox : account.label;
    auto session = accounts::imap_list_uids(account, access->access_token, imap_link());
    if (!session) return std::unexpected(CommandError{std::move(session.error().message), 1});
    // The source owns the session; dropping it at the end of this call sends LOGOUT.
    ImapFolderSource source(std::move(*session), std::move(mailbox), std::move(label),
                            imap_fetch_bounds());
    return run(source, global, criteria, on_hit, scan_workers());
}

}  // namespace

std::expected<std::vector<MailboxPath>, CommandError> resolve_mailboxes(
    const std::vector<std::string>& mailbox) {
    std::vector<MailboxPath> paths;
    auto display = [](std::string_view path) {
        // The shown form has invalid UTF-8 replaced and the path normalised in POSIX style; the
        // real path is kept as given for opening.
        return pypath::normalize_path(pystr::replace_invalid_utf8(path), pypath::PathStyle::Posix);
    };
    // Paths given with --mailbox are taken as they stand and are not checked here; discovery runs
    // only when none are given.
    if (!mailbox.empty()) {
        for (const std::string& path : mailbox) paths.push_back({path, display(path)});
        return paths;
    }
    for (std::string& path : mbox::find_thunderbird_inboxes()) {
        std::string shown = display(path);
        paths.push_back({std::move(path), std::move(shown)});
    }
    // Finding no INBOX file is an error only when the files were to be discovered.
    if (paths.empty()) {
        return std::unexpected(CommandError{"No Thunderbird INBOX found. Pass --mailbox PATH.", 1});
    }
    return paths;
}

CommandResult run_mailbox_command(const GlobalOptions& global, const FilterArgs& filter,
                                  const MailboxCommand& command) {
    // The filter is resolved first, so a usage error is reported before any account or file is
    // touched.
    auto criteria = resolve_filter(filter, command.name);
    if (!criteria) return std::unexpected(criteria.error());
    if (command.prepare) {
        if (auto prepared = command.prepare(*criteria); !prepared) return prepared;
    }
    CommandResult scanned;
    // A non-empty --account wins over --mailbox, and check never runs on this path.
    if (!global.account.empty()) {
        scanned = scan_account(global, *criteria, command.on_hit);
    } else {
        auto mailboxes = resolve_mailboxes(global.mailbox);
        if (!mailboxes) return std::unexpected(mailboxes.error());
        if (command.check) {
            if (auto checked = command.check(*mailboxes); !checked) return checked;
        }
        scanned = scan_mailboxes(*mailboxes, global, *criteria, command.on_hit);
    }
    if (!scanned) return scanned;
    // finish runs only after the scan succeeded, so a failed scan produces no output from it.
    return command.finish(*criteria);
}

CommandResult scan_mailboxes(const std::vector<MailboxPath>& mailboxes, const GlobalOptions& global,
                             const Criteria& criteria, const HitStep& on_hit) {
    MboxSource source(mailboxes);
    return run(source, global, criteria, on_hit, scan_workers());
}

}  // namespace tessivo::cli
