/*
 * Writes command output to the two standard streams and makes text fit for display. StdoutPieces
 * buffers stdout text in pieces of about a megabyte and keeps the first write failure.
 * JsonArrayPrinter puts the JSON head into that buffer and appends array elements as they come.
 * Its finish adds the tail before the last flush.
 */
#include "cli/output.hpp"

#include <unistd.h>

#include "desktop/pyjson.hpp"
#include "platform/fs.hpp"
#include "pystr.hpp"

namespace tessivo::cli {

std::string terminal_safe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        size_t start = pos;
        char32_t c = pystr::next_char(text, pos);
        // next_char decodes one character and advances pos. A control character becomes U+FFFD and
        // anything else is copied as its original bytes, so "a\x1b[31m" becomes "a", U+FFFD,
        // "[31m".
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
            out += pystr::kReplacementUtf8;
        } else {
            out.append(text.substr(start, pos - start));
        }
    }
    return out;
}

std::string column(std::string_view text, size_t width) {
    return pystr::pad_right(pystr::prefix_chars(text, width), width);
}

std::string_view json_text(const nlohmann::ordered_json& object, std::string_view key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return {};
    // The view points into `object`, so it stays valid only while that member is unchanged.
    return found->get_ref<const std::string&>();
}

std::string join_json_strings(const nlohmann::ordered_json& object, std::string_view key) {
    std::string out;
    auto found = object.find(key);
    if (found == object.end() || !found->is_array()) return out;
    bool first = true;
    for (const auto& element : *found) {
        // Non-string elements are skipped without adding a separator: ["a",1,"b"] gives "a,b".
        if (!element.is_string()) continue;
        if (!first) out.push_back(',');
        first = false;
        out += element.get_ref<const std::string&>();
    }
    return out;
}

size_t json_array_size(const nlohmann::ordered_json& object, std::string_view key) {
    auto found = object.find(key);
    return found != object.end() && found->is_array() ? found->size() : 0;
}

Result<void> write_stdout(std::string_view text) {
    return platform::write_all(STDOUT_FILENO, text);
}

void write_stderr(std::string_view text) {
    (void)platform::write_all(STDERR_FILENO, text);
}

CommandResult print_result(bool json, const nlohmann::ordered_json& result, std::string_view text) {
    auto written = json ? write_stdout(desktop::to_json_pretty(result)) : write_stdout(text);
    if (!written) return std::unexpected(CommandError{std::move(written.error().message), 1});
    return {};
}

namespace {

// Large enough that the writes cost nothing next to making their text.
constexpr size_t kPieceBytes = 1u << 20;

}  // namespace

bool StdoutPieces::flush() {
    if (failed_) return false;
    if (auto written = write_stdout(pending_); !written) failed_ = std::move(written.error());
    // Pending text is dropped even after a failure, so it cannot build up once writing has
    // stopped.
    pending_.clear();
    return !failed_;
}

bool StdoutPieces::flush_if_full() {
    if (failed_) {
        pending_.clear();
        return false;
    }
    // Flushes only once pending reaches kPieceBytes (1 MiB).
    return pending_.size() < kPieceBytes || flush();
}

CommandResult StdoutPieces::finish() {
    if (!pending_.empty()) (void)flush();
    if (failed_) return std::unexpected(CommandError{std::move(failed_->message), 1});
    return {};
}

JsonArrayPrinter::JsonArrayPrinter(const nlohmann::ordered_json& members,
                                   std::string_view array_key) {
    out_.pending() = desktop::pretty_json_head(members, array_key);
}

bool JsonArrayPrinter::add(const nlohmann::ordered_json& element) {
    desktop::append_pretty_json_element(element, first_, out_.pending());
    first_ = false;
    return out_.flush_if_full();
}

CommandResult JsonArrayPrinter::finish() {
    // !first_ tells the tail whether any element was added.
    out_.pending() += desktop::pretty_json_tail(!first_);
    return out_.finish();
}

}  // namespace tessivo::cli
