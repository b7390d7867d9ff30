#include "mime/parser.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "bytescan.hpp"
#include "error.hpp"
#include "mime/fields.hpp"
#include "pystr.hpp"

namespace tessivo::mime {
namespace {

constexpr size_t unset = SIZE_MAX;

struct Line {
    size_t start;
    size_t end;  // after the line end
};

size_t trailing_eol_length(std::string_view bytes) {
    if (bytes.ends_with("\r\n")) return 2;
    if (bytes.ends_with('\r') || bytes.ends_with('\n')) return 1;
    return 0;
}

size_t leading_eol_length(std::string_view bytes) {
    if (bytes.starts_with("\r\n")) return 2;
    if (bytes.starts_with('\r') || bytes.starts_with('\n')) return 1;
    return 0;
}

Bytes without_trailing_eol(const Bytes& bytes) {
    return bytes.substr(0, bytes.size() - trailing_eol_length(bytes));
}

// Lines joined in order. Lines that follow each other in the input stay a view; only a jump
// (a line pushed back in front of a consumed one) makes an owned copy.
class Joiner {
  public:
    explicit Joiner(std::string_view input) : input_(input) {}

    void add(size_t start, size_t end) {
        if (start == end) return;
        if (owned_) {
            buffer_.append(input_.substr(start, end - start));
        } else if (start_ == unset) {
            start_ = start;
            end_ = end;
        } else if (start == end_) {
            end_ = end;
        } else {
            buffer_.assign(input_.substr(start_, end_ - start_));
            buffer_.append(input_.substr(start, end - start));
            owned_ = true;
        }
    }
    void add(Line line) { add(line.start, line.end); }

    std::string_view view() const {
        if (owned_) return buffer_;
        if (start_ == unset) return {};
        return input_.substr(start_, end_ - start_);
    }
    void drop_front(size_t n) {
        if (owned_) {
            buffer_.erase(0, n);
        } else {
            start_ += n;
        }
    }
    void drop_back(size_t n) {
        if (owned_) {
            buffer_.resize(buffer_.size() - n);
        } else {
            end_ -= n;
        }
    }
    Bytes finish() {
        if (owned_) return Bytes::owned(std::move(buffer_));
        return Bytes(view());
    }

