// index: write a CSV index of the matching messages.

#include <fmt/format.h>

#include "cli/filter.hpp"
#include "cli/handlers.hpp"
#include "cli/output.hpp"
#include "cli/scan.hpp"
#include "indexcsv.hpp"
#include "platform/dirwalk.hpp"
#include "pypath.hpp"
#include "pystr.hpp"

namespace tessivo::cli {
namespace {

// Replacing the CSV must never replace a mailbox that this command reads.
std::optional<CommandError> refuse_mailbox_as_output(const std::vector<MailboxPath>& mailboxes,
                                                     const std::string& out) {
    auto target = platform::path_status(out, true);
    if (!target) return std::nullopt;
    for (const MailboxPath& mailbox : mailboxes) {
        auto status = platform::path_status(mailbox.path, true);
        if (status && status->device == target->device && status->inode == target->inode) {
            return CommandError{fmt::format("Refusing to write the index over the mailbox {}.",
                                            excerpt(mailbox.display)),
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

    std::vector<IndexRow> rows;
    HitStep add_row = [&](SearchHit&& hit, const mime::Message&) {
        rows.push_back(build_index_row(hit, "", "", {}));
        return Step::GoOn;
    };
    CommandResult scanned;
    if (global.account.empty()) {
        auto mailboxes = resolve_mailboxes(global.mailbox);
        if (!mailboxes) return std::unexpected(mailboxes.error());
        if (auto refused = refuse_mailbox_as_output(*mailboxes, path)) {
            return std::unexpected(*refused);
        }
        scanned = scan_mailboxes(*mailboxes, global, *criteria, add_row);
    } else {
        scanned = scan_messages(global, *criteria, add_row);
    }
    if (!scanned) return scanned;
    if (auto written = write_index_csv(rows, path); !written) {
        return std::unexpected(CommandError{written.error().message, 1});
    }

    nlohmann::ordered_json result = nlohmann::ordered_json::object();
    result["csv"] =
        pypath::normalize_path(pystr::replace_invalid_utf8(path), pypath::PathStyle::Posix);
    result["count"] = rows.size();
    std::string text;
    if (global.json) {
        nlohmann::ordered_json json_rows = nlohmann::ordered_json::array();
        for (const IndexRow& row : rows) json_rows.push_back(index_row_json(row));
        result["rows"] = std::move(json_rows);
    } else {
        text = fmt::format("Wrote {} rows to {}\n", result["count"].dump(),
                           terminal_safe(json_text(result, "csv")));
    }
    return print_result(global.json, result, text);
}

}  // namespace tessivo::cli
