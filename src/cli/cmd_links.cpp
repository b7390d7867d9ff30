// links: list the Google Drive and Docs links of the matching messages, one row per link.

#include <fmt/format.h>

#include "cli/filter.hpp"
#include "cli/handlers.hpp"
#include "cli/output.hpp"
#include "cli/scan.hpp"

namespace tessivo::cli {
namespace {

// What a link row repeats of its hit, packed once per hit, followed by the hit's links.
void pack_link_rows(const SearchHit& hit, PackedWriter& out) {
    for (const std::string* text : {&hit.date, &hit.sender_name, &hit.sender_email,
                                    &hit.applicant_name, &hit.subject, &hit.id}) {
        out.text(*text);
    }
    out.texts(hit.drive_links);
}

// The rows of one packed hit, one per link, given to `row` until it answers false.
template <typename Row>
bool for_each_link_row(PackedReader& in, const Row& row) {
    const std::string_view date = in.view();
    const std::string_view sender_name = in.view();
    const std::string_view sender_email = in.view();
    const std::string_view applicant_name = in.view();
    const std::string_view subject = in.view();
    const std::string_view message_id = in.view();
    for (uint64_t links = in.number(); links > 0; --links) {
        nlohmann::ordered_json json = nlohmann::ordered_json::object();
        json["date"] = date;
        json["sender_name"] = sender_name;
        json["sender_email"] = sender_email;
        json["applicant_name"] = applicant_name;
        json["subject"] = subject;
        json["url"] = in.view();
        json["message_id"] = message_id;
        if (!row(json)) return false;
    }
    return true;
}

// The text line of each link of a hit.
std::string link_lines(const SearchHit& hit) {
    std::string text;
    for (const std::string& url : hit.drive_links) {
        text += fmt::format("{}  {} {}\n", terminal_safe(hit.date),
                            terminal_safe(column(hit.sender_name, 28)), terminal_safe(url));
    }
    return text;
}

}  // namespace

CommandResult cmd_links(const GlobalOptions& global, const FilterArgs& filter) {
    // Each hit with links is kept packed until the output: with --json what its rows show, else
    // their lines.
    PackedList kept;
    size_t rows = 0;
    MailboxCommand command{
        .name = "links",
        .on_hit =
            [&](SearchHit&& hit, const mime::Message&) {
                if (hit.drive_links.empty()) return Step::GoOn;
                rows += hit.drive_links.size();
                if (global.json) {
                    kept.add([&](PackedWriter& out) { pack_link_rows(hit, out); });
                } else {
                    kept.add([&](PackedWriter& out) { out.text(link_lines(hit)); });
                }
                return Step::GoOn;
            },
        .finish = [&](const Criteria& criteria) -> CommandResult {
            if (global.json) {
                nlohmann::ordered_json members = nlohmann::ordered_json::object();
                members["criteria"] = criteria_json(criteria);
                members["count"] = rows;
                JsonArrayPrinter printer(members, "links");
                kept.for_each([&](PackedReader& in) {
                    return for_each_link_row(
                        in, [&](const nlohmann::ordered_json& row) { return printer.add(row); });
                });
                return printer.finish();
            }
            StdoutPieces out;
            kept.for_each([&](PackedReader& in) {
                out.pending() += in.view();
                return out.flush_if_full();
            });
            out.pending() += fmt::format("{} Drive links\n", rows);
            return out.finish();
        },
    };
    return run_mailbox_command(global, filter, command);
}

}  // namespace tessivo::cli
