/*
 * Turns search hits into index rows and renders them as CSV text or a file. build_index_row puts a
 * hit's fields in column order, and index_row_json and the CSV writers rely on that order. Each
 * line is built by append_line: comma-separated cells ending in CRLF, each cell guarded against
 * spreadsheet formulas and quoted when needed. The head line starts with a UTF-8 byte order mark.
 */
#include "indexcsv.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "platform/fileops.hpp"
#include "platform/output_file.hpp"
#include "pypath.hpp"

namespace tessivo {
namespace {

std::string join(const std::vector<std::string>& items, std::string_view separator) {
    return fmt::format("{}", fmt::join(items, separator));
}

// Spreadsheets run a cell that starts with one of these as a formula; a leading apostrophe
// makes them show it as text instead.
bool starts_like_formula(std::string_view value) {
    return !value.empty() &&
           std::string_view("=+-@\t\r").find(value.front()) != std::string_view::npos;
}

void append_cell(std::string_view value, std::string& out) {
    // Declared at function scope so that `value`, once pointed at it, stays valid until the end.
    std::string guarded;
    if (starts_like_formula(value)) {
        // The guard comes before quoting, so the apostrophe lands inside the quotes: "=1,2"
        // becomes "'=1,2" and then "\"'=1,2\"".
        guarded = fmt::format("'{}", value);
        value = guarded;
    }
    // A cell with a quote, comma or line end is wrapped in quotes, with each quote doubled: a"b
    // becomes "a""b".
    if (value.find_first_of("\",\r\n") == std::string_view::npos) {
        out += value;
        return;
    }
    out.push_back('"');
    for (char c : value) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
}

void append_line(const auto& cells, std::string& out) {
    bool first = true;
    for (const auto& cell : cells) {
        if (!first) out.push_back(',');
        first = false;
        append_cell(cell, out);
    }
    out += "\r\n";
}

}  // namespace

IndexRow build_index_row(const SearchHit& hit, std::string_view ref, std::string_view folder,
                         const std::vector<std::string>& saved_files) {
    // The order must match kIndexColumns, since index_row_json pairs values with column names by
    // position.
    return IndexRow{{std::string(ref), hit.sender_name, hit.sender_email, hit.subject, hit.date,
                     join(hit.attachments, "; "), join(hit.drive_links, " "), hit.applicant_name,
                     join(hit.matched_keywords, "; "), std::string(folder), join(saved_files, "; "),
                     hit.account, hit.id}};
}

nlohmann::ordered_json index_row_json(const IndexRow& row) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (size_t i = 0; i < kIndexColumns.size(); ++i) {
        object[std::string(kIndexColumns[i])] = row.values[i];
    }
    return object;
}

void IndexRows::add(const IndexRow& row) {
    rows_.add([&](PackedWriter& out) {
        for (const std::string& value : row.values) out.text(value);
    });
}

std::string index_csv_head() {
    std::string out = "\xEF\xBB\xBF";
    append_line(kIndexColumns, out);
    return out;
}

void append_index_csv_line(const IndexRow& row, std::string& out) {
    append_line(row.values, out);
}

std::string index_csv_text(const IndexRows& rows) {
    return index_csv_text_of([&](const auto& emit) { rows.for_each(emit); });
}

Result<void> write_index_csv(const IndexRows& rows, const std::string& path) {
    // An empty parent means a bare file name, so nothing is created; a failed creation is returned
    // before any writing.
    if (std::string_view folder = pypath::parent_folder(path); !folder.empty()) {
        if (auto made = platform::create_directories(std::string(folder)); !made) return made;
    }
    return platform::write_output_file(path, index_csv_text(rows));
}

}  // namespace tessivo
