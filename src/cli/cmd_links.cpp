// links: list the Google Drive and Docs links of the matching messages, one row per link.

#include <fmt/format.h>

#include "cli/filter.hpp"
#include "cli/handlers.hpp"
#include "cli/output.hpp"
#include "cli/scan.hpp"

namespace tessivo::cli {

void link_rows_json(nlohmann::ordered_json& rows, SearchHit&& hit) {
    for (std::string& url : hit.drive_links) {
        nlohmann::ordered_json row = nlohmann::ordered_json::object();
        row["date"] = hit.date;
        row["sender_name"] = hit.sender_name;
        row["sender_email"] = hit.sender_email;
        row["applicant_name"] = hit.applicant_name;
        row["subject"] = hit.subject;
        row["url"] = std::move(url);
        row["message_id"] = hit.id;
        rows.push_back(std::move(row));
    }
}

CommandResult cmd_links(const GlobalOptions& global, const FilterArgs& filter) {
    auto criteria = resolve_filter(filter, "links");
    if (!criteria) return std::unexpected(criteria.error());
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    auto scanned = scan_messages(global, *criteria, [&](SearchHit&& hit, const mime::Message&) {
        link_rows_json(rows, std::move(hit));
        return Step::GoOn;
    });
    if (!scanned) return scanned;

    nlohmann::ordered_json result = nlohmann::ordered_json::object();
    result["criteria"] = criteria_json(*criteria);
    result["count"] = rows.size();
    result["links"] = std::move(rows);

    std::string text;
    if (!global.json) {
        for (const auto& link : result["links"]) {
            text += fmt::format("{}  {} {}\n", terminal_safe(json_text(link, "date")),
                                terminal_safe(column(json_text(link, "sender_name"), 28)),
                                terminal_safe(json_text(link, "url")));
        }
        text += fmt::format("{} Drive links\n", result["count"].dump());
    }
    return print_result(global.json, result, text);
}

}  // namespace tessivo::cli
