// search: list the matching messages.

#include <fmt/format.h>

#include "cli/filter.hpp"
#include "cli/handlers.hpp"
#include "cli/output.hpp"
#include "cli/scan.hpp"
#include "pystr.hpp"

namespace tessivo::cli {

CommandResult cmd_search(const GlobalOptions& global, const FilterArgs& filter) {
    auto criteria = resolve_filter(filter, "search");
    if (!criteria) return std::unexpected(criteria.error());
    nlohmann::ordered_json emails = nlohmann::ordered_json::array();
    auto scanned = scan_messages(global, *criteria, [&](SearchHit&& hit, const mime::Message&) {
        emails.push_back(hit_to_json(std::move(hit)));
        return Step::GoOn;
    });
    if (!scanned) return scanned;

    nlohmann::ordered_json result = nlohmann::ordered_json::object();
    result["criteria"] = criteria_json(*criteria);
    result["count"] = emails.size();
    result["emails"] = std::move(emails);

    std::string text;
    if (!global.json) {
        for (const auto& email : result["emails"]) {
            text +=
                fmt::format("{}  {} <{}>  {}\n", terminal_safe(json_text(email, "date")),
                            terminal_safe(column(json_text(email, "sender_name"), 28)),
                            terminal_safe(json_text(email, "sender_email")),
                            terminal_safe(pystr::prefix_chars(json_text(email, "subject"), 70)));
            text += fmt::format("    keywords={} in={} attachments={} drive_links={}\n",
                                terminal_safe(join_json_strings(email, "matched_keywords")),
                                join_json_strings(email, "matched_in"),
                                json_array_size(email, "attachments"),
                                json_array_size(email, "drive_links"));
        }
        text += fmt::format("{} matching emails\n", result["count"].dump());
    }
    return print_result(global.json, result, text);
}

}  // namespace tessivo::cli
