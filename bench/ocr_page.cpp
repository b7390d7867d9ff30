// The OCR text of picture files as the CV reader gets it, for bench/ocr_recall.py.
//
//   ocr_page PICTURE OUT [DEADLINE_MS]
//
// Writes the recognised text (UTF-8) to OUT and prints the time the recognition took, in
// milliseconds, on standard output. DEADLINE_MS counts the recognising thread's CPU time, as the
// CV reader does. Exit codes: 0 done, 1 a file cannot be read or written,
// 2 no OCR engine (no language data).

#include <chrono>
#include <fstream>
#include <iostream>
#include <string>

#include "cv/ocr.hpp"
#include "platform/readfile.hpp"

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::cerr << "usage: ocr_page PICTURE OUT [DEADLINE_MS]\n";
        return 1;
    }
    const auto read = tessivo::platform::read_small_file(argv[1], size_t{1} << 30);
    if (!read) {
        std::cerr << "cannot read " << argv[1] << "\n";
        return 1;
    }
    const std::string& bytes = *read;
    const tessivo::cv::OcrPool pool(1);
    const tessivo::cv::OcrPool::Lease lease = tessivo::cv::get_ocr_engine(pool);
    if (!lease) {
        std::cerr << "no OCR engine\n";
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    const std::chrono::milliseconds deadline =
        argc == 4 ? std::chrono::milliseconds(std::stoll(argv[3])) : tessivo::cv::OCR_DEADLINE;
    tessivo::cv::MemoryGate::Account account(tessivo::cv::kMemoryAccountLimit);
    const tessivo::cv::OcrTime time{.cpu = deadline};
    const std::string text = tessivo::cv::ocr_image(
        lease.engine(), tessivo::cv::MemoryCharge(&account), bytes, time.start());
    const auto took = std::chrono::steady_clock::now() - start;
    std::ofstream out(argv[2], std::ios::binary);
    out << text;
    out.close();
    if (!out) {
        std::cerr << "cannot write " << argv[2] << "\n";
        return 1;
    }
    std::cout << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << "\n";
    return 0;
}
