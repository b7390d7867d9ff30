// accounts: saved browser-signed-in mailboxes are not part of this build.

#include "cli/handlers.hpp"

namespace tessivo::cli {

CommandResult cmd_accounts(const GlobalOptions&, const AccountsSubcommand&) {
    return std::unexpected(CommandError{"Saved mail accounts are not supported in this build.", 1});
}

}  // namespace tessivo::cli
