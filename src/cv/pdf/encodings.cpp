#include "cv/pdf/encodings.hpp"

namespace tessivo::cv::pdf {

std::optional<FontEncoding::Table> encoding_table_by_name(std::string_view) {
    return std::nullopt;
}

std::optional<std::u32string_view> glyph_to_text(std::string_view) {
    return std::nullopt;
}

PdfResult<void> apply_differences(const Document&, const Object&, FontEncoding::Table&) {
    return {};
}

}  // namespace tessivo::cv::pdf
