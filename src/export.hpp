#pragma once
// Filing one matching message into the export folder: its reference, its saved attachments and
// summary text, and the index row and JSON entry kept for the end of the command. Nothing is
// ever written outside the export folder and no existing file is replaced: folders and files
// are made by name in the open export folder, never through a link, and a file takes its name
// only once it is whole.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "indexcsv.hpp"
#include "mime/message.hpp"
#include "platform/fs.hpp"
#include "search.hpp"

namespace tessivo {

enum class ExportLayout {
    Folder,  // a subfolder per message, named by its base name; files "{ref}_{name}"
    Flat,    // every file directly in the export folder, named "{base}_{name}"
};

// What the export command lends to the filing step for every hit; the step only appends.
struct ExportRun {
    // One record per filed message, in filing order, read back with unpack_exported: its JSON
    // entry, index row and text line are all made from it at the end.
    PackedList exported;
    std::string prefix;        // of the references
    platform::Folder out_dir;  // where files are written
    std::string out_text;      // the export folder as shown
    ExportLayout layout = ExportLayout::Folder;
    bool no_body = false;              // no summary file
    std::optional<std::string> error;  // the first filing failure
};

struct ExportedMessage {
    std::string ref;
    std::string folder;                    // shown form of where the files went
    std::vector<std::string> saved_files;  // folder part and the name actually used, in order
};

// A filed message as the run keeps it.
struct ExportedEntry {
    SearchHit hit;
    ExportedMessage filed;
};
ExportedEntry unpack_exported(PackedReader& in);
// The entry of the JSON output: the hit's members, then "ref", "folder" and "saved_files".
nlohmann::ordered_json exported_json(ExportedEntry&& entry);

// The reference prefix: ASCII letters and digits of `prefix` (first 12, upper-cased), else the
// ASCII letters of the first keyword (first 4, upper-cased), else "APP".
std::string resolve_ref_prefix(const std::optional<std::string>& prefix,
                               const std::vector<std::string>& keywords);
// "{prefix}_{n}" with n at least three digits.
std::string export_ref(std::string_view prefix, size_t n);

// Writes the CSV index of the run to "index.csv" in the export folder, else to the first free
// "index_{n}.csv"; gives the name used.
Result<std::string> write_export_index(const ExportRun& run);

// Files the message under the next reference and keeps what was filed in run.exported. False
// after a failure, whose text is then in run.error; nothing is kept then.
bool export_hit(ExportRun& run, const SearchHit& hit, const mime::Message& message);

Result<ExportedMessage> export_message(const SearchHit& hit, const mime::Message& message,
                                       const platform::Folder& out_dir, std::string_view out_text,
                                       std::string_view ref, ExportLayout layout,
                                       bool write_summary);

// The name pieces, open for tests.
std::string export_base_name(std::string_view ref, std::string_view applicant_name);
std::string export_summary_text(const SearchHit& hit, const mime::Message& message,
                                std::string_view ref);
// head + tail within the 240 bytes that every file system takes as one name, cut on character
// boundaries: the tail down to what leaves the head its first 80 bytes (its extension kept),
// then the head.
std::string fit_name_component(std::string_view head, std::string_view tail);
Result<void> guard_export_name(std::string_view name);
std::string controls_to_spaces(std::string_view text);
// "_" for each character that paths or Windows reserve and each control character (DEL, C1 and
// the bidirectional controls included).
std::string replace_unsafe_chars(std::string_view text);

}  // namespace tessivo
