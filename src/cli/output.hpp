#pragma once
// Writing results: text lines safe for a terminal, fixed-width columns, JSON on stdout, and the
// two standard output streams.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cli/handlers.hpp"
#include "error.hpp"

namespace tessivo::cli {

// Text from a message shown in a text line: C0 and C1 controls and DEL become U+FFFD, so that
// a message cannot drive the terminal with escape sequences.
std::string terminal_safe(std::string_view text);

// The first `width` characters, padded with blanks to `width`.
std::string column(std::string_view text, size_t width);

// A member of `object` as text; empty when missing or not a string.
std::string_view json_text(const nlohmann::ordered_json& object, std::string_view key);
// The text elements of an array member joined with ",".
std::string join_json_strings(const nlohmann::ordered_json& object, std::string_view key);
// The number of elements of an array member, 0 when it is not an array.
size_t json_array_size(const nlohmann::ordered_json& object, std::string_view key);

// All of `text` on standard output; a failed or cut-short write is the system's error.
Result<void> write_stdout(std::string_view text);
// Standard error carries progress and messages only: a failure to write them is ignored.
void write_stderr(std::string_view text);

// The whole result on stdout: pretty JSON with `json`, else `text`. A result that cannot be
// written fails the command with the system's error text.
CommandResult print_result(bool json, const nlohmann::ordered_json& result, std::string_view text);

// A result too large to build as one text, on standard output in pieces of about a megabyte:
// text is added to `pending()` and goes out once a piece is full. After a failed write nothing
// more is written, and `finish` reports the failure.
class StdoutPieces {
  public:
    std::string& pending() { return pending_; }
    // Writes what is pending once it fills a piece; false once a write has failed.
    bool flush_if_full();
    // Writes the rest; the first failure fails the command with the system's error text.
    CommandResult finish();

  private:
    bool flush();

    std::string pending_;
    std::optional<Error> failed_;
};

// A JSON result printed as print_result prints it, whose last member is an array that comes one
// element at a time: `members` holds the members before the array.
class JsonArrayPrinter {
  public:
    JsonArrayPrinter(const nlohmann::ordered_json& members, std::string_view array_key);
    // False once writing failed: the caller may stop making elements.
    bool add(const nlohmann::ordered_json& element);
    CommandResult finish();

  private:
    StdoutPieces out_;
    bool first_ = true;
};

}  // namespace tessivo::cli
