#pragma once
// The text of one page (or of one form XObject drawn on it): the content is lexed and its
// operators applied one at a time to a TextState, which gathers the shown strings with the line
// breaks and spaces that the text positions imply. Inline images are stepped over.
//
// Hostile content is bounded: the text kept is capped (kMaxTextChars; the CV reader keeps no
// more), saved graphics states and pending operands are capped, the decoded content of a page
// and all its forms together is limited (kPageContentBudget), and so is the stored data their
// filters read (kPageDecodeWork); a stream named again is decoded once (kMaxKeptContentBytes).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cv/pdf/document.hpp"
#include "cv/pdf/filters.hpp"
#include "cv/pdf/font.hpp"
#include "cv/pdf/lexer.hpp"
#include "cv/pdf/pdf_error.hpp"

namespace tessivo::cv::pdf {

inline constexpr size_t MAX_CONTENT_PARTS = 10'000;
inline constexpr size_t MAX_CONTENT_BYTES = 75'000'000;
inline constexpr uint64_t MAX_FORMS_PER_PAGE = 5'000;
inline constexpr uint64_t MAX_FORM_DEPTH = 100;
// Decoded content of a page and every form it draws, summed over every use.
inline constexpr size_t kPageContentBudget = 150'000'000;
// Input bytes the filters of one page walk may read (every step and Flate attempt counted):
// stored data that decodes to little is bounded by what reading it costs. The content of a real
// page, forms included, is read once and is far smaller than a CV file (15 MB).
inline constexpr size_t kPageDecodeWork = 256'000'000;
// Decoded content streams kept for the rest of a page walk, so that a stream named many times
// (by /Contents or as a form) is decoded once; a stream that does not fit is decoded again.
inline constexpr size_t kMaxKeptContentBytes = 32'000'000;
// Code points of text kept per page or form: the CV reader cuts a document's text there.
inline constexpr size_t kMaxTextChars = 20'000;
// Saved graphics states kept; a q past this is counted, and its Q restores nothing.
inline constexpr size_t kMaxSavedStates = 4'096;

// [a b c d e f] as in PDF.
struct Matrix {
    double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
    friend bool operator==(const Matrix&, const Matrix&) = default;
};
Matrix matrix_product(const Matrix& x, const Matrix& y);

// A text of which at most kMaxTextChars code points are kept, with its true emptiness and
// last character.
struct CappedText {
    std::u32string kept;
    bool empty = true;
    char32_t last = 0;  // meaningful when not empty
};

// The run being gathered (`pending`, which right-to-left text grows at its front) and the text
// so far (`output`), kept together within kMaxTextChars.
class TextBuffers {
  public:
    void push_back(char32_t c);
    void push_front(char32_t c);
    void append(std::u32string_view text);   // to the end of pending
    void prepend(std::u32string_view text);  // to the start of pending, in its own order
    void flush();                            // pending to output
    // Keeps the first n characters of pending where they are and sets the rest aside, still
    // after them in reading order: what is pushed back from now on goes between the two.
    void split_front(size_t n);
    void output_push_back(char32_t c);
    void output_append(const CappedText& text);

    bool pending_empty() const { return pending_empty_; }
    bool output_empty() const { return output_.empty; }
    char32_t output_last() const { return output_.last; }
    // The last character of pending, or of output when pending is empty.
    std::optional<char32_t> last_char() const;
    // The first character of pending, or the last of output when pending is empty: what a
    // character put at the front of pending follows in reading order.
    std::optional<char32_t> front_char() const;
    // Output followed by pending.
    CappedText take();

  private:
    size_t room() const {
        return kMaxTextChars - output_.kept.size() - pending_.size() - tail_.size();
    }
    void trim_pending();

    std::deque<char32_t> pending_;
    bool pending_empty_ = true;
    char32_t pending_last_ = 0;
    // The part of pending set aside by split_front, which reads after the rest.
    std::deque<char32_t> tail_;
    bool has_tail_ = false;
    char32_t tail_last_ = 0;
    CappedText output_;
};

struct FontEntry {
    std::string name;  // the /Font dictionary key, without "/"
    std::shared_ptr<const CharMap> map;
};

// The usable fonts of a resources dictionary, in its order, found by name.
class FontTable {
  public:
    FontTable() = default;
    explicit FontTable(std::vector<FontEntry> entries);

    const std::vector<FontEntry>& entries() const { return entries_; }
    std::optional<size_t> find(std::string_view name) const;  // the first entry of that name