  private:
    std::string_view input_;
    size_t start_ = unset;
    size_t end_ = 0;
    bool owned_ = false;
    std::string buffer_;
};

// The first line at `from` or later that starts with ">", or the size of `bytes`. Lines start
// at 0 and after every LF (a lone CR ends a line for the parser, but not for mbox quoting).
// Sixteen positions are tested at once for an LF followed by ">", which bodies seldom hold
// (HTML has many ">", but not at line starts).
size_t next_gt_line(std::string_view bytes, size_t from) {
    using bytescan::load_block;
    const char* const data = bytes.data();
    const size_t n = bytes.size();
    if (from == 0) {
        if (n > 0 && data[0] == '>') return 0;
        from = 1;
    }
    const bytescan::Found found = bytescan::find_lane(
        from, n, [&](size_t q) { return load_block(data + q) == '>'; },
        [&](size_t q) {
            return (load_block(data + q - 1) == '\n') & (load_block(data + q) == '>');
        });
    if (found.found) return found.pos;
    for (size_t q = found.pos; q < n; ++q) {
        if (data[q - 1] == '\n' && data[q] == '>') return q;
    }
    return n;
}

// A line starting at `start` (see next_gt_line) that mbox files store quoted: ">"s followed by
// "From ". Reading it, the first ">" is removed.
bool is_quoted_from_line(std::string_view bytes, size_t start) {
    const size_t after = bytes.find_first_not_of('>', start);
    return after != start && after != std::string_view::npos && bytes.substr(after, 5) == "From ";
}

enum class BoundaryKind { None, Next, Close };

bool is_blank_or_tab(char c) {
    return c == ' ' || c == '\t';
}
bool is_line_end_only(std::string_view rest) {
    return rest.empty() || rest == "\r" || rest == "\n" || rest == "\r\n";
}

// The line against "--boundary": a part separator ("next"), the closing line, or neither.
BoundaryKind boundary_test(std::optional<std::string_view> separator, std::string_view line) {
    if (!separator || !line.starts_with(*separator)) return BoundaryKind::None;
    std::string_view rest = line.substr(separator->size());
    if (rest.starts_with("--")) {
        std::string_view tail = rest.substr(2);
        while (!tail.empty() && is_blank_or_tab(tail.front())) tail.remove_prefix(1);
        if (is_line_end_only(tail)) return BoundaryKind::Close;
    }
    while (!rest.empty() && is_blank_or_tab(rest.front())) rest.remove_prefix(1);
    return is_line_end_only(rest) ? BoundaryKind::Next : BoundaryKind::None;
}

// What a line of a header block is. Decided once from one reading of each byte: a mailbox cut
// short while it is parsed shows zeros where text was, so looking at the line a second time may
// not see what the first look saw.
struct HeaderLine {
    enum class Kind { NotHeader, From, Continuation, Field } kind;
    size_t colon = 0;  // for a Field
};

HeaderLine classify_header_line(std::string_view line) {
    using Kind = HeaderLine::Kind;
    if (line.size() >= 5 && line.starts_with("From ")) return {Kind::From};
    const char first = line.front();
    if (first == '\t' || first == ' ') return {Kind::Continuation};
    for (size_t i = 0; i < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (c == ':') return {Kind::Field, i};
        if (c < 0x21 || c > 0x7E) break;
    }
    return {Kind::NotHeader};
}

std::string_view main_type(std::string_view type) {
    return type.substr(0, type.find('/'));
}

enum class BodyKind { Leaf, Message, DeliveryStatus, Multipart };

BodyKind body_kind(std::string_view type) {
    if (type == "message/delivery-status") return BodyKind::DeliveryStatus;
    std::string_view major = main_type(type);
    if (major == "message") return BodyKind::Message;
    if (major == "multipart") return BodyKind::Multipart;
    return BodyKind::Leaf;
}

struct Matcher {
    bool blank_line;                            // else a boundary matcher
    std::optional<std::string_view> separator;  // boundary matchers without one match nothing
};

class FeedParser {
  public:
    FeedParser(std::string_view input, bool headers_only, bool unquote_from_lines)
        : input_(input), headers_only_(headers_only), unquote_(unquote_from_lines) {}

    std::expected<Message, ParseError> parse() {
        if (!parse_part(0, false)) return std::unexpected(ParseError{});
        pop_message();
        return std::move(root_);
    }

  private:
    // --- lines ---

    // The next line of the input or of the push-back stack, before any matcher is asked.
    std::optional<Line> take_line() {
        if (!pushed_.empty()) {
            Line line = pushed_.back();
            pushed_.pop_back();
            return line;
        }
        if (pos_ == input_.size()) return std::nullopt;
        Line line{pos_, line_end(pos_)};
        if (next_quoted(pos_) == pos_) ++line.start;  // its first ">" is not part of it
        pos_ = line.end;
        return line;
    }

    // With unquoting: the start of the first quoted From line at `from` or later, else (and
    // without unquoting) the input's size. Lines up to there can be taken as they stand.
    size_t next_quoted(size_t from) {
        if (!unquote_) return input_.size();
        // The answer for any position from quoted_from_ to quoted_at_ is quoted_at_.
        if (from < quoted_from_ || from > quoted_at_) {
            quoted_from_ = from;
            quoted_at_ = next_gt_line(input_, from);
            while (quoted_at_ < input_.size() && !is_quoted_from_line(input_, quoted_at_))
                quoted_at_ = next_gt_line(input_, quoted_at_ + 1);
        }
        return quoted_at_;
    }

    // Where the line starting at `from` ends: after LF, CR LF or a lone CR. The next CR and LF
    // positions are remembered, so that lone CRs far apart cost no rescanning.
    size_t line_end(size_t from) {
        // Header lines are short: a plain look at the first bytes beats two library searches.
        size_t limit = std::min(input_.size(), from + 96);
        for (size_t i = from; i < limit; ++i) {
            if (input_[i] == '\n') return i + 1;
            if (input_[i] == '\r')
                return i + (i + 1 < input_.size() && input_[i + 1] == '\n' ? 2 : 1);
        }
        if (limit == input_.size()) return limit;
        from = limit;
        if (next_lf_ == unset || next_lf_ < from) next_lf_ = find_byte('\n', from);
        if (next_cr_ == unset || next_cr_ < from) next_cr_ = find_byte('\r', from);
        // A missing byte is remembered as the input's size, which no CR can be right before.
        if (next_cr_ < next_lf_) {
            return next_cr_ + (next_cr_ + 1 == next_lf_ && next_lf_ < input_.size() ? 2 : 1);
        }
        if (next_lf_ < input_.size()) return next_lf_ + 1;
        return input_.size();
    }

