#pragma once
// Small PDF files built in memory for the font tests: objects numbered from 1 in the order
// added, a catalog with one empty page added first, and a correct cross-reference table.

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cv/pdf/document.hpp"

namespace tessivo::cv::pdf::testing {

class PdfFixture {
  public:
    PdfFixture() {
        add("<< /Type /Catalog /Pages 2 0 R >>");
        add("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
        add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>");
    }

    // Adds an object by its body; returns its number.
    int add(std::string body) {
        bodies_.push_back(std::move(body));
        return static_cast<int>(bodies_.size());
    }
    // The body of a stream with the given extra dictionary entries and data.
    static std::string stream(const std::string& entries, const std::string& data) {
        return "<< " + entries + " /Length " + std::to_string(data.size()) + " >>\nstream\n" +
               data + "\nendstream";
    }
    static std::string ref(int number) { return std::to_string(number) + " 0 R"; }

    // Loads the file; the fixture owns its bytes, so it must outlive the document.
    const Document& load() {
        bytes_ = "%PDF-1.7\n";
        std::vector<size_t> offsets;
        for (size_t i = 0; i < bodies_.size(); ++i) {
            offsets.push_back(bytes_.size());
            bytes_ += std::to_string(i + 1) + " 0 obj\n" + bodies_[i] + "\nendobj\n";
        }
        const size_t xref = bytes_.size();
        bytes_ += "xref\n0 " + std::to_string(bodies_.size() + 1) + "\n0000000000 65535 f \n";
        for (const size_t offset : offsets) {
            char line[32];
            std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
            bytes_ += line;
        }
        bytes_ += "trailer\n<< /Size " + std::to_string(bodies_.size() + 1) +
                  " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
        auto loaded = load_pdf_document(bytes_);
        if (!loaded) throw std::runtime_error("fixture PDF does not load");
        doc_ = std::make_unique<Document>(std::move(*loaded));
        return *doc_;
    }

    Object object(int number) const {
        return doc_->find_object(ObjectId{static_cast<uint32_t>(number), 0}).value_or(Object());
    }

  private:
    std::vector<std::string> bodies_;
    std::string bytes_;
    std::unique_ptr<Document> doc_;
};

}  // namespace tessivo::cv::pdf::testing
