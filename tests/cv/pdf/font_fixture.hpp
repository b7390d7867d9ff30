#pragma once
// Documents for the font tests, written by the shared PdfBuilder: a one-page document whose
// further objects are numbered from 4 in the order added, loaded and kept alive with its bytes.

#include <memory>
#include <stdexcept>
#include <string>

#include "cv/pdf/document.hpp"
#include "pdf_builder.hpp"

namespace tessivo::cv::pdf::testing {

class PdfFixture {
  public:
    // Adds an object by its body; returns its number.
    int add(std::string body) {
        builder_.object(next_, std::move(body));
        return next_++;
    }
    // The body of a stream with the given extra dictionary entries and data.
    static std::string stream(const std::string& entries, const std::string& data) {
        return "<< " + entries + " /Length " + std::to_string(data.size()) + " >>\nstream\n" +
               data + "\nendstream";
    }
    static std::string ref(int number) { return std::to_string(number) + " 0 R"; }

    // Loads the file; the fixture owns its bytes, so it must outlive the document.
    const Document& load() {
        bytes_ = builder_.build();
        auto loaded = load_pdf_document(bytes_);
        if (!loaded) throw std::runtime_error("fixture PDF does not load");
        doc_ = std::make_unique<Document>(std::move(*loaded));
        return *doc_;
    }

    Object object(int number) const {
        return doc_->find_object(ObjectId{static_cast<uint32_t>(number), 0}).value_or(Object());
    }

  private:
    PdfBuilder builder_ = one_page_document();
    int next_ = 4;
    std::string bytes_;
    std::unique_ptr<Document> doc_;
};

}  // namespace tessivo::cv::pdf::testing
