#pragma once
// The CSV index: one row per matching message, written as one UTF-8 file with a byte-order mark
// and CRLF line ends.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "packed.hpp"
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

// Rows kept packed until the file is written.
class IndexRows {
  public:
    void add(const IndexRow& row);
    size_t size() const { return rows_.size(); }
    // Calls `visit(IndexRow&&)` for each row, in the order they were added.
    template <typename Visit>
    void for_each(const Visit& visit) const {
        rows_.for_each([&](PackedReader& in) {
            IndexRow row;
            for (std::string& value : row.values) value = in.text();
            visit(std::move(row));
        });
    }

  private:
    PackedList rows_;
};

// The byte-order mark and the header line.
std::string index_csv_head();
// One row's line, its CR LF included.
void append_index_csv_line(const IndexRow& row, std::string& out);

// The whole file for the rows that `each_row(emit)` gives, one emit(const IndexRow&) per row, in
// order: the byte-order mark, the header line and one line per row. The rows are given twice,
// once to size the text and once to write it, so that it is built at its final size.
template <typename EachRow>
std::string index_csv_text_of(const EachRow& each_row) {
    std::string out = index_csv_head();
    size_t size = out.size();
    std::string line;
    each_row([&](const IndexRow& row) {
        line.clear();
        append_index_csv_line(row, line);
        size += line.size();
    });
    out.reserve(size);
    each_row([&](const IndexRow& row) { append_index_csv_line(row, out); });
    return out;
}

std::string index_csv_text(const IndexRows& rows);

// Creates missing parent folders, then writes the file as a command's output file
// (platform::write_output_file: a regular file is replaced whole and keeps its permission bits,
// one the user may not write is refused, a link is followed, a pipe or device is written into).
Result<void> write_index_csv(const IndexRows& rows, const std::string& path);

}  // namespace tessivo
