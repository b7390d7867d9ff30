#pragma once
// Small PDFs written in tests: numbered objects with a correct cross-reference table, so that the
// reader meets them as a well-formed file unless a test damages them on purpose.

#include <cstdio>
#include <map>
#include <string>
#include <string_view>

namespace tessivo::cv::pdf::testing {

class PdfBuilder {
  public:
    // `body` is the object's text between "N 0 obj" and "endobj".
    PdfBuilder& object(int number, std::string body) {
        objects_[number] = std::move(body);
        return *this;
    }
    // A stream object: `entries` are extra dictionary entries; /Length is added.
    PdfBuilder& stream(int number, std::string_view entries, std::string_view data) {
        std::string body = "<< ";
        body += entries;
        body += " /Length " + std::to_string(data.size()) + " >>\nstream\n";
        body += data;
        body += "\nendstream";
        return object(number, std::move(body));
    }
    // Extra trailer entries besides /Size and /Root.
    PdfBuilder& trailer(std::string entries) {
        trailer_ = std::move(entries);
        return *this;
    }

    // The file, with /Root naming object `root`.
    std::string build(int root = 1) const {
        std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
        std::map<int, std::size_t> offsets;
        int size = 1;
        for (const auto& [number, body] : objects_) {
            offsets[number] = out.size();
            out += std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
            size = number + 1;
        }
        const std::size_t xref = out.size();
        out += "xref\n0 " + std::to_string(size) + "\n0000000000 65535 f \n";
        for (int number = 1; number < size; ++number) {
            char line[21];
            const auto found = offsets.find(number);
            if (found == offsets.end()) {
                std::snprintf(line, sizeof line, "0000000000 65535 f \n");
            } else {
                std::snprintf(line, sizeof line, "%010zu 00000 n \n", found->second);
            }
            out += line;
        }
        out += "trailer\n<< /Size " + std::to_string(size) + " /Root " + std::to_string(root) +
               " 0 R " + trailer_ + " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
        return out;
    }

  private:
    std::map<int, std::string> objects_;
    std::string trailer_;
};

// A catalog (1) over a page tree (2) with one empty page (3), objects from 4 on left free.
inline PdfBuilder one_page_document() {
    PdfBuilder builder;
    builder.object(1, "<< /Type /Catalog /Pages 2 0 R >>")
        .object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>")
        .object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>");
    return builder;
}

}  // namespace tessivo::cv::pdf::testing
