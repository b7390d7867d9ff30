#include "cv/cv.hpp"

#include <optional>

#include "attachments.hpp"
#include "cv/docx.hpp"
#include "cv/limits.hpp"
#include "cv/pdf/pdf.hpp"
#include "cv/textfile.hpp"
#include "keywords.hpp"
#include "mime/payload.hpp"
#include "pystr.hpp"

namespace tessivo::cv {

struct OcrSlot::Cell {
    std::once_flag once;
    std::optional<OcrEngineState> state;
};

OcrSlot::OcrSlot() : cell_(std::make_unique<Cell>()) {}
OcrSlot::OcrSlot(OcrSlot&&) noexcept = default;
OcrSlot& OcrSlot::operator=(OcrSlot&&) noexcept = default;
OcrSlot::~OcrSlot() = default;

OcrEngineState& OcrSlot::get() const {
    std::call_once(cell_->once, [this] { cell_->state.emplace(); });
    return *cell_->state;
}

bool OcrSlot::initialised() const {
    return cell_->state.has_value();
}

namespace {

enum class Reader : uint8_t { None, Pdf, Docx, Text, Picture };

Reader reader_for(std::string_view extension) {
    if (extension == ".pdf") return Reader::Pdf;
    if (extension == ".docx") return Reader::Docx;
    if (extension == ".txt") return Reader::Text;
    if (extension == ".jpg" || extension == ".jpeg" || extension == ".png") return Reader::Picture;
    return Reader::None;
}

}  // namespace

std::string_view file_extension(std::string_view name) {
    const size_t separator = name.find_last_of("/\\");
    const std::string_view last =
        separator == std::string_view::npos ? name : name.substr(separator + 1);
    const size_t dot = last.rfind('.');
    if (dot == std::string_view::npos) return {};
    // A leading dot, or dots only, start a hidden name rather than an extension.
    if (last.find_first_not_of('.') >= dot) return {};
    return last.substr(dot);
}

std::string read_document_text(DocumentKind kind, std::string_view bytes) {
    if (bytes.size() > CV_FILE_SIZE_LIMIT) return {};
    std::string text;
    switch (kind) {
        case DocumentKind::Pdf:
            if (auto pages = pdf::pdf_to_text(bytes)) text = std::move(*pages);
            break;
        case DocumentKind::Docx:
            if (Result<std::string> body = docx_to_text(bytes)) text = std::move(*body);
            break;
        case DocumentKind::Text:
            text = decode_text_file(bytes);
            break;
    }
    text.resize(pystr::prefix_chars(text, CV_TEXT_CHAR_LIMIT).size());
    if (pystr::trim_whitespace(text).empty()) return {};
    return text;
}

std::string read_cv_texts(const CompiledSearch& /*search*/, const mime::Message& message,
                          bool /*use_ocr*/) {
    // With use_ocr, the OCR engine in the search's slot is made ready here, once per call and
    // before any attachment is looked at. No OCR engine is built in yet: pictures and the page
    // images of PDFs give no text.
    std::string joined;
    bool kept_any = false;
    for (const attachments::Attachment& attachment : attachments::list_attachments(message)) {
        const Reader reader = reader_for(pystr::to_lower(file_extension(attachment.name)));
        if (reader == Reader::None) continue;
        const std::optional<mime::Bytes> bytes = mime::decoded_payload(*attachment.part);
        if (!bytes || bytes->empty()) continue;
        std::string text;
        switch (reader) {
            case Reader::Pdf:
                text = read_document_text(DocumentKind::Pdf, *bytes);
                // With a ready OCR engine, a PDF whose trimmed text has fewer than 50
                // characters also has the images of its first three pages read here.
                break;
            case Reader::Docx:
                text = read_document_text(DocumentKind::Docx, *bytes);
                break;
            case Reader::Text:
                text = read_document_text(DocumentKind::Text, *bytes);
                break;
            case Reader::Picture:  // read only by the OCR engine
            case Reader::None:
                break;
        }
        if (pystr::trim_whitespace(text).empty()) continue;
        if (kept_any) joined += '\n';
        joined += text;
        kept_any = true;
    }
    return joined;
}

}  // namespace tessivo::cv
