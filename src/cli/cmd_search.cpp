// search: list the matching messages.

#include <fmt/format.h>

#include "cli/filter.hpp"
#include "cli/handlers.hpp"
#include "cli/output.hpp"
#include "cli/scan.hpp"
#include "pystr.hpp"

namespace tessivo::cli {
namespace {

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) {
        if (!out.empty()) out.push_back(',');
        out += item;
    }
    return out;
}

}  // namespace

CommandResult cmd_search(const GlobalOptions& global, const FilterArgs& filter) {
    std::vector<SearchHit> hits;
    MailboxCommand command{
        .name = "search",
        .on_hit =
            [&](SearchHit&& hit, const mime::Message&) {
                hits.push_back(std::move(hit));
                return Step::GoOn;
            },
        .finish = [&](const Criteria& criteria) -> CommandResult {
            if (global.json) {
                nlohmann::ordered_json result = nlohmann::ordered_json::object();
                result["criteria"] = criteria_json(criteria);
                result["count"] = hits.size();
                nlohmann::ordered_json emails = nlohmann::ordered_json::array();
                for (SearchHit& hit : hits) emails.push_back(hit_to_json(std::move(hit)));
                result["emails"] = std::move(emails);
                return print_result(true, result, {});
            }
            std::string text;
            for (const SearchHit& hit : hits) {
                text += fmt::format("{}  {} <{}>  {}\n", terminal_safe(hit.date),
                                    terminal_safe(column(hit.sender_name, 28)),
                                    terminal_safe(hit.sender_email),
                                    terminal_safe(pystr::prefix_chars(hit.subject, 70)));
                text +=
                    fmt::format("    keywords={} in={} attachments={} drive_links={}\n",
                                terminal_safe(joined(hit.matched_keywords)), joined(hit.matched_in),
                                hit.attachments.size(), hit.drive_links.size());
            }
            text += fmt::format("{} matching emails\n", hits.size());
            return print_result(false, {}, text);
        },
    };
    return run_mailbox_command(global, filter, command);
}

}  // namespace tessivo::cli
