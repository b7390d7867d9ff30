#include "cv/pdf/pdf.hpp"

#include <algorithm>
#include <vector>

#include "cv/pdf/extract.hpp"
#include "pystr.hpp"

namespace tessivo::cv::pdf {

std::expected<std::string, PdfTextError> pdf_to_text(std::string_view bytes,
                                                     MemoryGate::Account* memory) {
    auto document = load_pdf_document(bytes, memory);
    if (!document) return std::unexpected(document.error());
    // Without a password the reader loads a document whose empty password is refused
    // undecrypted; its strings and streams are unreadable.
    if (document->trailer().contains("Encrypt") && !document->is_decrypted()) {
        return std::unexpected(PdfTextError::encrypted);
    }
    const std::vector<ObjectId> ids = document->page_ids(kTextPages);
    std::string text;
    DocumentFonts fonts;  // a font named on several pages is read once
    for (size_t i = 0; i < std::min(ids.size(), kTextPages); ++i) {
        const auto found = document->find_object(ids[i]);
        if (!found) return std::unexpected(PdfTextError::damaged);
        const auto page = document->follow(*found);
        if (!page) return std::unexpected(PdfTextError::damaged);
        const auto dict = page->dictionary();
        if (!dict) return std::unexpected(PdfTextError::damaged);
        FormWalkState walk(*document);
        walk.fonts = PageFonts(*document, &fonts);
        const auto page_chars = page_text(*document, *dict, std::nullopt, walk);
        if (!page_chars) return std::unexpected(PdfTextError::damaged);
        if (i > 0) text += '\n';
        for (char32_t c : page_chars->kept) pystr::append_utf8(text, c);
    }
    // An object stream refused for its size leaves objects out: what was read may be partial.
    if (document->size_refusal()) return std::unexpected(PdfTextError::damaged);
    return text;
}

}  // namespace tessivo::cv::pdf
