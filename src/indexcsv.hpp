#pragma once
// The CSV index: one row per matching message, written as one UTF-8 file with a byte-order mark
// and CRLF line ends.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "search.hpp"

namespace tessivo {

inline constexpr std::array<std::string_view, 13> kIndexColumns{
    "ref",         "sender_name", "sender_email",   "subject",          "date",
    "attachments", "drive_links", "applicant_name", "matched_keywords", "folder",
    "saved_files", "account",     "message_id"};

// The 13 values in column order.
struct IndexRow {
    std::array<std::string, 13> values;
};

IndexRow build_index_row(const SearchHit& hit, std::string_view ref, std::string_view folder,
                         const std::vector<std::string>& saved_files);

// The row as a JSON object keyed by the column names, in column order.
nlohmann::ordered_json index_row_json(const IndexRow& row);

// The whole file: byte-order mark, header line and one line per row.
std::string index_csv_text(const std::vector<IndexRow>& rows);

// Creates missing parent folders, then writes the file as a command's output file
// (platform::write_output_file: a regular file is replaced whole and keeps its permission bits,
// one the user may not write is refused, a link is followed, a pipe or device is written into).
Result<void> write_index_csv(const std::vector<IndexRow>& rows, const std::string& path);

}  // namespace tessivo
