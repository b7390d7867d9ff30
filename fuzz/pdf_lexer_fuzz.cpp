// Content streams without a document: the lexer's objects one after another, the inline-image
// end finders, and the whole walk with a table font, a UTF-16 font and a GBK font.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cv/pdf/extract.hpp"
#include "cv/pdf/lexer.hpp"

namespace {

using namespace tessivo::cv::pdf;

// Three fonts are built. F1 uses a table encoding plus a ToUnicode map and a width. F2 decodes its
// codes as UTF-16BE and F3 as GBK; both name a space key and a space width.
std::shared_ptr<const FontTable> fuzz_fonts() {
    std::vector<FontEntry> fonts;
    CharMap table;
    FontEncoding::Table entries;
    // Every code first maps to the one character of the same value.
    for (size_t i = 0; i < entries.entries.size(); ++i) {
        entries.entries[i] = std::u32string(1, static_cast<char32_t>(i));
    }
    // This gives one code that yields two characters ('f') and one that yields none ('x').
    entries.entries['f'] = U"fi";
    entries.entries['x'] = U"";
    table.encoding.value = std::move(entries);
    // Codes 'a' and 'b' map through ToUnicode, to one non-Latin character and to three characters.
    table.to_unicode.insert(U"a", U"\u05D0");
    table.to_unicode.insert(U"b", U"xyz");
    table.widths.set(U'A', 700.0);
    table.space_key = U" ";
    fonts.push_back(FontEntry{"F1", std::make_shared<const CharMap>(std::move(table))});
    for (const char32_t* codec : {U"utf-16-be", U"gbk"}) {
        CharMap map;
        map.encoding.value = FontEncoding::Codec{codec};
        map.space_key = U" ";
        map.space_width = 200.0;
        // The name follows the count: after F1 the size is 1, giving "F2", then 2, giving "F3".
        fonts.push_back(FontEntry{"F" + std::to_string(fonts.size() + 1),
                                  std::make_shared<const CharMap>(std::move(map))});
    }
    return std::make_shared<const FontTable>(std::move(fonts));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    // Objects read back to back; a failure moves on by one byte.
    ByteCursor cursor{bytes};
    // The read cap bounds each run even when every read moves only one byte.
    for (size_t reads = 0; !cursor.at_end() && reads < 10000; ++reads) {
        const size_t before = cursor.pos;
        // Without this forced step, a read that fails or stays in place would repeat at the same
        // position forever.
        if (!read_content_object(cursor) || cursor.pos == before) cursor.pos = before + 1;
    }

    // Each finder gets a fresh cursor at the input's start. Whatever it returns, it must not leave
    // the cursor past the end.
    for (auto finder : {find_image_end_default, find_image_end_jpeg, find_image_end_runlength,
                        find_image_end_ascii85, read_inline_image}) {
        ByteCursor image{bytes};
        (void)finder(image);
        if (image.pos > bytes.size()) __builtin_trap();
    }

    // The font table is built once and shared by every run.
    static const std::shared_ptr<const FontTable> fonts = fuzz_fonts();
    const auto text = content_text(nullptr, nullptr, fonts, bytes, nullptr);
    // The text kept from the walk must never exceed kMaxTextChars, however long the stream is.
    if (text && text->kept.size() > kMaxTextChars) __builtin_trap();
    return 0;
}
