#include "cli/handlers.hpp"

namespace tessivo::cli {
namespace {

CommandResult not_available() {
    return std::unexpected(CommandError{"This command is not available in this build yet.", 1});
}

}  // namespace

CommandResult cmd_mailboxes(const GlobalOptions&) {
    return not_available();
}
CommandResult cmd_search(const GlobalOptions&, const FilterArgs&) {
    return not_available();
}
CommandResult cmd_links(const GlobalOptions&, const FilterArgs&) {
    return not_available();
}
CommandResult cmd_index(const GlobalOptions&, const FilterArgs&, const std::string&) {
    return not_available();
}
CommandResult cmd_export(const GlobalOptions&, const FilterArgs&, const std::string&,
                         const std::optional<std::string>&, Layout, bool) {
    return not_available();
}
CommandResult cmd_accounts(const GlobalOptions&, const AccountsSubcommand&) {
    return not_available();
}

}  // namespace tessivo::cli
