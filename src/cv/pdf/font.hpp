#pragma once
// A PDF font resource as the text extractor sees it (`CharMap`): how the codes of a shown string
// become characters (the font's encoding, then its ToUnicode map) and how wide each code is.
// `font_char_map` reads one font object; `PageFonts` builds each font of a page walk once, and
// `DocumentFonts` keeps the maps for the other pages of the document.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "cv/pdf/document.hpp"
#include "cv/pdf/pdf_error.hpp"

namespace tessivo::cv::pdf {

// Texts inside the extractor are sequences of code points (a value may be a lone surrogate).

// How the codes of a shown string become characters before the ToUnicode map is applied.
struct FontEncoding {
    // One byte is one code; it shows its entry (empty, one or several characters).
    struct Table {
        std::array<std::u32string, 256> entries;
    };
    // The shown bytes are decoded by a codec: "utf-16-be", "gbk", "gb2312", "gb18030", "cp950",
    // "cp932", or "/" followed by an encoding name nobody knows (then one code point per byte).
    struct Codec {
        std::u32string name;
    };
    std::variant<Table, Codec> value;

    const Table* table() const { return std::get_if<Table>(&value); }
    Table* table() { return std::get_if<Table>(&value); }
    const Codec* codec() const { return std::get_if<Codec>(&value); }
};

// Key text to value text in insertion order; inserting a key already present keeps its place
// and replaces its value.
class ToUnicodeMap {
  public:
    using Entry = std::pair<std::u32string, std::u32string>;

    void insert(std::u32string key, std::u32string value);
    const std::u32string* find(std::u32string_view key) const;
    const std::u32string* find(char32_t key) const;  // the one-character key
    std::span<const Entry> entries() const { return entries_; }
    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

  private:
    std::vector<Entry> entries_;
    std::unordered_map<char32_t, size_t> single_;       // one-character keys
    std::unordered_map<std::u32string, size_t> multi_;  // every other key
};

// Advance widths in thousandths of the font size, keyed by the character whose code point is
// the code (a byte code, or a CID). Setting a code already present replaces its width.
class WidthMap {
  public:
    void set(char32_t code, double width);
    std::optional<double> find(char32_t code) const;
    // Every width, in the order their codes were first set.
    std::span<const std::pair<char32_t, double>> entries() const { return entries_; }
    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

  private:
    static constexpr uint32_t kAbsent = UINT32_MAX;
    std::vector<std::pair<char32_t, double>> entries_;
    std::array<uint32_t, 256> low_ = filled_low();  // position in entries_ of codes below 256
    std::unordered_map<char32_t, uint32_t> high_;

    static std::array<uint32_t, 256> filled_low() {
        std::array<uint32_t, 256> a;
        a.fill(kAbsent);
        return a;
    }
};

struct CharMap {
    FontEncoding encoding;
    // Source code as text (a one-byte CMap code as a Latin-1 character, a longer one as
    // UTF-16BE; a Type 1 code as the character of that code point) to the text it stands for.
    ToUnicodeMap to_unicode;
    std::u32string space_key;  // the code, as text, that stands for a space
    WidthMap widths;
    double default_width = 500.0;  // width of every code that widths lacks
    double space_width = 250.0;
};

// The advance of one code (a byte of a simple font, a CID) in thousandths of the font size: the
// space code's width, else its width entry, else the default width.
double code_width(const CharMap& map, char32_t code);
// The summed advance of a string shown in a font with a table encoding, looked up by its codes
// (one byte each), whatever characters they decode to.
double table_codes_width(const CharMap& map, std::string_view codes);

// One font object (its value after references are followed) as a CharMap; nullopt when the
// object cannot be read as a font, which the page leaves out of its font table. An error ends
// the page.
PdfResult<std::optional<CharMap>> font_char_map(const Document& doc, const Object& font);

// What was read of font streams (ToUnicode CMaps, Type 1 programs), by stream.
struct FontStreams;

// The maps built for one document, shared by the walks of its pages: a font that several pages
// name is read once, and so is a ToUnicode or font program stream that several fonts share. Each
// cached map remembers what reading it cost, and a page that uses it is charged that cost against
// its own bounds, so what a page reads never depends on which page read a font first. What is
// kept is bounded (kMaxCachedEntries); past it a font is simply read again where it is needed.
class DocumentFonts {
  public:
    static constexpr size_t kMaxCachedEntries = 2'000'000;

    DocumentFonts();
    DocumentFonts(DocumentFonts&&) noexcept;
    DocumentFonts& operator=(DocumentFonts&&) noexcept;
    ~DocumentFonts();

  private:
    friend class PageFonts;
    struct Built {
        Object font;  // held, so that no other object takes its identity
        std::shared_ptr<const CharMap> map;
        size_t entries = 0;  // ToUnicode entries and widths
        size_t bytes = 0;    // decoded ToUnicode and font program data
    };
    std::unordered_map<std::uintptr_t, Built> built_;
    std::unique_ptr<FontStreams> streams_;
};

// The fonts of one page walk (the page and every form drawn on it). A font object that several
// resource dictionaries name is read once, and so is a ToUnicode or font program stream that
// several fonts share. The entries of all maps a page uses are bounded together
// (kMaxPageFontEntries), and so are the decoded bytes of their ToUnicode and font program
// streams (kMaxPageFontBytes): a stream is counted before it is accepted, so many large fonts
// cannot exhaust memory or time.
class PageFonts {
  public:
    // What one entry of a kept map or state holds (its code, its text and their index), charged on
    // the document's memory account as long as it is kept.
    static constexpr size_t kBytesPerFontEntry = 128;
    static constexpr size_t kMaxPageFontEntries = 2'000'000;
    static constexpr size_t kMaxPageFontBytes = 150'000'000;

    explicit PageFonts(const Document& doc, DocumentFonts* shared = nullptr,
                       size_t max_entries = kMaxPageFontEntries,
                       size_t max_bytes = kMaxPageFontBytes);
    PageFonts(PageFonts&&) noexcept;
    PageFonts& operator=(PageFonts&&) noexcept;
    ~PageFonts();

    // The map of a /Font resource entry as the dictionary holds it (a reference or a direct
    // object); nullptr when the font is unusable. The map already has the space fallback of the
    // font table: a font with no usable width for its space character gets space_width 200.
    PdfResult<std::shared_ptr<const CharMap>> map_for(const Object& entry);

    // Decoded font stream bytes counted against this page so far.
    size_t decoded_bytes() const { return decoded_bytes_; }

  private:
    PdfResult<void> charge(size_t entries, size_t bytes);

    const Document* doc_;
    DocumentFonts* shared_;
    size_t max_entries_;
    size_t max_bytes_;
    std::unordered_map<uint64_t, std::shared_ptr<const CharMap>> by_object_;
    std::unique_ptr<FontStreams> own_streams_;  // without a document's
    FontStreams* streams_;
    size_t entries_ = 0;
    size_t decoded_bytes_ = 0;
};

}  // namespace tessivo::cv::pdf
