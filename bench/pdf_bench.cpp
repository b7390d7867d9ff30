// Loading the PDFs that Debian's cups-filters, r-doc-pdf and asymptote-doc install and decoding
// the content streams of their first three pages, as the text driver does; the page tree of a
// long manual; and the filters on their own over generated data.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cv/pdf/document.hpp"
#include "cv/pdf/filters.hpp"

namespace {

using namespace tessivo::cv::pdf;

// Paths absent on this machine are skipped by installed_pdfs, so the set measured, and the files
// counter, depend on which packages are installed.
const std::vector<std::string> kDebianPdfs = {
    "/usr/share/cups/data/default-testpage.pdf",
    "/usr/share/cups/data/form_english.pdf",
    "/usr/share/cups/data/form_russian.pdf",
    "/usr/share/cups/data/classified.pdf",
    "/usr/share/R/doc/manual/R-admin.pdf",
    "/usr/share/R/doc/manual/R-data.pdf",
    "/usr/share/R/doc/manual/R-exts.pdf",
    "/usr/share/R/doc/manual/R-FAQ.pdf",
    "/usr/share/R/doc/manual/R-intro.pdf",
    "/usr/share/R/doc/manual/R-ints.pdf",
    "/usr/share/R/doc/manual/R-lang.pdf",
    "/usr/share/R/doc/manual/refman.pdf",
    "/usr/share/doc/asymptote/asymptote.pdf",
    "/usr/share/doc/asymptote/asy-latex.pdf",
    "/usr/share/doc/asymptote/asyRefCard.pdf",
    "/usr/share/doc/asymptote/CAD.pdf",
    "/usr/share/doc/asymptote/TeXShopAndAsymptote.pdf",
};

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Reads every present file into memory before any timing, so the loops measure parsing and
// decoding, not disk reads.
std::vector<std::string> installed_pdfs() {
    std::vector<std::string> files;
    for (const std::string& path : kDebianPdfs) {
        if (std::filesystem::exists(path)) files.push_back(read_file(path));
    }
    return files;
}

// Decoded content bytes of the first three pages.
std::size_t first_pages_content(const Document& document) {
    // Pages without a dictionary or a Contents entry are skipped, and a stream that fails to
    // decode adds nothing, so damaged pages lower the total instead of stopping the walk.
    std::size_t total = 0;
    for (const ObjectId id : document.page_ids(3)) {
        const auto page = document.find_object(id);
        if (!page || !page->dictionary()) continue;
        const auto stored = page->dictionary()->find("Contents");
        if (!stored) continue;
        const Object contents = resolve_reference(document, *stored);
        // Contents may be one stream or an array of streams. A single one is wrapped so both
        // shapes go through the same loop, and each part is resolved again in case it is a
        // reference.
        std::vector<Object> parts =
            contents.is_array() ? contents.array_items() : std::vector<Object>{contents};
        for (const Object& part : parts) {
            const auto decoded = decode_stream(document, resolve_reference(document, part));
            if (decoded) total += decoded->size();
        }
    }
    return total;
}

void BM_LoadAndFirstPages(benchmark::State& state) {
    const std::vector<std::string> files = installed_pdfs();
    if (files.empty()) {
        state.SkipWithError("no Debian PDF installed");
        return;
    }
    std::size_t input = 0;
    for (const std::string& file : files) input += file.size();
    for (auto _ : state) {
        std::size_t content = 0;
        for (const std::string& file : files) {
            const auto document = load_pdf_document(file);
            if (document) content += first_pages_content(*document);
        }
        benchmark::DoNotOptimize(content);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input));
    state.counters["files"] = static_cast<double>(files.size());
}
BENCHMARK(BM_LoadAndFirstPages)->Unit(benchmark::kMillisecond);

// The same files without the page walk; the gap to BM_LoadAndFirstPages is the cost of finding the
// first pages and decoding their content.
void BM_LoadOnly(benchmark::State& state) {
    const std::vector<std::string> files = installed_pdfs();
    if (files.empty()) {
        state.SkipWithError("no Debian PDF installed");
        return;
    }
    for (auto _ : state) {
        for (const std::string& file : files) {
            auto document = load_pdf_document(file);
            benchmark::DoNotOptimize(document);
        }
    }
}
BENCHMARK(BM_LoadOnly)->Unit(benchmark::kMillisecond);

// The whole page tree of the 2,415-page reference manual: every page object is loaded, most of
// them from object streams.
void BM_WholePageTree(benchmark::State& state) {
    const std::string path = "/usr/share/R/doc/manual/refman.pdf";
    if (!std::filesystem::exists(path)) {
        state.SkipWithError("refman.pdf not installed");
        return;
    }
    // Read once outside the loop; each iteration loads the document afresh and walks the whole
    // tree, and the page count is consumed so the walk is kept.
    const std::string file = read_file(path);
    for (auto _ : state) {
        const auto document = load_pdf_document(file);
        benchmark::DoNotOptimize(document->page_ids().size());
    }
}
BENCHMARK(BM_WholePageTree)->Unit(benchmark::kMillisecond);

