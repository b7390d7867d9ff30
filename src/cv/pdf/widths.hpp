#pragma once
// Glyph widths of a font: a simple font's /Widths or the standard fonts' built-in metrics, a
// composite font's /W and /DW, the flags of its font descriptor, and the rules that give every
// font a default width and a space width.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "cv/pdf/document.hpp"
#include "cv/pdf/font.hpp"
#include "cv/pdf/pdf_error.hpp"

namespace tessivo::cv::pdf {

inline constexpr size_t kMaxSimpleWidths = 256;
inline constexpr int64_t kMaxCidRange = 65'536;          // CIDs of one /W range or list
inline constexpr size_t kMaxDescendantWidths = 100'000;  // CIDs of one descendant font's /W
// CIDs of all descendant fonts of one font together: a font may list any number of them.
inline constexpr size_t kMaxFontWidths = 1'000'000;

// Font descriptor flags; `valid` is false when /Flags is there but is not an integer, which
// makes the font unusable as soon as the fixed-pitch bit is asked for.
struct FontFlags {
    int64_t value = 32;
    bool valid = true;
};

struct FontWidths {
    WidthMap widths;
    std::optional<double> default_width;  // /MissingWidth or /DW
    FontFlags flags;
};

// The widths of a font dictionary. `subtype` is the /Subtype text read as a name or string
// ("Unknown" when absent); `base_font` likewise. nullopt: the font is unusable.
PdfResult<std::optional<FontWidths>> read_font_widths(const Document& doc, const Dictionary& font,
                                                      const FontEncoding& encoding,
                                                      std::u32string_view base_font,
                                                      std::u32string_view subtype);

// The flags of a font descriptor object (references already followed); nullopt: unusable.
PdfResult<std::optional<FontFlags>> font_descriptor_info(const Document& doc,
                                                         const Object& descriptor);

struct DefaultWidths {
    double default_width;
    double space_width;
};
// The default and space widths from the widths read and the font's space code; nullopt when
// the fixed-pitch bit is asked of invalid flags (the font is unusable).
std::optional<DefaultWidths> default_widths(const FontWidths& widths,
                                            std::u32string_view space_key);

}  // namespace tessivo::cv::pdf
