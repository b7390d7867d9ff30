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

bool is_header_line(std::string_view line) {
    if (line.size() >= 5 && line.starts_with("From ")) return true;
    if (line.front() == '\t' || line.front() == ' ') return true;
    for (char ch : line) {
        auto c = static_cast<unsigned char>(ch);
        if (c == ':') return true;
        if (c < 0x21 || c > 0x7E) return false;
    }
    return false;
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

struct Node {
    Message message;
    std::vector<size_t> children;
    std::optional<Bytes> raw;
    std::string type;  // content_type, once the headers are known
};

class FeedParser {
  public:
    FeedParser(std::string_view input, bool headers_only, bool unquote_from_lines)
        : input_(input), headers_only_(headers_only), unquote_(unquote_from_lines) {
        nodes_.reserve(headers_only ? 1 : 8);
        header_lines_.reserve(32);
    }

    std::expected<Message, ParseError> parse() {
        if (!parse_part(0)) return std::unexpected(ParseError{});
        pop_message();
        return build_tree();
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

    void pop_message() {
        if (stack_.empty()) internal_fault("message stack");
        stack_.pop_back();
        cur_ = stack_.empty() ? unset : stack_.back();
    }

    bool parse_part(size_t depth) {
        size_t index = nodes_.size();
        Node& node = nodes_.emplace_back();
        if (cur_ != unset && nodes_[cur_].type == "multipart/digest") {
            node.message.default_content_type = "message/rfc822";
        }
        if (!stack_.empty()) nodes_[stack_.back()].children.push_back(index);
        stack_.push_back(index);
        cur_ = index;
        last_ = index;

        read_headers(index);

        if (headers_only_) {
            read_leaf(index);
            return true;
        }
        nodes_[index].type = content_type(nodes_[index].message);
        switch (depth >= max_nesting_depth ? BodyKind::Leaf : body_kind(nodes_[index].type)) {
            case BodyKind::DeliveryStatus:
                return read_delivery_status(depth);
            case BodyKind::Message:
                if (!parse_part(depth + 1)) return false;
                pop_message();
                return true;
            case BodyKind::Multipart:
                return read_multipart(index, depth);
            case BodyKind::Leaf:
                break;
        }
        read_leaf(index);
        return true;
    }

    void read_leaf(size_t index) {
        Joiner body(input_);
        read_rest(body);
        nodes_[index].raw = body.finish();
    }

    void read_headers(size_t index) {
        header_lines_.clear();
        while (std::optional<Line> line = read_line()) {
            std::string_view t = text(*line);
            if (!is_header_line(t)) {
                if (t.front() != '\r' && t.front() != '\n') push_back(*line);
                break;
            }
            header_lines_.push_back(*line);
        }

        Message& message = nodes_[index].message;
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
            message.headers.push_back({current_name, current->finish()});
            current.reset();
        };

        size_t count = header_lines_.size();
        message.headers.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            Line line = header_lines_[i];
            std::string_view t = text(line);
            if (t.front() == ' ' || t.front() == '\t') {
                if (current) current->add(line);
                continue;
            }
            finish_current();
            if (t.size() >= 5 && t.starts_with("From ")) {
                if (i == 0) {
                    message.from_line = Bytes(t.substr(0, t.size() - trailing_eol_length(t)));
                } else if (i == count - 1) {
                    push_back(line);
                    return;
                }
                continue;
            }
            size_t colon = t.find(':');
            if (colon == std::string_view::npos) internal_fault("headerRE guarantees a colon");
            if (colon == 0) continue;
            current.emplace(input_);
            current_name = t.substr(0, colon);
            current->add(line.start + colon + 1, line.end);
        }
        finish_current();
    }

    bool read_delivery_status(size_t depth) {
        while (true) {
            matchers_.push_back({true, std::nullopt});
            ++blank_matchers_;
            bool ok = parse_part(depth + 1);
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
        Node& last = nodes_[last_];
        if (main_type(last.type) == "multipart") {
            Message& m = last.message;
            if (m.epilogue && m.epilogue->empty()) {
                m.epilogue.reset();
            } else if (m.epilogue) {
                m.epilogue = without_trailing_eol(*m.epilogue);
            }
        } else if (last.children.empty() && last.raw) {
            last.raw = without_trailing_eol(*last.raw);
        }
    }

    bool read_multipart(size_t index, size_t depth) {
        std::optional<std::string> boundary = content_boundary(nodes_[index].message.headers);
        if (!boundary) {
            read_leaf(index);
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
                read_epilogue(index, trailing_eol_length(text(*line)) > 0);
                return true;
            }
            if (capturing) {
                std::string_view pre = preamble.view();
                if (!pre.empty()) {
                    preamble.drop_back(trailing_eol_length(pre));
                    nodes_[index].message.preamble = preamble.finish();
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
            matchers_.push_back({false, separator});
            if (!parse_part(depth + 1)) return false;
            trim_last_part();
            matchers_.pop_back();
            pop_message();
            last_ = cur_;
        }
        if (capturing) {
            // No start boundary: the text read so far is the body, the rest is dropped.
            nodes_[index].raw = preamble.finish();
            Joiner dropped(input_);
            read_rest(dropped);
            nodes_[index].message.epilogue = Bytes(std::string_view());
        }
        return true;
    }

    void read_epilogue(size_t index, bool close_has_eol) {
        Joiner epilogue(input_);
        if (!close_has_eol) {
            if (std::optional<Line> first = read_line()) {
                std::string_view t = text(*first);
                epilogue.add(first->start + leading_eol_length(t), first->end);
            }
        }
        read_rest(epilogue);
        nodes_[index].message.epilogue = epilogue.finish();
    }

    Message build_tree() {
        // Children are always created after their parent, so walking backwards finishes every
        // child before its parent takes it.
        for (size_t i = nodes_.size(); i-- > 0;) {
            Node& node = nodes_[i];
            if (!node.children.empty()) {
                Parts parts;
                parts.reserve(node.children.size());
                for (size_t child : node.children)
                    parts.push_back(std::move(nodes_[child].message));
                node.message.payload = std::move(parts);
            } else if (node.raw) {
                node.message.payload = std::move(*node.raw);
            }
        }
        return std::move(nodes_.front().message);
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
    std::vector<Node> nodes_;
    std::vector<size_t> stack_;
    std::vector<Matcher> matchers_;
    size_t blank_matchers_ = 0;
    size_t cur_ = unset;
    size_t last_ = unset;
    std::vector<Line> header_lines_;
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
