#pragma once
// The CV text of a message: the readable text of its CV attachments, with OCR engines from the
// pool that a command's CompiledSearch holds. Safe to call from several threads at once with one
// CompiledSearch.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cv/memory_gate.hpp"
#include "cv/ocr.hpp"
#include "cv/ocr_pool.hpp"
#include "mime/message.hpp"

namespace tessivo {
struct CompiledSearch;
}

namespace tessivo::cv::pdf {
class Document;
class Dictionary;
class Object;
}  // namespace tessivo::cv::pdf

namespace tessivo::cv {

// The texts of the message's readable attachments that are not blank, in attachment-list order,
// joined with "\n"; empty when there is none. The lower-cased file extension picks the reader:
// ".pdf", ".docx", ".txt"; pictures (".jpg", ".jpeg", ".png") only with OCR. The text of each
// attachment, a picture's too, is cut to CV_TEXT_CHAR_LIMIT characters. Never fails and reports
// nothing.
std::string read_cv_texts(const CompiledSearch& search, const mime::Message& message, bool use_ocr);

// The extension of a file name as Python's ntpath.splitext finds it: from the last "." of the
// last path component ("/" or "\\" ends a component) to the end; empty when there is no dot or
// only dots precede it.
std::string_view file_extension(std::string_view name);

enum class DocumentKind : uint8_t { Pdf, Docx, Text };

// The text of one PDF, DOCX or plain-text file cut to CV_TEXT_CHAR_LIMIT characters; empty
// when the file is longer than CV_FILE_SIZE_LIMIT bytes, cannot be read, or its text is blank.
// A PDF's decoded data is held on an account of `memory`, or, without a gate, within the same
// limit of its own.
std::string read_document_text(DocumentKind kind, std::string_view bytes,
                               const MemoryGate* memory = nullptr);

// The OCR fallback of a PDF with (almost) no text: `text` (the document's, folded and cut)
// followed by the folded OCR text of each picture on its first OCR_FALLBACK_PAGES pages, each
// after a "\n", all cut to CV_TEXT_CHAR_LIMIT characters as it is made: pictures past the cut are
// not read. An encrypted or unreadable PDF, one without pictures, or unavailable OCR gives `text`
// unchanged. Only a PDF with pictures takes an engine of the pool, and then an account of
// `memory` for the document, its pictures and the text; the caller must hold neither. All
// pictures share one deadline of `time`, started on the calling thread once the document is
// loaded.
std::string ocr_pdf_images(const OcrPool& pool, const MemoryGate& memory, std::string_view bytes,
                           std::string text, const OcrTime& time = {});

// The XObject streams in a page's resources (inherited through at most MAX_RESOURCE_ANCESTORS
// "Parent" levels), in the order of their names.
std::vector<pdf::Object> page_images(const pdf::Document& document, const pdf::Dictionary& page);

// The texts that read_document_text, ocr_pdf_images and read_cv_texts give are folded
// (fold_presentation_forms) where they are made; a document's cut counts folded characters.
//
// read_cv_texts with the joined text held on `joined`, a charge of the caller's text account
// (MemoryGate::Kind::Text), which stays open until the caller is done with the text. The text
// keeps at most MAX_CV_JOINED_BYTES: the attachment whose text would take it further adds nothing,
// nor does any after it. The three-argument form opens a text account of its own, which ends
// before the text is returned.
std::string read_cv_texts(const CompiledSearch& search, const mime::Message& message, bool use_ocr,
                          MemoryCharge& joined);

}  // namespace tessivo::cv
