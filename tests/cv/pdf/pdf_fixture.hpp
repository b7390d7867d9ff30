#pragma once
// Small PDF files made in memory for the extractor's tests: numbered objects, a correct
// cross-reference table, and helpers for pages, content streams and form XObjects.

#include <zlib.h>

#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tessivo::cv::pdf::testing {

class PdfBuilder {
  public:
    // A new object with this body (for example "<< /Type /Page >>"); returns its number.
    int add(std::string body) {
        objects_.push_back(std::move(body));
        return static_cast<int>(objects_.size());
    }
    // A number whose body is given later with set().
    int reserve() { return add("null"); }
    void set(int number, std::string body) {
        objects_[static_cast<size_t>(number - 1)] = std::move(body);
    }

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

    std::string build(int root) const {
        std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
        std::vector<size_t> offsets;
        for (size_t i = 0; i < objects_.size(); ++i) {
            offsets.push_back(out.size());
            out += std::to_string(i + 1) + " 0 obj\n" + objects_[i] + "\nendobj\n";
        }
        const size_t xref = out.size();
        out += "xref\n0 " + std::to_string(objects_.size() + 1) + "\n0000000000 65535 f \n";
        for (size_t offset : offsets) {
            char line[32];
            std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
            out += line;
        }
        out += "trailer\n<< /Size " + std::to_string(objects_.size() + 1) + " /Root " +
               std::to_string(root) + " 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
        return out;
    }

  private:
    std::vector<std::string> objects_;
};

inline std::string ref(int number) {
    return std::to_string(number) + " 0 R";
}

// A document whose pages show these contents, each page with `resources` (a dictionary text;
// empty: no /Resources on the page).
inline std::string pages_pdf(const std::vector<std::string>& contents,
                             std::string_view resources = "<< /ProcSet [/PDF /Text] >>") {
    PdfBuilder pdf;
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
