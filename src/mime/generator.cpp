#include "mime/generator.hpp"

#include <algorithm>
#include <vector>

#include "mime/fields.hpp"
#include "mime/parser.hpp"
#include "mime/payload.hpp"
#include "pystr.hpp"

namespace tessivo::mime {
namespace {

// Used when a multipart names no boundary; it stands in the body only, never in the headers.
constexpr std::string_view kFixedBoundary = "===============0000000000000000000==";
// The line length that stands for "never fold".
constexpr size_t kUnfolded = 1'000'000;

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Appends `bytes` with every CR LF and every lone CR written as LF.
void append_with_lf(std::string& out, std::string_view bytes) {
    size_t pos = 0;
    for (size_t cr = bytes.find('\r'); cr != std::string_view::npos; cr = bytes.find('\r', pos)) {
        out.append(bytes.substr(pos, cr - pos));
        out.push_back('\n');
        pos = cr + 1;
        if (pos < bytes.size() && bytes[pos] == '\n') ++pos;
    }
    out.append(bytes.substr(pos));
}

// One header value being folded: the finished lines and the pieces of the current line.
class HeaderFolder {
  public:
    HeaderFolder(size_t head, size_t max) : head_(head), max_(max) {}

    // One line of the value: cut at runs of blanks, each run paired with the word after it.
    void feed_line(std::string_view line) {
        size_t pos = std::min(line.find_first_of(" \t"), line.size());
        if (pos > 0) add({{}, line.substr(0, pos)});
        while (pos < line.size()) {
            const size_t word = std::min(line.find_first_not_of(" \t", pos), line.size());
            const size_t next = std::min(line.find_first_of(" \t", word), line.size());
            add({line.substr(pos, word - pos), line.substr(word, next - word)});
            pos = next;
        }
    }

    void end_line() {
        if (!pieces_.empty() && pieces_.back().blank == " " && pieces_.back().word.empty()) {
            pop();
        }
        if (head_ + length_ > 0) {
            std::string text = pieces_text(0, pieces_.size());
            const bool only_blank =
                !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
                    return pystr::is_py_whitespace(static_cast<unsigned char>(c));
                });
            if (head_ == 0 && only_blank && !lines_.empty()) {
                lines_.back() += text;
            } else {
                lines_.push_back(std::move(text));
            }
        }
        pieces_.clear();
        length_ = 0;
        head_ = 0;
    }

    // The marker that ends the value: a blank without a word, dropped again by end_line.
    void add_end_marker() { push({" ", {}}); }

    std::string joined() const {
        std::string out;
        for (size_t i = 0; i < lines_.size(); ++i) {
            if (i > 0) out.push_back('\n');
            out += lines_[i];
        }
        return out;
    }

  private:
    struct Piece {
        std::string_view blank;
        std::string_view word;
    };

    void push(Piece piece) {
        pieces_.push_back(piece);
        length_ += piece.blank.size() + piece.word.size();
    }
    Piece pop() {
        const Piece piece = pieces_.back();
        pieces_.pop_back();
        length_ -= piece.blank.size() + piece.word.size();
        return piece;
    }

    std::string pieces_text(size_t begin, size_t end) const {
        std::string text;
        for (size_t i = begin; i < end; ++i) {
            text += pieces_[i].blank;
            text += pieces_[i].word;
        }
        return text;
    }

    // The latest place to break the line, preferring ";" over "," over blanks; 0 for none.
    size_t split_point() const {
        for (char c : {';', ',', ' ', '\t'}) {
            for (size_t i = pieces_.size() - 1; i >= 1; --i) {
                if (is_blank(c) && !pieces_[i].blank.empty() && pieces_[i].blank.front() == c) {
                    return i;
                }
                if (!pieces_[i - 1].word.empty() && pieces_[i - 1].word.back() == c) return i;
            }
        }
        return 0;
    }

    void add(Piece piece) {
        push(piece);
        if (head_ + length_ <= max_) return;
        if (const size_t split = split_point(); split > 0) {
            lines_.push_back(pieces_text(0, split));
            pieces_.erase(pieces_.begin(), pieces_.begin() + static_cast<ptrdiff_t>(split));
            length_ = 0;
            for (const Piece& rest : pieces_) length_ += rest.blank.size() + rest.word.size();
            head_ = 0;
            return;
        }
        // Nowhere to break: an unbreakable word goes on a line of its own, however long.
        pop();
        if (head_ > 0) {
            end_line();
            if (piece.blank.empty()) piece.blank = " ";
        }
        push(piece);
    }

    std::vector<std::string> lines_;
    std::vector<Piece> pieces_;
    size_t head_;
    size_t max_;
    size_t length_ = 0;  // bytes of all pieces
};

// Whether some line after the first starts with a word ending in ":", which a reader would take
// for a header of its own: the pattern "\n[^ \t]+:".
bool has_embedded_header(std::string_view folded) {
    size_t run_lf = std::string_view::npos;  // first LF since the last blank
    for (size_t i = 0; i < folded.size(); ++i) {
        const char c = folded[i];
        if (is_blank(c)) {
            run_lf = std::string_view::npos;
        } else if (c == '\n') {
            if (run_lf == std::string_view::npos) run_lf = i;
        } else if (c == ':' && run_lf != std::string_view::npos && run_lf + 2 <= i) {
            return true;
        }
    }
    return false;
}

