/*
 * Defines the export handler: every call ignores its arguments and fails with code 1 and a fixed
 * message.
 */
#include "cli/handlers.hpp"

namespace tessivo::cli {

CommandResult cmd_export(const GlobalOptions&, const FilterArgs&, const std::string&,
                         const std::optional<std::string>&, Layout, bool) {
    return std::unexpected(CommandError{"export is not available in this build yet.", 1});
}

}  // namespace tessivo::cli
