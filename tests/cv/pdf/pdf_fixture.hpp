#pragma once
// Documents for the text walker's tests, on top of PdfBuilder: objects numbered in the order they
// are added, stream helpers (Flate included), and a document of pages with given contents.

#include <zlib.h>

#include <string>
#include <string_view>
#include <vector>

#include "pdf_builder.hpp"

namespace tessivo::cv::pdf::testing {

class PdfObjects {
  public:
    // A new object with this body (for example "<< /Type /Page >>"); returns its number.
    int add(std::string body) {
        builder_.object(next_, std::move(body));
        return next_++;
    }
    // A number whose body is given later with set().
    int reserve() { return add("null"); }
    void set(int number, std::string body) { builder_.object(number, std::move(body)); }

    // A stream object; `entries` are extra dictionary entries such as "/Subtype /Form".
    int add_stream(std::string_view entries, std::string_view data) {
        return add(stream_body(entries, data));
    }
    static std::string stream_body(std::string_view entries, std::string_view data) {
        std::string body = "<< " + std::string(entries) + " /Length " +
                           std::to_string(data.size()) + " >>\nstream\n";
        body += data;
        body += "\nendstream";
        return body;
    }
    // A FlateDecode stream of `data`.
    int add_flate_stream(std::string_view entries, std::string_view data) {
        uLongf size = compressBound(static_cast<uLong>(data.size()));
        std::string packed(size, '\0');
        compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
                  reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()), 9);
        packed.resize(size);
        return add_stream(std::string(entries) + " /Filter /FlateDecode", packed);
    }

    std::string build(int root) const { return builder_.build(root); }

  private:
    PdfBuilder builder_;
    int next_ = 1;
};

inline std::string ref(int number) {
    return std::to_string(number) + " 0 R";
}

// A document whose pages show these contents, each page with `resources` (a dictionary text;
// empty: no /Resources on the page).
inline std::string pages_pdf(const std::vector<std::string>& contents,
                             std::string_view resources = "<< /ProcSet [/PDF /Text] >>") {
    PdfObjects pdf;
    const int pages = pdf.reserve();
    std::string kids;
    for (const auto& content : contents) {
        const int stream = pdf.add_stream("", content);
        std::string page = "<< /Type /Page /Parent " + ref(pages) + " /Contents " + ref(stream);
        if (!resources.empty()) page += " /Resources " + std::string(resources);
        kids += ref(pdf.add(page + " >>")) + " ";
    }
    pdf.set(pages, "<< /Type /Pages /Kids [" + kids + "] /Count " +
                       std::to_string(contents.size()) + " >>");
    const int catalog = pdf.add("<< /Type /Catalog /Pages " + ref(pages) + " >>");
    return pdf.build(catalog);
}

}  // namespace tessivo::cv::pdf::testing
