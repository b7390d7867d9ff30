// Parsing throughput: every corpus message, in full and headers only, and one large message
// with an attachment, as the scan meets them.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mime/parser.hpp"

namespace {

using tessivo::mime::parse_message;

// Reads every regular file under the corpus's email folder, at any depth and skipping README.md,
// once per process. The static is filled on the first call, so file reading never falls inside a
// timed loop; binary mode lets CR LF line ends reach the parser unchanged.
const std::vector<std::string>& corpus_messages() {
    static const std::vector<std::string> messages = [] {
        std::vector<std::string> out;
        for (const auto& entry :
             std::filesystem::recursive_directory_iterator(TESSIVO_CORPUS_DIR "/email")) {
            if (!entry.is_regular_file() || entry.path().filename() == "README.md") continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream buffer;
            buffer << in.rdbuf();
            out.push_back(buffer.str());
        }
        return out;
    }();
    return messages;
}

// A typical application: a short text part, an HTML part and a 4 MiB base64 attachment.
const std::string& large_message() {
    // Built once on the first call. The attachment body is 4 * 1024 * 1024 / 78 = 53,773 lines of
    // 76 characters plus CR LF, so 53,773 * 78 = 4,194,294 bytes, just under 4 MiB.
    static const std::string message = [] {
        std::string m =
            "From: Applicant <a@example.org>\r\nSubject: Bewerbung\r\nMIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
            "--outer\r\nContent-Type: multipart/alternative; boundary=\"inner\"\r\n\r\n"
            "--inner\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
        for (int i = 0; i < 200; ++i)
            m += "Sehr geehrte Damen und Herren, anbei meine Unterlagen.\r\n";
        m += "--inner\r\nContent-Type: text/html; charset=utf-8\r\n\r\n";
        for (int i = 0; i < 200; ++i) m += "<p>Sehr geehrte Damen und Herren -- anbei.</p>\r\n";
        m += "--inner--\r\n\r\n--outer\r\nContent-Type: application/pdf; name=\"cv.pdf\"\r\n"
             "Content-Transfer-Encoding: base64\r\n"
             "Content-Disposition: attachment; filename=\"cv.pdf\"\r\n\r\n";
        const std::string line(76, 'Q');
        for (int i = 0; i < 4 * 1024 * 1024 / 78; ++i) m += line + "\r\n";
        m += "--outer--\r\n";
        return m;
    }();
    return message;
}

// Counts the corpus bytes once, outside the timed loop. Each iteration parses every message, and
// bytes and items are scaled by the iteration count so the report gives bytes and messages per
// second.
void parse_corpus(benchmark::State& state, bool headers_only) {
    const std::vector<std::string>& messages = corpus_messages();
    size_t bytes = 0;
    for (const std::string& m : messages) bytes += m.size();
    for (auto _ : state) {
        for (const std::string& m : messages) {
            auto parsed = parse_message(m, headers_only);
            // Keeps the parse result alive so the call cannot be dropped as unused.
            benchmark::DoNotOptimize(parsed);
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(messages.size()));
}

void BM_ParseCorpusFull(benchmark::State& state) {
    parse_corpus(state, false);
}
void BM_ParseCorpusHeadersOnly(benchmark::State& state) {
    parse_corpus(state, true);
}

// Set beside its full twin, the headers-only run shows how much of the time goes to the multipart
// body and its 4 MiB attachment.
void parse_large(benchmark::State& state, bool headers_only) {
    const std::string& m = large_message();
    for (auto _ : state) {
        auto parsed = parse_message(m, headers_only);
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(m.size()));
}

void BM_ParseLargeFull(benchmark::State& state) {
    parse_large(state, false);
}
void BM_ParseLargeHeadersOnly(benchmark::State& state) {
    parse_large(state, true);
}

BENCHMARK(BM_ParseCorpusFull);
BENCHMARK(BM_ParseCorpusHeadersOnly);
BENCHMARK(BM_ParseLargeFull);
BENCHMARK(BM_ParseLargeHeadersOnly);

}  // namespace
