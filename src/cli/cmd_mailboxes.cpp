// mailboxes: the Thunderbird INBOX files that the mailbox commands read by default.

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "cli/handlers.hpp"
#include "cli/output.hpp"
#include "mbox.hpp"
#include "platform/dirwalk.hpp"
#include "pypath.hpp"
#include "pystr.hpp"

namespace tessivo::cli {
namespace {

// Decimal megabytes rounded to one place (ties to even), as the number that text reads back as.
double size_in_mb(const std::string& path) {
    // A file whose status cannot be read counts as 0 bytes, so it shows as 0.0 MB instead of
    // failing the listing.
    const auto status = platform::path_status(path, true);
    const double bytes = status ? static_cast<double>(status->size) : 0.0;
    // The value is rounded by formatting it and then read back from that text, so JSON carries
    // exactly what text shows: 1,234,567 bytes become "1.2" and then 1.2.
    std::string rounded = fmt::format("{:.1f}", bytes / 1'000'000.0);
    double value = 0;
    std::from_chars(rounded.data(), rounded.data() + rounded.size(), value);
    return value;
}

std::string size_text(double mb) {
    // Whole values keep one decimal, so 3 prints as "3.0" and not "3"; values that are not whole,
    // or are huge, use the shortest form, as 2.5 does.
    if (mb == std::floor(mb) && std::fabs(mb) < 1e16) return fmt::format("{:.1f}", mb);
    return fmt::format("{}", mb);
}

}  // namespace

CommandResult cmd_mailboxes(const GlobalOptions& global) {
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    // Each entry is built as JSON first, and the text lines are then read from those entries, so
    // both outputs show the same values.
    for (const std::string& path : mbox::find_thunderbird_inboxes()) {
        nlohmann::ordered_json entry = nlohmann::ordered_json::object();
        entry["account"] = mbox::mailbox_account_label(path);
        entry["path"] =
            pypath::normalize_path(pystr::replace_invalid_utf8(path), pypath::PathStyle::Posix);
        entry["size_mb"] = size_in_mb(path);
        entry["locked"] = mbox::mailbox_locked(path);
        entries.push_back(std::move(entry));
    }
    std::string text;
    if (!global.json) {
        for (const auto& entry : entries) {
            text += fmt::format("{} {:>9} MB  {}{}\n",
                                terminal_safe(pystr::pad_right(json_text(entry, "account"), 28)),
                                size_text(entry["size_mb"].get<double>()),
                                entry["locked"].get<bool>() ? "LOCKED " : "",
                                terminal_safe(json_text(entry, "path")));
        }
    }
    nlohmann::ordered_json result = nlohmann::ordered_json::object();
    result["mailboxes"] = std::move(entries);
    return print_result(global.json, result, text);
}

}  // namespace tessivo::cli