    size_t find_byte(char c, size_t from) const {
        const void* hit = std::memchr(input_.data() + from, c, input_.size() - from);
        if (hit == nullptr) return input_.size();
        return static_cast<size_t>(static_cast<const char*>(hit) - input_.data());
    }

    std::string_view text(Line line) const {
        return input_.substr(line.start, line.end - line.start);
    }

    bool matches_eof(std::string_view line) const {
        char first = line.front();
        if (first != '-' && first != '\r' && first != '\n') return false;
        for (const Matcher& m : matchers_) {
            if (m.blank_line ? (first == '\r' || first == '\n')
                             : boundary_test(m.separator, line) != BoundaryKind::None) {
                return true;
            }
        }
        return false;
    }

    // A line, or none at the end of the input or at a line that an active matcher claims (that
    // line stays in front).
    std::optional<Line> read_line() {
        std::optional<Line> line = take_line();
        if (line && !matchers_.empty() && matches_eof(text(*line))) {
            pushed_.push_back(*line);
            return std::nullopt;
        }
        return line;
    }

    void push_back(Line line) { pushed_.push_back(line); }

    // The end of the lines from pos_ on that no matcher and no boundary test can claim: only a
    // line starting with "--" can be a boundary line. Without such a shortcut (a pushed-back
    // line waits, or blank lines end parts) the result is pos_.
    size_t plain_run_end() {
        if (!pushed_.empty() || blank_matchers_ > 0) return pos_;
        if (input_.substr(pos_).starts_with("--")) return pos_;
        const size_t quoted = next_quoted(pos_);
        size_t dashes = input_.find("--", pos_ + 1);
        while (dashes < quoted) {
            char before = input_[dashes - 1];
            if (before == '\n' || before == '\r') return dashes;
            dashes = input_.find("--", dashes + 1);
        }
        return quoted;
    }

    // Every line up to the end of the input (as read_line sees it).
    void read_rest(Joiner& out) {
        while (true) {
            // Without matchers only a quoted line stops a run.
            const size_t run_end =
                matchers_.empty() && pushed_.empty() ? next_quoted(pos_) : plain_run_end();
            if (run_end > pos_) {
                out.add(pos_, run_end);
                pos_ = run_end;
            }
            std::optional<Line> line = read_line();
            if (!line) return;
            out.add(*line);
        }
    }

    // --- parts ---

    // Every part of the tree is a Message in its parent's Parts: the parts being read are
    // reached through stack_, whose pointers stay valid, since only the innermost part on it
    // gains sub-parts and its own parent's list does not change meanwhile.
    Message& add_part(bool digest_default) {
        Message* part = &root_;
        if (!stack_.empty()) {
            Message& parent = *stack_.back();
            if (parent.parts() == nullptr) parent.payload = Parts();
            part = &std::get<Parts>(parent.payload).emplace_back();
        }
        part->set_digest_default(digest_default);
        ++part_count_;
        stack_.push_back(part);
        last_ = part;
        last_multipart_ = false;
        return *part;
    }

    void pop_message() {
        if (stack_.empty()) internal_fault("message stack");
        stack_.pop_back();
    }

    // Whether another part may be made. At the bound the message is read as if it ended here:
    // nothing more is read, so every part still open ends as at the end of the input.
    bool may_add_part() {
        if (part_count_ < max_message_parts) return true;
        pushed_.clear();
        pos_ = input_.size();
        return false;
    }

    bool parse_part(size_t depth, bool digest_default) {
        Message& part = add_part(digest_default);
        read_headers(part);

        if (headers_only_) {
            read_leaf(part);
            return true;
        }
        const std::string type = content_type(part);
        last_multipart_ = main_type(type) == "multipart";
        switch (depth >= max_nesting_depth ? BodyKind::Leaf : body_kind(type)) {
            case BodyKind::DeliveryStatus:
                return read_delivery_status(depth);
            case BodyKind::Message:
                if (!may_add_part()) return true;
                if (!parse_part(depth + 1, false)) return false;
                pop_message();
                return true;
            case BodyKind::Multipart:
                return read_multipart(part, type == "multipart/digest", depth);
            case BodyKind::Leaf:
                break;
        }
        read_leaf(part);
        return true;
    }

