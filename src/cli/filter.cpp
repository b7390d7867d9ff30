/*
 * Turns the shared filter options into the Criteria a scan uses, and echoes Criteria back as JSON.
 * resolve_filter checks the option combinations first and returns each failure as a usage error
 * with code 2, which run prints as it stands. Only after those checks pass are keywords and
 * excluded senders split and normalised. local_today supplies the reference day for --days, read
 * from the local clock when it is called.
 */
#include "cli/filter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "error.hpp"
#include "keywords.hpp"
#include "platform/localtime.hpp"
#include "pystr.hpp"

namespace tessivo::cli {
namespace {

// Builds the text that run prints without a prefix for code 2. For subcommand "links" the first
// line is "Usage: tessivo links [OPTIONS]" and the second points at "tessivo links --help".
CommandError usage_error(std::string_view subcommand, std::string_view message) {
    return CommandError{fmt::format("Usage: tessivo {} [OPTIONS]\nTry 'tessivo {} --help' for "
                                    "help.\n\nError: {}",
                                    subcommand, subcommand, message),
                        2};
}

// Pads to four, two and two digits, so echoed dates keep a fixed year-month-day form whatever
// their values.
std::string date_text(const std::chrono::year_month_day& date) {
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

}  // namespace

std::chrono::year_month_day local_today() {
    auto now = platform::local_time_at(static_cast<int64_t>(std::time(nullptr)));
    if (!now) internal_fault("the clock reads a time the C library cannot convert");
    return std::chrono::year_month_day{std::chrono::year(static_cast<int>(now->year)),
                                       std::chrono::month(static_cast<unsigned>(now->month)),
                                       std::chrono::day(static_cast<unsigned>(now->day))};
}

std::expected<Criteria, CommandError> resolve_filter(const FilterArgs& args,
                                                     std::string_view subcommand) {
    Criteria criteria;
    // The conflict is checked before the range of --days, so giving both options fails on the
    // conflict even when --days is negative.
    if (args.days && args.since) {
        return std::unexpected(usage_error(
            subcommand,
            "Use either --days or --since, not both: --days N already means --since <today "
            "minus N days>."));
    }
    if (args.days && *args.days < 0) {
        return std::unexpected(
            usage_error(subcommand, "--days must be zero or more (0 means today)."));
    }
    if (args.days) {
        // Beyond the calendar's range there is simply no lower bound. Compare day counts: a
        // date before the first representable year would wrap around into a plausible one.
        using namespace std::chrono;
        constexpr sys_days kFirstDay = sys_days(year::min() / January / 1);
        // Both guards leave since unset rather than failing. A count above 2147483647 never
        // reaches days(), and a count reaching past the first day of year::min() means there is no
        // lower bound. With --days 0 since is today; with --days 7 it is seven days before today.
        if (*args.days <= 2147483647 && sys_days(local_today()) - kFirstDay >= days(*args.days)) {
            criteria.since = year_month_day(sys_days(local_today()) - days(*args.days));
        }
    } else {
        criteria.since = args.since;
    }

    using F = SearchFields;
    // Subject and Body each select one field and Cv selects only CV text. Both selects subject and
    // body, and All selects all three.
    criteria.in_subject =
        args.fields == F::Subject || args.fields == F::Both || args.fields == F::All;
    criteria.in_body = args.fields == F::Body || args.fields == F::Both || args.fields == F::All;
    criteria.in_cv = args.fields == F::Cv || args.fields == F::All;
    if (criteria.in_cv && args.no_cv_text) {
        return std::unexpected(usage_error(
            subcommand, "--in cv/--in all needs CV reading, which --no-cv-text turns off."));
    }

    // Each --keyword value may hold several keywords: "java, ,sql" gives "java" and "sql", and the
    // blank piece is dropped. The length limit counts characters, not bytes.
    for (const std::string& value : args.keyword) {
        for (std::string_view piece : pystr::split_on(value, ',')) {
            piece = pystr::trim_whitespace(piece);
            if (piece.empty()) continue;
            if (const size_t chars = pystr::count_chars(piece); chars > kMaxKeywordChars) {
                return std::unexpected(usage_error(
                    subcommand, fmt::format("A keyword may have at most {} characters; one has {}.",
                                            kMaxKeywordChars, chars)));
            }
            criteria.keywords.emplace_back(piece);
        }
    }
    for (const std::string& value : args.exclude_sender) {
        for (std::string& key : split_sender_list(value)) {
            criteria.exclude_senders.push_back(std::move(key));
        }
    }
    // Sorting and then unique drops duplicates across all --exclude-sender values; the order they
    // were given in is not kept.
    std::sort(criteria.exclude_senders.begin(), criteria.exclude_senders.end());
    criteria.exclude_senders.erase(
        std::unique(criteria.exclude_senders.begin(), criteria.exclude_senders.end()),
        criteria.exclude_senders.end());

    criteria.limit = args.limit;
    criteria.until = args.until;
    criteria.match_all = args.match_ == MatchMode::All;
    criteria.cv_text = !args.no_cv_text;
    criteria.cv_ocr = !args.no_ocr;
    criteria.has_attachments = args.has_attachments;
    criteria.has_cv = args.has_cv;
    criteria.applicants_only = args.applicants_only;
    return criteria;
}

nlohmann::ordered_json criteria_json(const Criteria& criteria) {
    using Json = nlohmann::ordered_json;
    // ordered_json keeps members in insertion order, so fields lists subject, body and cv in that
    // order. An unset date is echoed as null.
    Json fields = Json::array();
    if (criteria.in_subject) fields.push_back("subject");
    if (criteria.in_body) fields.push_back("body");
    if (criteria.in_cv) fields.push_back("cv");
    Json object = Json::object();
    object["keywords"] = criteria.keywords;
    object["since"] = criteria.since ? Json(date_text(*criteria.since)) : Json(nullptr);
    object["until"] = criteria.until ? Json(date_text(*criteria.until)) : Json(nullptr);
    object["match"] = criteria.match_all ? "all" : "any";
    object["fields"] = std::move(fields);
    object["cv_text"] = criteria.cv_text;
    object["cv_ocr"] = criteria.cv_ocr;
    object["exclude_senders"] = criteria.exclude_senders;
    return object;
}

}  // namespace tessivo::cli
