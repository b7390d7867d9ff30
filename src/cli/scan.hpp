#pragma once
// The command line's side of the shared scan: which source (a saved account given by --account,
// else the --mailbox files or the Thunderbird INBOX files found), the progress lines, and the
// failures as command errors.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/definition.hpp"
#include "cli/handlers.hpp"
#include "criteria.hpp"
#include "scanner.hpp"

namespace tessivo::cli {

using tessivo::HitStep;
using tessivo::MailboxPath;
using tessivo::Step;

std::expected<std::vector<MailboxPath>, CommandError> resolve_mailboxes(
    const std::vector<std::string>& mailbox);

// The Thunderbird road over mailboxes already resolved by the caller.
CommandResult scan_mailboxes(const std::vector<MailboxPath>& mailboxes, const GlobalOptions& global,
                             const Criteria& criteria, const HitStep& on_hit);

// What search, links, index and export each add to the road they share: the filter resolved,
// `prepare` before any mailbox is read, `check` of the Thunderbird files about to be read,
// the scan with `on_hit`, and `finish` (the output) only after the scan succeeded. A non-empty
// --account reads that saved account's folder instead of any file (no `check`); a sign-in that
// must be renewed fails with code 4.
struct MailboxCommand {
    std::string_view name;  // named in usage errors
    std::function<CommandResult(const Criteria& criteria)> prepare = {};
    std::function<CommandResult(const std::vector<MailboxPath>& mailboxes)> check = {};
    HitStep on_hit;
    std::function<CommandResult(const Criteria& criteria)> finish;
};

CommandResult run_mailbox_command(const GlobalOptions& global, const FilterArgs& filter,
                                  const MailboxCommand& command);

}  // namespace tessivo::cli