    void read_leaf(Message& part) {
        Joiner body(input_);
        read_rest(body);
        part.payload = body.finish();
    }

    // The header block, read line by line: a line is a header line by the test above, and the
    // block ends at the first other line (a blank one is consumed). Fields are made as the lines
    // come, so that nothing per line is kept beyond the fields themselves.
    void read_headers(Message& message) {
        std::optional<Joiner> current;
        std::string_view current_name;
        auto finish_current = [&] {
            if (!current) return;
            std::string_view value = current->view();
            size_t lead = 0;
            while (lead < value.size() && (value[lead] == '\t' || value[lead] == '\n' ||
                                           value[lead] == '\r' || value[lead] == ' ')) {
                ++lead;
            }
            current->drop_front(lead);
            value = current->view();
            size_t trail = 0;
            while (trail < value.size() && (value[value.size() - 1 - trail] == '\r' ||
                                            value[value.size() - 1 - trail] == '\n')) {
                ++trail;
            }
            current->drop_back(trail);
            fields_.push_back({current_name, current->finish()});
            current.reset();
        };

        fields_.clear();
        // A "From " line after the first is dropped, unless it is the block's last line: then it
        // becomes the first line of the body. Which of the two is known at the next line.
        std::optional<Line> inner_from;
        bool first = true;
        while (std::optional<Line> line = read_line()) {
            std::string_view t = text(*line);
            const HeaderLine classified = classify_header_line(t);
            if (classified.kind == HeaderLine::Kind::NotHeader) {
                if (t.front() != '\r' && t.front() != '\n') push_back(*line);
                break;
            }
            inner_from.reset();
            const bool at_start = first;
            first = false;
            if (classified.kind == HeaderLine::Kind::Continuation) {
                if (current) current->add(*line);
                continue;
            }
            finish_current();
            if (classified.kind == HeaderLine::Kind::From) {
                if (at_start) {
                    message.set_from_line(Bytes(t.substr(0, t.size() - trailing_eol_length(t))));
                } else {
                    inner_from = line;
                }
                continue;
            }
            const size_t colon = classified.colon;
            if (colon == 0) continue;
            current.emplace(input_);
            current_name = t.substr(0, colon);
            current->add(line->start + colon + 1, line->end);
        }
        finish_current();
        if (inner_from) push_back(*inner_from);
        // One list of the exact size per part; the scratch list keeps its room for the next.
        message.headers.assign(std::make_move_iterator(fields_.begin()),
                               std::make_move_iterator(fields_.end()));
    }

    bool read_delivery_status(size_t depth) {
        while (true) {
            if (!may_add_part()) return true;
            matchers_.push_back({true, std::nullopt});
            ++blank_matchers_;
            bool ok = parse_part(depth + 1, false);
            if (!ok) return false;
            pop_message();
            matchers_.pop_back();
            --blank_matchers_;
            read_line();  // the blank line between blocks
            std::optional<Line> line = read_line();
            if (!line) return true;
            push_back(*line);
        }
    }

    // Reads lines up to one that passes the boundary test (or the end), adding the others.
    std::optional<Line> read_until_boundary(std::optional<std::string_view> separator,
                                            Joiner& skipped, BoundaryKind& kind) {
        while (true) {
            size_t run_end = plain_run_end();
            if (run_end > pos_) {
                skipped.add(pos_, run_end);
                pos_ = run_end;
            }
            std::optional<Line> line = read_line();
            if (!line) return std::nullopt;
            kind = boundary_test(separator, text(*line));
            if (kind != BoundaryKind::None) return line;
            skipped.add(*line);
        }
    }

    // The newline before a boundary line belongs to the boundary, not to the part before it.
    void trim_last_part() {
        Message& last = *last_;
        if (last_multipart_) {
            const std::optional<Bytes>& epilogue = last.epilogue();
            if (epilogue && epilogue->empty()) {
                last.set_epilogue(std::nullopt);
            } else if (epilogue) {
                last.set_epilogue(without_trailing_eol(*epilogue));
            }
        } else if (const Bytes* raw = last.raw()) {
            last.payload = without_trailing_eol(*raw);
        }
    }

