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
    // A missing output file has no device or inode to share with a mailbox, so nothing can be
    // overwritten and the check passes.
    auto target = platform::path_status(out, true);
    if (!target) return std::nullopt;
    for (const MailboxPath& mailbox : mailboxes) {
        auto status = platform::path_status(mailbox.path, true);
        // Matching device and inode means both paths name one file, even when they are spelled
        // differently or reach it through a hard link; a mailbox whose status cannot be read is
        // skipped.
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
    // The home-expanded path is used both for the overwrite check and for the write, so the two
    // always look at the same file.
    const std::string path = pypath::expand_home(out, pypath::PathStyle::Posix);
    // Rows pile up across every hit through the by-reference captures of on_hit and then are
    // written and printed by finish.
    IndexRows rows;
    MailboxCommand command{
        .name = "index",
        .check = [&](const std::vector<MailboxPath>& mailboxes) -> CommandResult {
            // A refusal becomes the command's error; an empty result means this check has no
            // objection.
            if (auto refused = refuse_mailbox_as_output(mailboxes, path)) {
                return std::unexpected(*refused);
            }
            return {};
        },
        .on_hit =
            [&](SearchHit&& hit, const mime::Message&) {
                // Every hit becomes exactly one row, built from the hit alone; the message
                // argument is ignored.
                rows.add(build_index_row(hit, "", "", {}));
                return Step::GoOn;
            },
        .finish = [&](const Criteria&) -> CommandResult {
            // A failed write is returned as its own message, and nothing is printed.
            if (auto written = write_index_csv(rows, path); !written) {
                return std::unexpected(CommandError{written.error().message, 1});
            }
            // The path that gets shown has invalid UTF-8 replaced and is normalised, so it is
            // valid in JSON and in the text line.
            const std::string csv =
                pypath::normalize_path(pystr::replace_invalid_utf8(path), pypath::PathStyle::Posix);
            if (!global.json) {
                return print_result(
                    false, {},
                    fmt::format("Wrote {} rows to {}\n", rows.size(), terminal_safe(csv)));
            }
            // In JSON the csv path and the row count come first, followed by the rows array that
            // the printer fills one row at a time.
            nlohmann::ordered_json members = nlohmann::ordered_json::object();
            members["csv"] = csv;
            members["count"] = rows.size();
            JsonArrayPrinter printer(members, "rows");
            rows.for_each([&](IndexRow&& row) { printer.add(index_row_json(row)); });
            return printer.finish();
        },
    };
    return run_mailbox_command(global, filter, command);
}

}  // namespace tessivo::cli
