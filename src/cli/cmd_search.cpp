// search: list the matching messages.

#include <fmt/format.h>

#include "cli/filter.hpp"
#include "cli/handlers.hpp"
#include "cli/output.hpp"
#include "cli/scan.hpp"
#include "pystr.hpp"

namespace tessivo::cli {
namespace {

// Joins with a bare comma and no spaces; an empty list gives an empty string.
std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) {
        if (!out.empty()) out.push_back(',');
        out += item;
    }
    return out;
}

// The two text lines of a hit.
std::string hit_lines(const SearchHit& hit) {
    // The first line carries the date, the sender padded to 28 columns, the address and the
    // subject cut to 70 characters.
    std::string text = fmt::format(
        "{}  {} <{}>  {}\n", terminal_safe(hit.date), terminal_safe(column(hit.sender_name, 28)),
        terminal_safe(hit.sender_email), terminal_safe(pystr::prefix_chars(hit.subject, 70)));
    // The second line shows the matched keywords and fields, and only counts for attachments and
    // Drive links.
    text += fmt::format("    keywords={} in={} attachments={} drive_links={}\n",
                        terminal_safe(joined(hit.matched_keywords)), joined(hit.matched_in),
                        hit.attachments.size(), hit.drive_links.size());
    return text;
}

}  // namespace

CommandResult cmd_search(const GlobalOptions& global, const FilterArgs& filter) {
    // Each hit is kept packed until the output: with --json the hit itself, else its two lines.
    PackedList kept;
    MailboxCommand command{
        .name = "search",
        .on_hit =
            [&](SearchHit&& hit, const mime::Message&) {
                // The mode is chosen for each hit: JSON packs the whole hit so finish can rebuild
                // it, while text packs only its finished lines.
                if (global.json) {
                    kept.add([&](PackedWriter& out) { pack_hit(hit, out); });
                } else {
                    kept.add([&](PackedWriter& out) { out.text(hit_lines(hit)); });
                }
                return Step::GoOn;
            },
        .finish = [&](const Criteria& criteria) -> CommandResult {
            if (global.json) {
                nlohmann::ordered_json members = nlohmann::ordered_json::object();
                members["criteria"] = criteria_json(criteria);
                // Every hit is kept, so the number of packed entries is the match count.
                members["count"] = kept.size();
                JsonArrayPrinter printer(members, "emails");
                // The printer's answer is passed back to for_each, so a false from add ends the
                // walk.
                kept.for_each(
                    [&](PackedReader& in) { return printer.add(hit_to_json(unpack_hit(in))); });
                return printer.finish();
            }
            // Text is gathered in pieces and flushed once a piece is full; the total line is added
            // last, before the final flush.
            StdoutPieces out;
            kept.for_each([&](PackedReader& in) {
                out.pending() += in.view();
                return out.flush_if_full();
            });
            out.pending() += fmt::format("{} matching emails\n", kept.size());
            return out.finish();
        },
    };
    return run_mailbox_command(global, filter, command);
}

}  // namespace tessivo::cli
