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

// Display form of a path: invalid UTF-8 is replaced and the result normalized in POSIX style; it
// is used only for printed and JSON text, never to reach files.
std::string shown_path(std::string_view path) {
    return pypath::normalize_path(pystr::replace_invalid_utf8(path), pypath::PathStyle::Posix);
}

}  // namespace

CommandResult cmd_export(const GlobalOptions& global, const FilterArgs& filter,
                         const std::string& out, const std::optional<std::string>& prefix,
                         Layout layout, bool no_body) {
    // Only this expanded path is created and opened; the raw `out` is not used again.
    const std::string out_dir = pypath::expand_home(out, pypath::PathStyle::Posix);
    // State shared by reference among the three callbacks: prepare fills it, each hit adds to
    // `exported` or sets `error`, and finish reads it, so it must outlive `command`.
    ExportRun run;
    MailboxCommand command{
        .name = "export",
        .prepare = [&](const Criteria& criteria) -> CommandResult {
            // The folder exists before any mailbox is read, so a bad --out costs no scan.
            if (auto made = platform::create_directories(out_dir); !made) {
                return std::unexpected(CommandError{made.error().message, 1});
            }
            // Everything is written relative to the folder opened here, whatever happens to
            // its path.
            auto folder = platform::Folder::open(out_dir);
            if (!folder) return std::unexpected(CommandError{os_error(folder.error()).message, 1});
            // The reference prefix may come from the search keywords when no --prefix is given, so
            // it is resolved only once the criteria are known.
            run.prefix = resolve_ref_prefix(prefix, criteria.keywords);
            run.out_dir = std::move(*folder);
            run.out_text = shown_path(out_dir);
            // Every layout other than Flat maps to the folder layout.
            run.layout = layout == Layout::Flat ? ExportLayout::Flat : ExportLayout::Folder;
            run.no_body = no_body;
            return {};
        },
        .on_hit =
            [&](SearchHit&& hit, const mime::Message& message) {
                // A hit that fails to export stops the scan; the cause is left in `run.error` for
                // finish.
                return export_hit(run, hit, message) ? Step::GoOn : Step::Stop;
            },
        .finish = [&](const Criteria& criteria) -> CommandResult {
            // A filing error fails the command before the index is written, so a partial export
            // gets no CSV.
            if (run.error) return std::unexpected(CommandError{*run.error, 1});
            auto index = write_export_index(run);
            if (!index) return std::unexpected(CommandError{index.error().message, 1});
            // The index path is the shown folder joined with the returned name by "/", then
            // normalized again.
            const std::string csv = shown_path(fmt::format("{}/{}", run.out_text, *index));
            if (global.json) {
                nlohmann::ordered_json members = nlohmann::ordered_json::object();
                members["criteria"] = criteria_json(criteria);
                members["out"] = run.out_text;
                members["csv"] = csv;
                members["count"] = run.exported.size();
                JsonArrayPrinter printer(members, "exported");
                run.exported.for_each([&](PackedReader& in) {
                    return printer.add(exported_json(unpack_exported(in)));
                });
                return printer.finish();
            }
            StdoutPieces text;
            run.exported.for_each([&](PackedReader& in) {
                const ExportedEntry entry = unpack_exported(in);
                // One line per exported message: its reference, the applicant name fitted to 30
                // columns, the saved file count and the subject cut to 60 characters; text is
                // flushed once the buffer is full.
                text.pending() +=
                    fmt::format("{}  {} {} files  {}\n", terminal_safe(entry.filed.ref),
                                terminal_safe(column(entry.hit.applicant_name, 30)),
                                entry.filed.saved_files.size(),
                                terminal_safe(pystr::prefix_chars(entry.hit.subject, 60)));
                return text.flush_if_full();
            });
            text.pending() +=
                fmt::format("Exported {} emails to {}\nIndex: {}\n", run.exported.size(),
                            terminal_safe(run.out_text), terminal_safe(csv));
            return text.finish();
        },
    };
    return run_mailbox_command(global, filter, command);
}

}  // namespace tessivo::cli
