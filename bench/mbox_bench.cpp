// Separator search over a large generated mailbox, the hand scan against the same pattern run by
// RE2, and the headers-only pass of a whole scan. The mailbox is written once to
// $TMPDIR/tessivo-bench.mbox and kept, so that other tools can be timed on the same file
// (for instance rg -c '^From - ').

#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "mbox.hpp"

namespace {

using namespace tessivo;

constexpr size_t kMailboxBytes = 256u << 20;

// Thunderbird-shaped messages: 1 to 8 KiB of text lines, some of them starting with "From " or
// "From - " as quoted mail does, and for every third message a base64 attachment of 16 to 128 KiB,
// as applications with a CV have.
std::string generated_mailbox_path() {
    const char* tmp = std::getenv("TMPDIR");
    const std::string path = std::string(tmp != nullptr ? tmp : "/tmp") + "/tessivo-bench.mbox";
    if (std::filesystem::exists(path) && std::filesystem::file_size(path) >= kMailboxBytes) {
        return path;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::mt19937 random(2107);
    const std::string words[] = {"application", "for",   "the",      "position", "of",
                                 "engineer",    "CV",    "attached", "regards",  "From",
                                 "experience",  "years", "team"};
    size_t written = 0;
    for (int n = 0; written < kMailboxBytes; ++n) {
        std::string message =
            "From - Tue Mar  5 09:07:02 2024\r\nX-Mozilla-Status: 0001\r\n"
            "X-Mozilla-Status2: 00000000\r\nFrom: Applicant <a" +
            std::to_string(n) + "@example.com>\r\nSubject: Application " + std::to_string(n) +
            "\r\nDate: Tue, 5 Mar 2024 09:07:02 +0100\r\n\r\n";
        const size_t target = 1024 + random() % 7168;
        while (message.size() < target) {
            switch (random() % 40) {
                case 0:
                    message += "From the desk of the applicant\r\n";
                    break;
                case 1:
                    message += "From - a quoted separator that is no separator\r\n";
                    break;
                default:
                    for (int w = 0; w < 12; ++w) {
                        message += words[random() % std::size(words)];
                        message += ' ';
                    }
                    message += "\r\n";
            }
        }
        if (n % 3 == 0) {
            static constexpr char kBase64[] =
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
            message +=
                "Content-Type: application/pdf; name=cv.pdf\r\n"
                "Content-Transfer-Encoding: base64\r\n\r\n";
            const size_t lines = (16384 + random() % 114688) / 78;
            for (size_t line = 0; line < lines; ++line) {
                for (int c = 0; c < 76; ++c) message += kBase64[random() % 64];
                message += "\r\n";
            }
        }
        message += "\r\n";
        out << message;
        written += message.size();
    }
    return path;
}

const mbox::MboxFile& mailbox() {
    static const mbox::MboxFile file = [] {
        const std::string path = generated_mailbox_path();
        auto opened = mbox::mbox_open(path, path);
        if (!opened) std::abort();
        return std::move(*opened);
    }();
    return file;
}

void BM_FindSeparators(benchmark::State& state) {
    const std::string_view bytes = mailbox().bytes();
    size_t count = 0;
    for (auto _ : state) {
        count = mbox::find_separators(bytes).size();
        benchmark::DoNotOptimize(count);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
    state.counters["separators"] = static_cast<double>(count);
}
BENCHMARK(BM_FindSeparators)->Unit(benchmark::kMillisecond);

void BM_FindSeparatorsRe2(benchmark::State& state) {
    static const re2::RE2 pattern(
        "(?m)^From - [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} "
        "[0-9]{4}\\r?$",
        re2::RE2::Latin1);
    const std::string_view bytes = mailbox().bytes();
    size_t count = 0;
    for (auto _ : state) {
        count = 0;
        re2::StringPiece input(bytes.data(), bytes.size());
        re2::StringPiece match;
        size_t pos = 0;
        while (pattern.Match(input, pos, input.size(), re2::RE2::UNANCHORED, &match, 1)) {
            ++count;
            pos = static_cast<size_t>(match.data() - input.data()) + match.size();
        }
        benchmark::DoNotOptimize(count);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
    state.counters["separators"] = static_cast<double>(count);
}
BENCHMARK(BM_FindSeparatorsRe2)->Unit(benchmark::kMillisecond);

// What a scan pays before any message is matched: every slot's headers-only parse and the
// deleted test.
void BM_HeadersOfEverySlot(benchmark::State& state) {
    const mbox::MboxFile& file = mailbox();
    for (auto _ : state) {
        size_t kept = 0;
        for (size_t i = 0; i < file.separators.size(); ++i) {
            const mbox::MboxEntry entry = mbox::mbox_entry_at(file, i);
            if (!mbox::is_expunged(entry.message.headers)) ++kept;
        }
        benchmark::DoNotOptimize(kept);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(file.bytes().size()));
}
BENCHMARK(BM_HeadersOfEverySlot)->Unit(benchmark::kMillisecond);

}  // namespace