// Content-like text: operators and strings with some repetition.
std::string content_text(std::size_t size) {
    // A fixed seed gives the same text on every run; the final resize cuts the last piece so the
    // result is exactly size bytes.
    std::mt19937 random(5112);
    const std::vector<std::string> pieces = {
        "BT ",  "/F1 10 Tf ", "(the applicant) Tj ",    "12.5 0 Td ", "[(CV) -250 (2024)] TJ ",
        "ET\n", "0 0 1 rg ",  "q 1 0 0 1 72 720 cm Q\n"};
    std::string out;
    while (out.size() < size) out += pieces[random() % pieces.size()];
    out.resize(size);
    return out;
}

void BM_Flate(benchmark::State& state) {
    // 4 << 20 is 4 MiB of text, packed once with zlib at its default level into a buffer of
    // compressBound size, then trimmed to the packed length; throughput is counted in unpacked
    // bytes.
    const std::string text = content_text(4 << 20);
    std::string packed(compressBound(static_cast<uLong>(text.size())), '\0');
    uLongf packed_size = static_cast<uLongf>(packed.size());
    compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
             reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()));
    packed.resize(packed_size);
    for (auto _ : state) benchmark::DoNotOptimize(flate_decode(packed));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Flate)->Unit(benchmark::kMillisecond);

void BM_Lzw(benchmark::State& state) {
    // A full-table run of zeros, repeated: the decoder's copy path.
    std::string codes;
    uint32_t buffer = 0;
    int bits = 0;
    // Appends a code of width bits, most significant bit first, emitting each whole byte as it
    // fills; fewer than 8 pending bits stay in buffer.
    const auto put = [&](int code, int width) {
        buffer = (buffer << width) | static_cast<uint32_t>(code);
        bits += width;
        while (bits >= 8) {
            codes.push_back(static_cast<char>((buffer >> (bits - 8)) & 0xFF));
            bits -= 8;
        }
    };
    for (int round = 0; round < 4; ++round) {
        // 256 is the LZW clear code: 9 bits wide at the start, 12 bits in later rounds because the
        // table is full by then.
        put(256, round == 0 ? 9 : 12);
        put(0, 9);
        // Each code is the one the decoder is about to add, so it expands to the previous string
        // plus its first byte: after the single 0, code 258 gives 2 zeros, 259 gives 3, and so on
        // up to 3,839, about 7.4 million zero bytes a round. Widths step up at codes 511, 1023 and
        // 2047, one before each power of two, as PDF's default early change expects.
        for (int code = 258; code < 4096; ++code) {
            put(code, code <= 510 ? 9 : code <= 1022 ? 10 : code <= 2046 ? 11 : 12);
        }
    }
    // produced keeps the size from the last iteration, and a failed decode gives 0, so throughput
    // is reported in decoded bytes.
    std::size_t produced = 0;
    for (auto _ : state) {
        const auto out = lzw_decode(codes);
        produced = out ? out->size() : 0;
        benchmark::DoNotOptimize(produced);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(produced));
}
BENCHMARK(BM_Lzw)->Unit(benchmark::kMillisecond);

void BM_PngPredictor(benchmark::State& state) {
    constexpr std::size_t kRow = 3 * 1000;  // an RGB image 1,000 pixels wide
    std::string rows;
    std::mt19937 random(12);
    for (int r = 0; r < 1000; ++r) {
        // Each 3,001-byte row starts with a PNG filter type byte cycling 0 to 4 (None, Sub, Up,
        // Average, Paeth), followed by random pixel bytes, so every filter gets an equal share of
        // rows.
        rows.push_back(static_cast<char>(r % 5));
        for (std::size_t i = 0; i < kRow; ++i) rows.push_back(static_cast<char>(random() & 0xFF));
    }
    for (auto _ : state) benchmark::DoNotOptimize(png_unpredict(rows, kRow, 3));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(rows.size()));
}
BENCHMARK(BM_PngPredictor)->Unit(benchmark::kMillisecond);

void BM_Ascii85(benchmark::State& state) {
    const std::string text = content_text(1 << 20);
    std::string encoded;
    // 1 << 20 is a multiple of 4, so every group is full. Four bytes are read as a big-endian
    // number and written as five base-85 digits from '!', without the 'z' shorthand, so 1,048,576
    // bytes become 1,310,720 plus the ~> end marker.
    for (std::size_t i = 0; i < text.size(); i += 4) {
        uint32_t value = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            value = value * 256 + static_cast<unsigned char>(text[i + j]);
        }
        char group[5];
        for (int j = 4; j >= 0; --j) {
            group[j] = static_cast<char>('!' + value % 85);
            value /= 85;
        }
        encoded.append(group, 5);
    }
    encoded += "~>";
    for (auto _ : state) benchmark::DoNotOptimize(ascii85_filter(encoded));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(encoded.size()));
}
BENCHMARK(BM_Ascii85)->Unit(benchmark::kMillisecond);

}  // namespace
