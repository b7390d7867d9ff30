#pragma once
// The content-stream lexer: operator tokens and operand objects read one at a time from the
// decoded bytes of a page or form, and the finders that step over the data of an inline image
// to its closing "EI". Damaged input gives the same objects and errors every time: how a
// malformed stream is read decides how much text a damaged page still gives.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cv/pdf/pdf_error.hpp"

namespace tessivo::cv::pdf {

// Borrowed bytes and a read position. Readers leave the position after what they consumed.
struct ByteCursor {
    std::string_view data;
    size_t pos = 0;

    bool at_end() const { return pos >= data.size(); }
    size_t remaining() const { return at_end() ? 0 : data.size() - pos; }
};

inline constexpr size_t kOperatorTokenCap = 128;
inline constexpr size_t kNameTokenCap = 4096;
inline constexpr size_t kNumberTokenCap = 64;
// Arrays and dictionaries nested deeper than this fail to read, so that hostile input cannot
// exhaust the stack.
inline constexpr size_t kMaxNesting = 256;
// Elements (of arrays and dictionaries, at every level) that one operand may hold, so that its
// memory stays a small multiple of this whatever the size of the content.
inline constexpr size_t kMaxOperandItems = 100'000;
// The window in which the inline-image finders look at data.
inline constexpr size_t kScanWindow = 8192;

struct ContentObject;

struct ContentNull {
    friend bool operator==(ContentNull, ContentNull) = default;
};
struct ContentName {
    std::string bytes;  // the leading "/" included, "#" escapes resolved
    friend bool operator==(const ContentName&, const ContentName&) = default;
};
struct ContentString {
    std::string bytes;  // escapes resolved
    friend bool operator==(const ContentString&, const ContentString&) = default;
};
struct ContentText {
    std::u32string chars;  // never made by the lexer
    friend bool operator==(const ContentText&, const ContentText&) = default;
};
struct ContentArray {
    std::vector<ContentObject> items;
    friend bool operator==(const ContentArray&, const ContentArray&);
};
struct ContentDictEntry;  // a key and its value, defined below
struct ContentDict {
    // Keys are names (bytes with the "/"), unique, in the order first read.
    std::vector<ContentDictEntry> entries;
    friend bool operator==(const ContentDict&, const ContentDict&);
};

// The variant's index is the object's kind tag.
enum class ContentKind : uint8_t {
    Integer = 0,
    Real = 1,
    Boolean = 2,
    Null = 3,
    Name = 4,
    String = 5,
    Text = 6,
    Array = 7,
    Dictionary = 8,
};

struct ContentObject {
    std::variant<int64_t, double, bool, ContentNull, ContentName, ContentString, ContentText,
                 ContentArray, ContentDict>
        value;

    ContentKind kind() const { return static_cast<ContentKind>(value.index()); }
    template <typename T>
    const T* get() const {
        return std::get_if<T>(&value);
    }
    friend bool operator==(const ContentObject&, const ContentObject&) = default;
};

struct ContentDictEntry {
    std::string key;
    ContentObject value;
    friend bool operator==(const ContentDictEntry&, const ContentDictEntry&) = default;
};

inline bool operator==(const ContentArray& a, const ContentArray& b) {
    return a.items == b.items;
}
inline bool operator==(const ContentDict& a, const ContentDict& b) {
    return a.entries == b.entries;
}

// The next n bytes (fewer at the end), consumed.
std::string_view read_bytes(ByteCursor& cursor, size_t n);
// The bytes up to the next token delimiter, the position left on the delimiter; "token too
// long" (Limit) when no delimiter turns up soon enough, the position unchanged.
PdfResult<std::string_view> read_token(ByteCursor& cursor, size_t cap);
// One operand starting exactly at the position (no blanks are skipped first).
PdfResult<ContentObject> read_content_object(ByteCursor& cursor);

// --- Inline images ---

// The settings of an inline image, keys as read (normally names).
using InlineSettings = std::vector<std::pair<ContentObject, ContentObject>>;

// The value of the first setting whose key is the name with exactly these bytes ("/" included).
const ContentObject* dict_lookup(std::span<const std::pair<ContentObject, ContentObject>> settings,
                                 std::string_view name);
// A filter setting stands for its first element when it is an array; none for an empty one.
const ContentObject* inline_image_filter(const ContentObject* value);
// "EI" alone, or followed by a blank.
bool is_ei_marker(std::string_view bytes);
// Whether "EI" comes next after blanks; the position is left three bytes before where the test
// stopped reading, which is on the "E" when it holds.
bool expect_ei(ByteCursor& cursor);

// Each leaves the position at the end of the image data (as its own rule says) or fails with a
// Read failure.
PdfResult<void> find_image_end_default(ByteCursor& cursor);
PdfResult<void> find_image_end_jpeg(ByteCursor& cursor);
PdfResult<void> find_image_end_runlength(ByteCursor& cursor);
PdfResult<void> find_image_end_ascii85(ByteCursor& cursor);

}  // namespace tessivo::cv::pdf
