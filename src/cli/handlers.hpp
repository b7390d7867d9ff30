#pragma once
// The subcommand handlers and the failure value they return to the program's entry.

#include <cstdint>
#include <expected>
#include <string>

#include "cli/definition.hpp"

namespace tessivo::cli {

// The root options as every handler receives them.
struct GlobalOptions {
    std::vector<std::string> mailbox;
    std::string account;
    bool json = false;
    bool quiet = false;
};

// A failed command: code 2 is a usage error whose message already holds the usage lines and is
// printed as it stands; every other code is printed after "Error: ".
struct CommandError {
    std::string message;
    uint8_t code = 1;
};

using CommandResult = std::expected<void, CommandError>;

CommandResult cmd_mailboxes(const GlobalOptions& global);
CommandResult cmd_search(const GlobalOptions& global, const FilterArgs& filter);
CommandResult cmd_links(const GlobalOptions& global, const FilterArgs& filter);
CommandResult cmd_index(const GlobalOptions& global, const FilterArgs& filter,
                        const std::string& out);
CommandResult cmd_export(const GlobalOptions& global, const FilterArgs& filter,
                         const std::string& out, const std::optional<std::string>& prefix,
                         Layout layout, bool no_body);
CommandResult cmd_accounts(const GlobalOptions& global, const AccountsSubcommand& action);

}  // namespace tessivo::cli
