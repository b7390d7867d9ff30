// index: write a CSV index of the matching messages.

#include <fmt/format.h>

#include "cli/filter.hpp"
#include "cli/handlers.hpp"
#include "cli/output.hpp"
#include "cli/scan.hpp"
#include "indexcsv.hpp"
#include "platform/fileops.hpp"
#include "pypath.hpp"
#include "pystr.hpp"

namespace tessivo::cli {
namespace {

// Replacing the CSV must never replace a mailbox that this command reads.
std::optional<CommandError> refuse_mailbox_as_output(const GlobalOptions& global,
                                                     const std::string& out) {
    auto target = platform::file_identity(out);
    if (!target || !global.account.empty()) return std::nullopt;
    auto mailboxes = resolve_mailboxes(global.mailbox);
    if (!mailboxes) return std::nullopt;  // the scan reports it
    for (const MailboxPath& mailbox : *mailboxes) {
        if (platform::file_identity(mailbox.path) == target) {
            return CommandError{
                fmt::format("Refusing to write the index over the mailbox {}.", mailbox.display),
                1};
        }
    }
    return std::nullopt;
}

}  // namespace

CommandResult cmd_index(const GlobalOptions& global, const FilterArgs& filter,
                        const std::string& out) {
    auto criteria = resolve_filter(filter, "index");
    if (!criteria) return std::unexpected(criteria.error());
    const std::string path = pypath::expand_home(out, pypath::PathStyle::Posix);
    if (auto refused = refuse_mailbox_as_output(global, path)) return std::unexpected(*refused);

    std::vector<IndexRow> rows;
    auto scanned = scan_messages(global, *criteria, [&](SearchHit&& hit, const mime::Message&) {
        rows.push_back(build_index_row(hit, "", "", {}));
        return Step::GoOn;
    });
    if (!scanned) return scanned;
    if (auto written = write_index_csv(rows, path); !written) {
        return std::unexpected(CommandError{written.error().message, 1});
    }

    nlohmann::ordered_json json_rows = nlohmann::ordered_json::array();
    for (const IndexRow& row : rows) json_rows.push_back(index_row_json(row));
    nlohmann::ordered_json result = nlohmann::ordered_json::object();
    result["csv"] =
        pypath::normalize_path(pystr::replace_invalid_utf8(path), pypath::PathStyle::Posix);
    result["count"] = rows.size();
    result["rows"] = std::move(json_rows);
    std::string text = global.json ? std::string()
                                   : fmt::format("Wrote {} rows to {}\n", result["count"].dump(),
                                                 terminal_safe(json_text(result, "csv")));
    print_result(global.json, result, text);
    return {};
}

}  // namespace tessivo::cli
