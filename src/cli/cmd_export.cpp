// export: file every matching message into a folder, then write its CSV index there.

#include <fmt/format.h>

#include "cli/filter.hpp"
#include "cli/handlers.hpp"
#include "cli/output.hpp"
#include "cli/scan.hpp"
#include "export.hpp"
#include "platform/fileops.hpp"
#include "platform/fs.hpp"
#include "pypath.hpp"
#include "pystr.hpp"

namespace tessivo::cli {
namespace {

std::string shown_path(std::string_view path) {
    return pypath::normalize_path(pystr::replace_invalid_utf8(path), pypath::PathStyle::Posix);
}

CommandResult print_export_summary(bool json, const nlohmann::ordered_json& summary) {
    std::string text;
    if (!json) {
        for (const auto& entry : summary["exported"]) {
            text +=
                fmt::format("{}  {} {} files  {}\n", terminal_safe(json_text(entry, "ref")),
                            terminal_safe(column(json_text(entry, "applicant_name"), 30)),
                            json_array_size(entry, "saved_files"),
                            terminal_safe(pystr::prefix_chars(json_text(entry, "subject"), 60)));
        }
        text += fmt::format("Exported {} emails to {}\nIndex: {}\n", summary["count"].dump(),
                            terminal_safe(json_text(summary, "out")),
                            terminal_safe(json_text(summary, "csv")));
    }
    return print_result(json, summary, text);
}

}  // namespace

CommandResult cmd_export(const GlobalOptions& global, const FilterArgs& filter,
                         const std::string& out, const std::optional<std::string>& prefix,
                         Layout layout, bool no_body) {
    auto criteria = resolve_filter(filter, "export");
    if (!criteria) return std::unexpected(criteria.error());
    const std::string out_dir = pypath::expand_home(out, pypath::PathStyle::Posix);
    // The folder exists before any mailbox is read, so a bad --out costs no scan.
    if (auto made = platform::create_directories(out_dir); !made) {
        return std::unexpected(CommandError{made.error().message, 1});
    }

    // Everything is written relative to the folder opened here, whatever happens to its path.
    auto folder = platform::Folder::open(out_dir);
    if (!folder) return std::unexpected(CommandError{os_error(folder.error()).message, 1});

    ExportRun run;
    run.prefix = resolve_ref_prefix(prefix, criteria->keywords);
    run.out_dir = std::move(*folder);
    run.out_text = shown_path(out_dir);
    run.layout = layout == Layout::Flat ? ExportLayout::Flat : ExportLayout::Folder;
    run.no_body = no_body;
    auto scanned = scan_messages(global, *criteria, [&](SearchHit&& hit, const mime::Message& m) {
        return export_hit(run, hit, m) ? Step::GoOn : Step::Stop;
    });
    if (!scanned) return scanned;
    if (run.error) return std::unexpected(CommandError{*run.error, 1});

    auto index = write_export_index(run);
    if (!index) return std::unexpected(CommandError{index.error().message, 1});

    nlohmann::ordered_json summary = nlohmann::ordered_json::object();
    summary["criteria"] = criteria_json(*criteria);
    summary["out"] = run.out_text;
    summary["csv"] = shown_path(fmt::format("{}/{}", run.out_text, *index));
    summary["count"] = run.exported.size();
    summary["exported"] = std::move(run.exported);
    return print_export_summary(global.json, summary);
}

}  // namespace tessivo::cli
