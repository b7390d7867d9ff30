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
constexpr std::string_view SKIPPED_ELEMENTS[] = {"script", "style", "template", "rt", "rp"};

// Elements that close at their start tag; sorted for bisection.
constexpr std::array<std::string_view, 24> VOID_ELEMENTS = {
    "area",     "base", "basefont", "bgsound", "br",     "col",     "command", "embed",
    "frame",    "hr",   "image",    "img",     "input",  "isindex", "keygen",  "link",
    "menuitem", "meta", "nextid",   "param",   "source", "spacer",  "track",   "wbr",
};
static_assert(std::ranges::is_sorted(VOID_ELEMENTS));

std::optional<size_t> void_index(std::string_view name) {
    auto it = std::ranges::lower_bound(VOID_ELEMENTS, name);
    if (it == VOID_ELEMENTS.end() || *it != name) return std::nullopt;
    return static_cast<size_t>(it - VOID_ELEMENTS.begin());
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
        return std::move(joined_pieces);
    }

    void on_text(std::string_view text) override {
        if (begin_text()) joined_pieces += text;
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
        if (!joined_pieces.empty()) joined_pieces += ' ';
        joined_pieces += content;
    }
    void on_char_ref(std::string_view name) override {
        if (begin_text()) append_char_ref(joined_pieces, name);
    }
    void on_named_ref(std::string_view name) override {
        if (!begin_text()) return;
        if (auto text = lookup_reference_name(name)) {
            joined_pieces += *text;
        } else {
            joined_pieces += '&';
            joined_pieces += name;
        }
    }

  private:
    struct OpenElement {
        std::string name;
        uint64_t seq;
    };

    // Whether text that arrives now is kept; opens a piece for it.
    bool begin_text() {
        if (!skip_stack.empty()) return false;
        if (!in_piece) {
            if (!joined_pieces.empty()) joined_pieces += ' ';
            in_piece = true;
        }
        return true;
    }

    void end_piece() { in_piece = false; }

    void start_element(std::string_view name, bool void_check) {
        end_piece();
        const uint64_t seq = next_seq++;
        open_elements.push_back({std::string(name), seq});
        auto count = open_counts.find(name);
        if (count == open_counts.end()) {
            open_counts.emplace(std::string(name), 1);
        } else {
            ++count->second;
        }
        if (std::ranges::find(SKIPPED_ELEMENTS, name) != std::end(SKIPPED_ELEMENTS)) {
            skip_stack.push_back(seq);
        }
        if (void_check) {
            if (auto index = void_index(name)) {
                end_element(name, false);
                ++closed_voids[*index];
            }
        }
    }

    void end_element(std::string_view name, bool closed_void_check) {
        if (closed_void_check) {
            // The end tag of a void element already closed at its start tag is dropped once.
            if (auto index = void_index(name); index && closed_voids[*index] > 0) {
                --closed_voids[*index];
                return;
            }
        }
        end_piece();
        auto count = open_counts.find(name);
        if (count == open_counts.end() || count->second == 0) return;
        while (true) {
            OpenElement element = std::move(open_elements.back());
            open_elements.pop_back();
            if (!skip_stack.empty() && skip_stack.back() == element.seq) skip_stack.pop_back();
            const bool found = element.name == name;
            --open_counts.find(element.name)->second;
            if (found) break;
        }
    }

    std::string joined_pieces;  // the finished pieces and the one being collected, joined
    bool in_piece = false;
    std::vector<OpenElement> open_elements;  // innermost last
    // How often each name is open, so that a stray end tag costs no walk over open_elements.
    std::unordered_map<std::string, size_t, NameHash, std::equal_to<>> open_counts;
    std::vector<uint64_t> skip_stack;  // seq of every open skipped element, innermost last
    // Per void element, how many closed start tags may still absorb an explicit end tag; the
    // entries of one name cannot be told apart, so a count is all that matters.
    std::array<size_t, VOID_ELEMENTS.size()> closed_voids{};
    uint64_t next_seq = 0;
};

}  // namespace

std::string html_to_text(std::string_view html) {
    HtmlTextParser parser;
    const size_t stop = feed_html(parser, html, false);
    feed_html(parser, html.substr(stop), true);
    return parser.finish();
}

}  // namespace tessivo::htmltext