    bool read_multipart(Message& part, bool digest, size_t depth) {
        std::optional<std::string> boundary = content_boundary(part.headers);
        if (!boundary) {
            read_leaf(part);
            return true;
        }
        // A boundary that is not ASCII can never match a line: its bytes are not in the input.
        std::string separator_text = "--" + *boundary;
        std::optional<std::string_view> separator;
        if (pystr::is_ascii(*boundary)) separator = separator_text;

        Joiner preamble(input_);
        bool capturing = true;
        while (true) {
            std::optional<Line> line;
            BoundaryKind kind = BoundaryKind::None;
            if (capturing) {
                line = read_until_boundary(separator, preamble, kind);
            } else {
                line = read_line();
                if (line) kind = boundary_test(separator, text(*line));
            }
            if (!line) break;
            // Every part stops at the end or at a line some matcher claims, and outer matchers
            // still claim their lines here; anything else is a broken parse.
            if (kind == BoundaryKind::None) return false;
            if (kind == BoundaryKind::Close) {
                if (capturing) break;
                read_epilogue(part, trailing_eol_length(text(*line)) > 0);
                return true;
            }
            if (capturing) {
                std::string_view pre = preamble.view();
                if (!pre.empty()) {
                    preamble.drop_back(trailing_eol_length(pre));
                    part.set_preamble(preamble.finish());
                }
                push_back(*line);
                capturing = false;
                continue;
            }
            // Separator lines in a row make no empty parts.
            while (std::optional<Line> next = read_line()) {
                if (boundary_test(separator, text(*next)) == BoundaryKind::None) {
                    push_back(*next);
                    break;
                }
            }
            if (!may_add_part()) break;
            matchers_.push_back({false, separator});
            if (!parse_part(depth + 1, digest)) return false;
            trim_last_part();
            matchers_.pop_back();
            pop_message();
            last_ = &part;
            last_multipart_ = true;
        }
        if (capturing) {
            // No start boundary: the text read so far is the body, the rest is dropped.
            part.payload = preamble.finish();
            Joiner dropped(input_);
            read_rest(dropped);
            part.set_epilogue(Bytes(std::string_view()));
        }
        return true;
    }

    void read_epilogue(Message& part, bool close_has_eol) {
        Joiner epilogue(input_);
        if (!close_has_eol) {
            if (std::optional<Line> first = read_line()) {
                std::string_view t = text(*first);
                epilogue.add(first->start + leading_eol_length(t), first->end);
            }
        }
        read_rest(epilogue);
        part.set_epilogue(epilogue.finish());
    }

    std::string_view input_;
    bool headers_only_;
    bool unquote_;
    size_t quoted_from_ = 1;  // with quoted_at_: no quoted line from here up to quoted_at_
    size_t quoted_at_ = 0;
    size_t pos_ = 0;
    size_t next_lf_ = unset;
    size_t next_cr_ = unset;
    std::vector<Line> pushed_;
    Message root_;
    std::vector<Message*> stack_;
    std::vector<Matcher> matchers_;
    size_t blank_matchers_ = 0;
    size_t part_count_ = 0;
    Message* last_ = nullptr;  // the part made last, or a multipart whose part has just ended
    bool last_multipart_ = false;
    std::vector<HeaderField> fields_;
};

}  // namespace

std::expected<Message, ParseError> parse_message(std::string_view bytes, bool headers_only,
                                                 bool unquote_from_lines) {
    return FeedParser(bytes, headers_only, unquote_from_lines).parse();
}

std::optional<std::string> content_boundary(const std::vector<HeaderField>& headers) {
    std::optional<ParamValue> value = content_param(headers, "boundary", "content-type");
    if (!value) return std::nullopt;
    std::string boundary = decode_param_value(*value);
    size_t keep = 0;
    size_t pos = 0;
    while (pos < boundary.size()) {
        char32_t c = pystr::next_char(boundary, pos);
        if (!pystr::is_py_whitespace(c)) keep = pos;
    }
    boundary.resize(keep);
    return boundary;
}

}  // namespace tessivo::mime