bool write_message(const Message& message, size_t max_line_length, std::string& out);

bool write_text(const Message& message, std::string& out) {
    if (message.parts() != nullptr) return false;
    if (const Bytes* raw = message.raw()) append_with_lf(out, *raw);
    return true;
}

// message/*: the enclosed message, or a body that is already plain ASCII text.
bool write_enclosed(const Message& message, size_t max_line_length, std::string& out) {
    if (const Parts* parts = message.parts()) {
        return !parts->empty() && write_message(parts->front(), max_line_length, out);
    }
    const Bytes* raw = message.raw();
    if (raw == nullptr || !pystr::is_ascii(*raw)) return false;
    out.append(*raw);
    return true;
}

// message/delivery-status: header blocks separated by one blank line, none after the last.
bool write_delivery_status(const Message& message, size_t max_line_length, std::string& out) {
    const Parts* parts = message.parts();
    if (parts == nullptr) return false;
    for (size_t i = 0; i < parts->size(); ++i) {
        if (i > 0) out.push_back('\n');
        const size_t start = out.size();
        if (!write_message((*parts)[i], max_line_length, out)) return false;
        if (out.size() > start && out.back() == '\n') out.pop_back();
    }
    return true;
}

bool write_multipart(const Message& message, std::string& out, size_t max_line_length) {
    if (const Bytes* raw = message.raw()) {
        out.append(*raw);
        return true;
    }
    std::optional<std::string> named = content_boundary(message.headers);
    const std::string_view boundary = named && !named->empty() ? *named : kFixedBoundary;
    if (!pystr::is_ascii(boundary)) return false;
    if (message.preamble()) {
        append_with_lf(out, *message.preamble());
        out.push_back('\n');
    }
    out += "--";
    out += boundary;
    out.push_back('\n');
    if (const Parts* parts = message.parts()) {
        for (size_t i = 0; i < parts->size(); ++i) {
            if (i > 0) {
                out += "\n--";
                out += boundary;
                out.push_back('\n');
            }
            if (!write_message((*parts)[i], max_line_length, out)) return false;
        }
    }
    out += "\n--";
    out += boundary;
    out += "--\n";
    if (message.epilogue()) append_with_lf(out, *message.epilogue());
    return true;
}

bool write_message(const Message& message, size_t max_line_length, std::string& out) {
    for (const HeaderField& header : message.headers) {
        out += header.name;
        out += ": ";
        const std::string_view value = header.value;
        if (!pystr::is_ascii(value)) {
            out += value;  // 8-bit bytes cannot be folded safely: written as stored
        } else {
            std::optional<std::string> folded = fold_header(header.name, value, max_line_length);
            if (!folded) return false;
            out += *folded;
        }
        out.push_back('\n');
    }
    out.push_back('\n');

    const std::string type = content_type(message);
    const size_t slash = type.find('/');
    const std::string_view main = std::string_view(type).substr(0, slash);
    const std::string_view sub =
        slash == std::string::npos ? std::string_view() : std::string_view(type).substr(slash + 1);
    if (main == "message") {
        return sub == "delivery-status" ? write_delivery_status(message, max_line_length, out)
                                        : write_enclosed(message, max_line_length, out);
    }
    if (main == "multipart") {
        // A signature covers its parts' headers as they stand, so they are never refolded.
        return write_multipart(message, out, sub == "signed" ? 0 : max_line_length);
    }
    return write_text(message, out);
}

}  // namespace

std::optional<std::string> flatten_message(const Message& message, size_t max_line_length) {
    // Reserved up front, a message with large attachments is written into one buffer instead
    // of a doubling series, which held up to three times its size at the last step.
    size_t size = 64;
    for (const Message* part : walk_parts(message)) {
        for (const HeaderField& header : part->headers) {
            // Folding adds a line end and a blank every few dozen bytes.
            size += header.name.size() + header.value.size() + header.value.size() / 16 + 4;
        }
        if (const Bytes* raw = part->raw()) size += raw->size();
        if (part->preamble()) size += part->preamble()->size();
        if (part->epilogue()) size += part->epilogue()->size();
        size += 2 * kFixedBoundary.size() + 16;  // separator lines and a blank line
    }
    std::string out;
    out.reserve(size);
    if (!write_message(message, max_line_length, out)) return std::nullopt;
    return out;
}

std::optional<std::string> fold_header(std::string_view name, std::string_view value,
                                       size_t max_line_length) {
    HeaderFolder folder(name.size() + 2, max_line_length == 0 ? kUnfolded : max_line_length);
    const std::vector<std::string_view> lines = pystr::split_lines(value);
    folder.feed_line(lines.empty() ? std::string_view() : lines.front());
    for (size_t i = 1; i < lines.size(); ++i) {
        folder.end_line();
        // The line's leading white space is the blank before its first word.
        folder.feed_line(lines[i]);
    }
    if (lines.size() >= 2) folder.end_line();
    folder.add_end_marker();
    folder.end_line();
    std::string folded = folder.joined();
    if (has_embedded_header(folded)) return std::nullopt;
    return folded;
}

}  // namespace tessivo::mime
