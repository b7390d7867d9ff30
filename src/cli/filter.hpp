#pragma once
// From the shared filter options to the command's Criteria, and the Criteria's JSON echo.

#include <nlohmann/json.hpp>
#include <string_view>

#include "cli/definition.hpp"
#include "cli/handlers.hpp"
#include "criteria.hpp"

namespace tessivo::cli {

// `subcommand` names the command in the usage lines of a failed check (code 2).
std::expected<Criteria, CommandError> resolve_filter(const FilterArgs& args,
                                                     std::string_view subcommand);

nlohmann::ordered_json criteria_json(const Criteria& criteria);

// Today's date in the local time zone.
std::chrono::year_month_day local_today();

}  // namespace tessivo::cli
