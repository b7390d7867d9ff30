// The text layer of PDF files as the CV reader extracts it, for bench/pdf_compare.py.
//
//   pdf_text [--cv] FILE [OUT]
//
// Writes the text of the first pages (UTF-8) to OUT, or to standard output. With --cv it writes
// the CV text of the file instead, as the keyword search reads it (cut to the CV text limit,
// empty when the PDF cannot be read). Exit codes: 0 done,
// 1 the file cannot be read or OUT cannot be written, 2 the PDF is encrypted or damaged (the
// reason on standard error).

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "cv/cv.hpp"
#include "cv/pdf/pdf.hpp"
#include "platform/readfile.hpp"

int main(int argc, char** argv) {
    const bool cv_text = argc > 1 && std::string_view(argv[1]) == "--cv";
    const int first = cv_text ? 2 : 1;
    if (argc - first < 1 || argc - first > 2) {
        std::cerr << "usage: pdf_text [--cv] FILE [OUT]\n";
        return 1;
    }
    const char* path = argv[first];
    const auto read = tessivo::platform::read_small_file(path, size_t{1} << 30);
    if (!read) {
        std::cerr << "cannot read " << path << "\n";
        return 1;
    }
    const std::string& bytes = *read;
    auto text = tessivo::cv::pdf::pdf_to_text(bytes);
    if (!text) {
        std::cerr << (text.error() == tessivo::cv::pdf::PdfTextError::encrypted ? "encrypted\n"
                                                                                : "damaged\n");
        return 2;
    }
    if (cv_text) {
        *text = tessivo::cv::read_document_text(tessivo::cv::DocumentKind::Pdf, bytes);
    }
    if (argc - first == 2) {
        std::ofstream out(argv[first + 1], std::ios::binary);
        out << *text;
        out.close();
        if (!out) {
            std::cerr << "cannot write " << argv[first + 1] << "\n";
            return 1;
        }
        return 0;
    }
    std::cout << *text;
    std::cout.flush();
    return std::cout ? 0 : 1;
}
