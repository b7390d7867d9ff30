#include "htmltext.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "htmltext/references.hpp"
#include "htmltext/tokenizer.hpp"

namespace tessivo::htmltext {
namespace {

// Elements whose content never counts as text.
constexpr std::string_view kSkippedElements[] = {"script", "style", "template", "rt", "rp"};

// Elements that close at their start tag; sorted for bisection.
constexpr std::array<std::string_view, 24> kVoidElements = {
    "area",     "base", "basefont", "bgsound", "br",     "col",     "command", "embed",
    "frame",    "hr",   "image",    "img",     "input",  "isindex", "keygen",  "link",
    "menuitem", "meta", "nextid",   "param",   "source", "spacer",  "track",   "wbr",
};
static_assert(std::ranges::is_sorted(kVoidElements));

std::optional<size_t> void_index(std::string_view name) {
    auto it = std::ranges::lower_bound(kVoidElements, name);
    if (it == kVoidElements.end() || *it != name) return std::nullopt;
    return static_cast<size_t>(it - kVoidElements.begin());
}

struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Collects the text between tags in pieces, left out inside skipped elements, and joins them
// with one blank. A piece is appended to the result as it grows: the set of open skipped
// elements cannot change while a piece is collected (every tag ends the piece first), so
// whether a piece is kept is known at its first character.
class HtmlTextParser final : public HtmlHandler {
  public:
    std::string finish() {
        end_piece();
        return std::move(out_);
    }

    void on_text(std::string_view text) override {
        if (begin_text()) out_ += text;
    }
    void on_start_tag(std::string_view name) override { start_element(name, true); }
    void on_self_closing_tag(std::string_view name) override {
        start_element(name, false);
        end_element(name, false);
    }
    void on_end_tag(std::string_view name) override { end_element(name, true); }
    void on_comment(std::string_view) override { end_piece(); }
    void on_declaration() override { end_piece(); }
    void on_processing_instruction() override { end_piece(); }
    void on_cdata(std::string_view text) override {
        end_piece();
        // A CDATA section is text even inside a skipped element.
        const std::string_view content = text.substr(std::min<size_t>(6, text.size()));
        if (content.empty()) return;
        if (!out_.empty()) out_ += ' ';
        out_ += content;
    }
    void on_char_ref(std::string_view name) override {
        if (begin_text()) append_char_ref(out_, name);
    }
    void on_named_ref(std::string_view name) override {
        if (!begin_text()) return;
        if (auto text = lookup_reference_name(name)) {
            out_ += *text;
        } else {
            out_ += '&';
            out_ += name;
        }
    }

  private:
    struct OpenElement {
        std::string name;
        uint64_t seq;
    };

    // Whether text that arrives now is kept; opens a piece for it.
    bool begin_text() {
        if (!skip_stack_.empty()) return false;
        if (!in_piece_) {
            if (!out_.empty()) out_ += ' ';
            in_piece_ = true;
        }
        return true;
    }

    void end_piece() { in_piece_ = false; }

    void start_element(std::string_view name, bool void_check) {
        end_piece();
        const uint64_t seq = next_seq_++;
        open_elements_.push_back({std::string(name), seq});
        auto count = open_counts_.find(name);
        if (count == open_counts_.end()) {
            open_counts_.emplace(std::string(name), 1);
        } else {
            ++count->second;
        }
        if (std::ranges::find(kSkippedElements, name) != std::end(kSkippedElements)) {
            skip_stack_.push_back(seq);
        }
        if (void_check) {
            if (auto index = void_index(name)) {
                end_element(name, false);
                ++closed_voids_[*index];
            }
        }
    }

    void end_element(std::string_view name, bool closed_void_check) {
        if (closed_void_check) {
            // The end tag of a void element already closed at its start tag is dropped once.
            if (auto index = void_index(name); index && closed_voids_[*index] > 0) {
                --closed_voids_[*index];
                return;
            }
        }
        end_piece();
        auto count = open_counts_.find(name);
        if (count == open_counts_.end() || count->second == 0) return;
        while (true) {
            OpenElement element = std::move(open_elements_.back());
            open_elements_.pop_back();
            if (!skip_stack_.empty() && skip_stack_.back() == element.seq) skip_stack_.pop_back();
            const bool found = element.name == name;
            --open_counts_.find(element.name)->second;
            if (found) break;
        }
    }

    std::string out_;  // the finished pieces and the one being collected, joined
    bool in_piece_ = false;
    std::vector<OpenElement> open_elements_;
    std::unordered_map<std::string, size_t, NameHash, std::equal_to<>> open_counts_;
    std::vector<uint64_t> skip_stack_;
    std::array<size_t, kVoidElements.size()> closed_voids_{};
    uint64_t next_seq_ = 0;
};

}  // namespace

std::string html_to_text(std::string_view html) {
    HtmlTextParser parser;
    const size_t stop = feed_html(parser, html, false);
    feed_html(parser, html.substr(stop), true);
    return parser.finish();
}

}  // namespace tessivo::htmltext
