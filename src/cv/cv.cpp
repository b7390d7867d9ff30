#include "cv/cv.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "attachments.hpp"
#include "cv/docx.hpp"
#include "cv/fold.hpp"
#include "cv/limits.hpp"
#include "cv/ocr.hpp"
#include "cv/pdf/images.hpp"
#include "cv/pdf/pdf.hpp"
#include "cv/textfile.hpp"
#include "keywords.hpp"
#include "mime/payload.hpp"
#include "pystr.hpp"

namespace tessivo::cv {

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

std::string read_document_text(DocumentKind kind, std::string_view bytes,
                               const MemoryGate* memory) {
    if (bytes.size() > CV_FILE_SIZE_LIMIT) return {};
    std::string text;
    switch (kind) {
        case DocumentKind::Pdf: {
            MemoryGate::Account account =
                memory ? memory->open() : MemoryGate::Account(kMemoryAccountLimit);
            if (auto pages = pdf::pdf_to_text(bytes, &account)) text = std::move(*pages);
            break;
        }
        case DocumentKind::Docx:
            if (Result<std::string> body = docx_to_text(bytes)) text = std::move(*body);
            break;
        case DocumentKind::Text:
            text = decode_text_file(bytes, CV_TEXT_CHAR_LIMIT);
            break;
    }
    // A folded character may stand for up to 18: the cut counts folded characters, so that one
    // document never gives more than it. Every character folds to at least one, so the folded
    // cut lies within the fold of the unfolded one.
    text.resize(pystr::prefix_chars(text, CV_TEXT_CHAR_LIMIT).size());
    text = fold_presentation_forms(std::move(text));
    text.resize(pystr::prefix_chars(text, CV_TEXT_CHAR_LIMIT).size());
    if (pystr::trim_whitespace(text).empty()) return {};
    return text;
}

std::vector<pdf::Object> page_images(const pdf::Document& document, const pdf::Dictionary& page) {
    std::optional<pdf::Dictionary> resources;
    pdf::Dictionary node = page;
    // A page without resources inherits them; only the first dictionary that has the key counts.
    for (int ancestors = 0;;) {
        if (const std::optional<pdf::Object> stored = node.find("Resources")) {
            resources = pdf::resolve_reference(document, *stored).dictionary_or_stream_dictionary();
            break;
        }
        const std::optional<pdf::Object> parent = node.find("Parent");
        if (!parent || ++ancestors == MAX_RESOURCE_ANCESTORS + 1) break;
        const std::optional<pdf::Dictionary> next =
            pdf::resolve_reference(document, *parent).dictionary();
        if (!next) break;
        node = *next;
    }
    if (!resources) return {};
    const std::optional<pdf::Object> stored = resources->find("XObject");
    if (!stored) return {};
    const std::optional<pdf::Dictionary> xobjects =
        pdf::resolve_reference(document, *stored).dictionary_or_stream_dictionary();
    if (!xobjects) return {};
    std::vector<pdf::Object> streams;
    for (const auto& [name, value] : xobjects->entries()) {
        pdf::Object resolved = pdf::resolve_reference(document, value);
        if (resolved.is_stream()) streams.push_back(std::move(resolved));
    }
    return streams;
}

namespace {

// A JPEG handed on as it is stored: the picture's own header tells its cost.
bool is_dct(const pdf::Dictionary& d) {
    const std::optional<pdf::Object> filter = d.find("Filter");
    if (!filter) return false;
    if (filter->is_name("DCTDecode")) return true;
    return filter->is_array() && filter->array_size() == 1 &&
           filter->array_item(0).is_name("DCTDecode");
}

// What reading a raw image stream holds beside its samples (which their decoding charges), in
// bytes, from its dictionary: the BMP file they become and the picture decoded from it (8 bits of
// gray, else 32 bits); 0 for a JPEG, or when the size is unknown or over the budget (such an
// image is refused before decoding).
uint64_t raw_image_charge(const pdf::Document& document, const pdf::Object& stream) {
    const std::optional<pdf::Dictionary> d = stream.stream_dictionary();
    if (!d || is_dct(*d)) return 0;
    const pdf::IntEntry width = pdf::image_int_entry(document, *d, "Width", 0);
    const pdf::IntEntry height = pdf::image_int_entry(document, *d, "Height", 0);
    if (!width.ok || !height.ok || width.value <= 0 || height.value <= 0) return 0;
    const auto w = static_cast<uint64_t>(width.value);
    const auto h = static_cast<uint64_t>(height.value);
    if (w > MAX_PICTURE_PIXELS || h > MAX_PICTURE_PIXELS || w * h > MAX_PICTURE_PIXELS) return 0;
    const bool gray = pdf::image_components(document, d->find("ColorSpace")) == 1;
    return w * h * (gray ? 3 + 1 : 3 + 4);
}

}  // namespace

namespace {

// The image streams of the first OCR_FALLBACK_PAGES pages in page order, a stream met again
// listed again; none for an encrypted document.
std::vector<pdf::Object> fallback_images(const pdf::Document& document) {
    if (document.trailer().contains("Encrypt") || document.is_decrypted()) return {};
    std::vector<pdf::Object> images;
    for (const pdf::ObjectId id : document.page_ids(OCR_FALLBACK_PAGES)) {
        const std::optional<pdf::Object> found = document.find_object(id);
        if (!found) break;
        const std::optional<pdf::Object> object = document.follow(*found);
        if (!object) break;
        const std::optional<pdf::Dictionary> page = object->dictionary();
        if (!page) break;
        for (pdf::Object& stream : page_images(document, *page))
            images.push_back(std::move(stream));
    }
    return images;
}

// Whether the fallback has pictures to read, found under an account that is closed before an
// OCR engine is taken: a PDF without pictures takes no engine.
bool has_fallback_images(const MemoryGate& memory, std::string_view bytes) {
    MemoryGate::Account account = memory.open();
    const std::expected<pdf::Document, pdf::PdfTextError> document =
        pdf::load_pdf_document(bytes, &account);
    return document && !fallback_images(*document).empty();
}

}  // namespace

std::string ocr_pdf_images(const OcrPool& pool, const MemoryGate& memory, std::string_view bytes,
                           std::string text) {
    if (!has_fallback_images(memory, bytes)) return text;
    // The engine comes before the account: a thread with an open account waits for nothing but
    // the gate. Without OCR nothing would be added.
    const OcrPool::Lease lease = get_ocr_engine(pool);
    if (!lease) return text;
    MemoryGate::Account account = memory.open();
    const std::expected<pdf::Document, pdf::PdfTextError> document =
        pdf::load_pdf_document(bytes, &account);
    if (!document) return text;

    // Pictures are made and read one at a time, while the document is open, so that at most one
    // decoded picture is held. A stream met again (the same logo on every page) is not read
    // twice, and a PDF has at most MAX_OCR_IMAGES_PER_PDF pictures read.
    std::unordered_map<std::uintptr_t, std::string> read;
    pdf::DecodedBytesBudget decoding{pdf::OCR_IMAGE_DECODE_BUDGET};
    for (const pdf::Object& stream : fallback_images(*document)) {
        const auto known = read.find(stream.identity());
        if (known != read.end()) {
            text += '\n';
            text += known->second;
            continue;
        }
        if (read.size() == MAX_OCR_IMAGES_PER_PDF) continue;
        // The samples are decoded only while their pixels fit beside the other pictures in
        // flight.
        MemoryCharge held(&account);
        if (!held.set(raw_image_charge(*document, stream))) continue;
        const std::optional<std::string> picture =
            pdf::image_xobject_bytes(*document, stream, decoding);
        if (!picture) continue;
        std::string recognised = ocr_image(lease.engine(), std::move(held), *picture, OCR_DEADLINE);
        text += '\n';
        text += recognised;
        read.emplace(stream.identity(), std::move(recognised));
    }
    return text;
}

std::string read_cv_texts(const CompiledSearch& search, const mime::Message& message,
                          bool use_ocr) {
    MemoryGate::Account text(search.memory, MemoryGate::Kind::Text);
    MemoryCharge joined(&text);
    return read_cv_texts(search, message, use_ocr, joined);
}

std::string read_cv_texts(const CompiledSearch& search, const mime::Message& message, bool use_ocr,
                          MemoryCharge& joined) {
    std::string out;
    bool kept_any = false;
    for (const attachments::Attachment& attachment : attachments::list_attachments(message)) {
        const Reader reader = reader_for(pystr::to_lower(file_extension(attachment.name)));
        if (reader == Reader::None) continue;
        const std::optional<mime::Bytes> bytes = mime::decoded_payload(*attachment.part);
        if (!bytes || bytes->empty()) continue;
        std::string text;
        switch (reader) {
            case Reader::Pdf:
                text = read_document_text(DocumentKind::Pdf, *bytes, &search.memory);
                if (use_ocr &&
                    pystr::count_chars(pystr::trim_whitespace(text)) < OCR_FALLBACK_THRESHOLD) {
                    text = ocr_pdf_images(search.ocr, search.memory, *bytes, std::move(text));
                }
                break;
            case Reader::Docx:
                text = read_document_text(DocumentKind::Docx, *bytes);
                break;
            case Reader::Text:
                text = read_document_text(DocumentKind::Text, *bytes);
                break;
            case Reader::Picture:
                if (use_ocr) text = ocr_image(search.ocr, search.memory, *bytes);
                break;
            case Reader::None:
                break;
        }
        if (pystr::trim_whitespace(text).empty()) continue;
        // Documents come folded; recognised text is folded here (folding twice changes nothing).
        text = fold_presentation_forms(std::move(text));
        const size_t size = out.size() + (kept_any ? 1 : 0) + text.size();
        // The text is full: neither this attachment nor any after it is read into it.
        if (size > MAX_CV_JOINED_BYTES) break;
        // Grown by doubling, as a string grows, but charged on the message's text account before
        // the bytes are there. The account never refuses within MAX_CV_JOINED_BYTES.
        const size_t room = std::min(std::max(size, 2 * out.capacity()), MAX_CV_JOINED_BYTES);
        if (size > out.capacity() && !reserve_charged(out, room, joined)) break;
        if (kept_any) out += '\n';
        out += text;
        kept_any = true;
    }
    fit_charged(out, joined);
    return out;
}

}  // namespace tessivo::cv
