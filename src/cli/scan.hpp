#pragma once
// The scan that search, links, index and export share: which mailboxes, which messages, and
// what happens to each new hit.

#include <functional>
#include <string>
#include <vector>

#include "cli/handlers.hpp"
#include "criteria.hpp"
#include "mime/message.hpp"
#include "search.hpp"

namespace tessivo::cli {

struct MailboxPath {
    std::string path;     // as given or found; opened as it is
    std::string display;  // normalised text, shown in progress lines, errors and hits
};

std::expected<std::vector<MailboxPath>, CommandError> resolve_mailboxes(
    const std::vector<std::string>& mailbox);

enum class Step { GoOn, Stop };
// Takes over one new hit (its id already the message key) with the message it came from.
using HitStep = std::function<Step(SearchHit&& hit, const mime::Message& message)>;

CommandResult scan_messages(const GlobalOptions& global, const Criteria& criteria,
                            const HitStep& on_hit);

// The Thunderbird road over mailboxes already resolved by the caller.
CommandResult scan_mailboxes(const std::vector<MailboxPath>& mailboxes, const GlobalOptions& global,
                             const Criteria& criteria, const HitStep& on_hit);

}  // namespace tessivo::cli
