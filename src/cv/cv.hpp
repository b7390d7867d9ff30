#pragma once
// The CV text of a message: the readable text of its CV attachments, and the OCR engine slot
// that a command's CompiledSearch holds for it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "mime/message.hpp"

namespace tessivo {
struct CompiledSearch;
}

namespace tessivo::platform {
class OcrEngine;  // only the OCR bridge looks inside
}

namespace tessivo::cv::pdf {
class Document;
class Dictionary;
class Object;
}  // namespace tessivo::cv::pdf

namespace tessivo::cv {

struct OcrEngineState {
    enum class Status : uint8_t { NotTried, Ready, Unavailable };
    std::mutex lock;  // held while the engine is created or recognises a picture
    Status status = Status::NotTried;
    std::shared_ptr<platform::OcrEngine> engine;  // set exactly when Ready
};

// A cell that holds no state until its first access, and one OcrEngineState from then on for
// as long as the slot lives. Access through a const slot is allowed: the cell is the one part
// of a CompiledSearch that the scan changes.
class OcrSlot {
  public:
    OcrSlot();
    OcrSlot(OcrSlot&&) noexcept;
    OcrSlot& operator=(OcrSlot&&) noexcept;
    ~OcrSlot();

    OcrEngineState& get() const;  // created (NotTried) on the first call
    bool initialised() const;

  private:
    struct Cell;
    std::unique_ptr<Cell> cell_;
};

// The texts of the message's readable attachments that are not blank, in attachment-list order,
// joined with "\n"; empty when there is none. The lower-cased file extension picks the reader:
// ".pdf", ".docx", ".txt"; pictures (".jpg", ".jpeg", ".png") only with OCR. Never fails and
// reports nothing.
std::string read_cv_texts(const CompiledSearch& search, const mime::Message& message, bool use_ocr);

// The extension of a file name as Python's ntpath.splitext finds it: from the last "." of the
// last path component ("/" or "\\" ends a component) to the end; empty when there is no dot or
// only dots precede it.
std::string_view file_extension(std::string_view name);

enum class DocumentKind : uint8_t { Pdf, Docx, Text };

// The text of one PDF, DOCX or plain-text file cut to CV_TEXT_CHAR_LIMIT characters; empty
// when the file is longer than CV_FILE_SIZE_LIMIT bytes, cannot be read, or its text is blank.
std::string read_document_text(DocumentKind kind, std::string_view bytes);

// The OCR fallback of a PDF with (almost) no text: `text` followed by the OCR text of each picture
// on its first OCR_FALLBACK_PAGES pages, each after a "\n". An encrypted or unreadable PDF gives
// `text` unchanged. The slot's engine must be Ready and its lock not held.
std::string ocr_pdf_images(OcrEngineState& slot, std::string_view bytes, std::string text);

// The XObject streams in a page's resources (inherited through at most MAX_RESOURCE_ANCESTORS
// "Parent" levels), in the order of their names.
std::vector<pdf::Object> page_images(const pdf::Document& document, const pdf::Dictionary& page);

}  // namespace tessivo::cv
