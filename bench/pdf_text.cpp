// The text layer of PDF files as the CV reader extracts it, for bench/pdf_compare.py.
//
//   pdf_text FILE [OUT]
//
// Writes the text of the first pages (UTF-8) to OUT, or to standard output. Exit codes: 0 done,
// 1 the file cannot be read or OUT cannot be written, 2 the PDF is encrypted or damaged (the
// reason on standard error).

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "cv/pdf/pdf.hpp"
#include "platform/readfile.hpp"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: pdf_text FILE [OUT]\n";
        return 1;
    }
    const auto read = tessivo::platform::read_small_file(argv[1], size_t{1} << 30);
    if (!read) {
        std::cerr << "cannot read " << argv[1] << "\n";
        return 1;
    }
    const std::string& bytes = *read;
    const auto text = tessivo::cv::pdf::pdf_to_text(bytes);
    if (!text) {
        std::cerr << (text.error() == tessivo::cv::pdf::PdfTextError::encrypted ? "encrypted\n"
                                                                                : "damaged\n");
        return 2;
    }
    if (argc == 3) {
        std::ofstream out(argv[2], std::ios::binary);
        out << *text;
        out.close();
        if (!out) {
            std::cerr << "cannot write " << argv[2] << "\n";
            return 1;
        }
        return 0;
    }
    std::cout << *text;
    std::cout.flush();
    return std::cout ? 0 : 1;
}
