// links: list the Google Drive and Docs links of the matching messages, one row per link.

#include <fmt/format.h>

#include "cli/filter.hpp"
#include "cli/handlers.hpp"
#include "cli/output.hpp"
#include "cli/scan.hpp"

namespace tessivo::cli {
namespace {

// One Drive link of a hit with the hit's texts it is shown with.
struct LinkRow {
    std::string date;
    std::string sender_name;
    std::string sender_email;
    std::string applicant_name;
    std::string subject;
    std::string url;
    std::string message_id;  // the hit's message key
};

void add_link_rows(std::vector<LinkRow>& rows, SearchHit&& hit) {
    for (std::string& url : hit.drive_links) {
        rows.push_back({hit.date, hit.sender_name, hit.sender_email, hit.applicant_name,
                        hit.subject, std::move(url), hit.id});
    }
}

nlohmann::ordered_json link_row_json(LinkRow&& row) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["date"] = std::move(row.date);
    json["sender_name"] = std::move(row.sender_name);
    json["sender_email"] = std::move(row.sender_email);
    json["applicant_name"] = std::move(row.applicant_name);
    json["subject"] = std::move(row.subject);
    json["url"] = std::move(row.url);
    json["message_id"] = std::move(row.message_id);
    return json;
}

}  // namespace

CommandResult cmd_links(const GlobalOptions& global, const FilterArgs& filter) {
    std::vector<LinkRow> rows;
    MailboxCommand command{
        .name = "links",
        .on_hit =
            [&](SearchHit&& hit, const mime::Message&) {
                add_link_rows(rows, std::move(hit));
                return Step::GoOn;
            },
        .finish = [&](const Criteria& criteria) -> CommandResult {
            if (global.json) {
                nlohmann::ordered_json result = nlohmann::ordered_json::object();
                result["criteria"] = criteria_json(criteria);
                result["count"] = rows.size();
                nlohmann::ordered_json links = nlohmann::ordered_json::array();
                for (LinkRow& row : rows) links.push_back(link_row_json(std::move(row)));
                result["links"] = std::move(links);
                return print_result(true, result, {});
            }
            std::string text;
            for (const LinkRow& row : rows) {
                text +=
                    fmt::format("{}  {} {}\n", terminal_safe(row.date),
                                terminal_safe(column(row.sender_name, 28)), terminal_safe(row.url));
            }
            text += fmt::format("{} Drive links\n", rows.size());
            return print_result(false, {}, text);
        },
    };
    return run_mailbox_command(global, filter, command);
}

}  // namespace tessivo::cli