  private:
    std::vector<FontEntry> entries_;
    std::unordered_map<std::string, size_t> first_by_name_;
};

struct FontSelection {
    enum class Kind : uint8_t { InitialMap, UnknownFont, FontIndex };
    Kind kind = Kind::InitialMap;
    size_t index = 0;  // for FontIndex
    friend bool operator==(const FontSelection&, const FontSelection&) = default;
};

struct SavedState {
    Matrix cm;
    FontSelection selection;
    double font_size;
    double leading;
    double char_spacing;
    double word_spacing;
    double horizontal_scale;
};

// The built-in maps: Windows-1252 before any Tf, U+FFFD for a font the page does not have.
const CharMap& initial_char_map();
const CharMap& unknown_char_map();

struct TextState {
    explicit TextState(std::shared_ptr<const FontTable> font_table)
        : fonts(std::move(font_table)) {}
    explicit TextState(std::vector<FontEntry> font_table)
        : fonts(std::make_shared<const FontTable>(std::move(font_table))) {}

    const CharMap& current_map() const;

    std::shared_ptr<const FontTable> fonts;  // never null
    FontSelection selection;
    std::vector<SavedState> saved_states;
    uint64_t unsaved_pushes = 0;  // q past kMaxSavedStates
    TextBuffers text;
    // tm is the matrix of the line (Td, T* and Tm set it); the pen is how far the strings shown
    // since have advanced along its x axis, in text space.
    Matrix cm, tm;
    double pen = 0.0;
    // Where the current run of strings started (its origin in device space, and the pen there)
    // and how far from it the last string shown ended. A run ends when the text matrices move;
    // the next string shown then decides between a line break, a space or neither.
    Matrix run_start;
    double run_pen = 0.0;
    double run_width = 0.0;
    double string_pen = 0.0;  // where the last string that showed something started
    bool moved = false;
    bool gap = false;  // a TJ kern wide enough to be a word gap before the next string
    double space_advance = 500.0;
    double last_height = 0.0;
    double leading = 0.0;
    double font_size = 12.0;
    double char_spacing = 0.0;      // Tc
    double word_spacing = 0.0;      // Tw
    double horizontal_scale = 1.0;  // Tz / 100
    bool right_to_left = false;
    // How the last string that showed something was placed: how many characters it put at the
    // front of pending (none when it put any at the end), and whether it was a leftward one.
    size_t front_run = 0;
    bool leftward_run = false;
};

// Operand numbers: integers and reals, and strings or texts that hold a decimal number.
std::optional<double> operand_to_number(const ContentObject& operand);
std::optional<double> parse_number_text(std::string_view bytes);

// Applies one operator (q Q BT ET cm TL Tc Td Tf Tj Tm Tw Tz T*; any other does nothing).
PdfResult<void> text_operator(TextState& state, std::string_view op,
                              std::span<const ContentObject> operands);
// Tj: the first operand shown with the current map.
PdfResult<void> show_string(TextState& state, std::span<const ContentObject> operands);

struct WalkCache;

// The bounds of one page walk; smaller ones only in tests.
struct WalkLimits {
    size_t decode_work = kPageDecodeWork;
    size_t kept_content = kMaxKeptContentBytes;
};

// One page walk: the forms being walked, how many were entered, how deep they nest, the decoded
// content so far, the decoding work done, and what was read of the document once for the whole
// walk (fonts, resources, decoded and failed streams), so that a form drawn many times costs its
// reading only once.
struct FormWalkState {
    explicit FormWalkState(const Document& document, WalkLimits limits = {});
    FormWalkState(FormWalkState&&) noexcept;
    ~FormWalkState();

    std::unordered_set<uint64_t> active_forms;
    uint64_t forms_entered = 0;
    uint64_t depth = 0;
    size_t content_bytes = 0;
    DecodeWorkBudget decode_work;
    uint64_t streams_decoded = 0;  // content streams run through their filters
    size_t kept_room;              // for decoded content kept
    // The bound that ended the walk: every later decoding and Do fails with it.
    std::optional<PdfError> stopped;
    PageFonts fonts;
    std::unique_ptr<WalkCache> cache;
};

// Steps over an inline image: the cursor stands just after BI and is left after the EI.
PdfResult<void> read_inline_image(ByteCursor& cursor);

// The text of a page (`stream` empty: its /Contents, resources inherited through /Parent) or of
// a form XObject (`stream` the form, `dict` its dictionary).
PdfResult<CappedText> page_text(const Document& document, const Dictionary& dict,
                                const std::optional<Object>& stream, FormWalkState& walk);

struct ResourceInfo;

// The walk over decoded content; without a document, resources and walk state, Do draws
// nothing.
PdfResult<CappedText> content_text(const Document* document, const ResourceInfo* resources,
                                   std::shared_ptr<const FontTable> fonts, std::string_view content,
                                   FormWalkState* walk);

}  // namespace tessivo::cv::pdf
