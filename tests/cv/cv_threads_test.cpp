// The CV reader under several threads that share one CompiledSearch, as the parallel scan runs it.

#include <gtest/gtest.h>
#include <leptonica/allheaders.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../support/bounded_wait.hpp"
#include "cv/cv.hpp"
#include "cv/ocr.hpp"
#include "cv_message.hpp"
#include "keywords.hpp"
#include "mime/parser.hpp"
#include "pdf/pdf_fixture.hpp"
#include "platform/ocr.hpp"
#include "platform/pixdecode.hpp"

namespace tessivo::cv {
namespace {

using testing_support::File;
using testing_support::message_with;
using testing_support::source_file;

constexpr size_t kThreads = 8;

// Runs `work(t)` on kThreads threads that start together.
template <typename Work>
void on_threads(Work work) {
    // waiting counts threads that have not yet started. Each thread subtracts itself and spins
    // until the count reaches zero, so the work of all kThreads threads begins together. The
    // counter lives on this frame, which the joins below keep alive until every thread is done.
    std::atomic<size_t> waiting{kThreads};
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (size_t t = 0; t < kThreads; ++t) {
        // t is copied so that each thread keeps its own index, while work and waiting are shared
        // by reference.
        threads.emplace_back([&, t] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0) std::this_thread::yield();
            work(t);
        });
    }
    // The alarm is held in a local, so it stays armed through every join and reports when the
    // threads do not all finish within kWaitLimit.
    const auto alarm = testing_support::end_test_unless_done_within(
        testing_support::kWaitLimit, fmt::format("the {} threads did not all finish", kThreads));
    for (std::thread& thread : threads) thread.join();
}

// The photograph again as a PNG, at half its size.
std::string photo_png() {
    const std::string photo = source_file("tests/cv/fixtures/ocr/photographed-cv.jpg");
    auto pix = platform::decode_jpeg(
        photo, 2, {.max_pixels = 100'000'000, .max_memory = uint64_t{64} << 20, .max_scans = 256});
    EXPECT_TRUE(pix);
    // A failed decode has already recorded a test failure, and an empty string is returned.
    if (!pix) return {};
    l_uint8* data = nullptr;
    size_t size = 0;
    // pixWriteMemPng allocates the buffer it hands back. Its bytes are copied into the string, and
    // the buffer is then released with free.
    EXPECT_EQ(pixWriteMemPng(&data, &size, pix->get(), 0.0F), 0);
    std::string png(reinterpret_cast<const char*>(data), size);
    std::free(data);
    return png;
}

// Messages carrying every kind of CV the reader takes.
std::vector<std::string> cv_messages() {
    const std::string photo = source_file("tests/cv/fixtures/ocr/photographed-cv.jpg");
    const std::string scan = source_file("tests/cv/fixtures/ocr/scanned-cv.pdf");
    const std::string docx = source_file("tests/cv/fixtures/libreoffice-cv.docx");
    const std::string pdf = source_file("tests/corpus/pdf/plain.pdf");
    const std::string streams = source_file("tests/corpus/pdf/object_streams.pdf");
    // The order matters, because the checks below read message 0 as text readable without OCR, 1
    // as the photograph, 2 as the scan and 3 as the PNG.
    return {
        message_with({{"cv.pdf", pdf}, {"cv.docx", docx}, {"notes.txt", "Hobbies: sailing"}}),
        message_with({{"photo.jpg", photo}}),
        message_with({{"scan.pdf", scan}, {"more.pdf", streams}}),
        message_with({{"photo.png", photo_png()}, {"letter.txt", "Dear Sir"}}),
        message_with({{"readme.docx", source_file("tests/cv/fixtures/pandoc-readme.docx")}}),
    };
}

// Each message is first read in one thread on a search of its own, with and without OCR. Then
// kThreads threads share one search and must give exactly those texts.
TEST(CvThreads, EightThreadsReadWhatOneThreadReads) {
    const std::vector<std::string> raw = cv_messages();
    std::vector<mime::Message> messages;
    for (const std::string& r : raw) {
        auto message = mime::parse_message(r, false);
        ASSERT_TRUE(message);
        messages.push_back(std::move(*message));
    }
    Criteria criteria;
    // Indexed by the ocr flag, [0] without OCR and [1] with it, each in message order.
    std::vector<std::string> expected[2];
    {
        const CompiledSearch alone = compile_search(criteria);
        for (const bool ocr : {false, true}) {
            for (const mime::Message& m : messages) {
                expected[ocr].push_back(read_cv_texts(alone, m, ocr));
            }
        }
        EXPECT_EQ(alone.ocr.engines(), 1U) << "one thread uses one engine";
    }
    // These checks keep the comparison from passing on empty texts: OCR did read the pictures and
    // the scan, and message 0 gives text without OCR.
    ASSERT_NE(expected[1][1].find("Kowalczyk"), std::string::npos) << "the photograph is read";
    ASSERT_NE(expected[1][2].find("Lindqvist"), std::string::npos) << "the scan is read";
    ASSERT_NE(expected[1][3].find("Kowalczyk"), std::string::npos) << "the PNG is read";
    ASSERT_NE(expected[0][0], "");

    const CompiledSearch shared = compile_search(criteria);
    std::mutex lock;
    std::vector<std::string> differences;
    on_threads([&](size_t t) {
        // Each thread starts at another message, so that different kinds overlap.
        for (size_t i = 0; i < messages.size(); ++i) {
            // Thread t starts at message t and moves on by one each step. A read goes without OCR
            // when t + i is a multiple of 3, so thread 2 at step 1 reads message 3 without OCR.
            const size_t m = (t + i) % messages.size();
            const bool ocr = (t + i) % 3 != 0;
            const std::string text = read_cv_texts(shared, messages[m], ocr);
            // The vector is shared between threads, so each push is made under the lock.
            if (text != expected[ocr][m]) {
                const std::lock_guard<std::mutex> held(lock);
                differences.push_back("thread " + std::to_string(t) + " message " +
                                      std::to_string(m) + ":\n" + text);
            }
        }
    });
    // front() is streamed only when the expectation fails, so it is never called on an empty
    // vector.
    EXPECT_TRUE(differences.empty()) << differences.front();
    // However the reads overlapped, the shared pool made at least one engine and no more than
    // kMaxOcrEngines.
    EXPECT_GE(shared.ocr.engines(), 1U);
    EXPECT_LE(shared.ocr.engines(), kMaxOcrEngines);
}

// Creates real engines while counting them and how many are created at the same time.
struct CountingCreate {
    std::atomic<int> created{0};
    std::atomic<int> creating{0};
    // The peak of creating, raised by compare-and-swap.
    std::atomic<int> most_creating{0};
    std::atomic<int> finished{0};
    // Set when a creation began while another was running and none had yet completed.
    std::atomic<bool> first_overlapped{false};

    // The returned function captures this and environment by reference, so both must outlive every
    // pool that may call it.
    OcrPool::Create with(const platform::Environment& environment) {
        return [this, &environment] {
            const int now = ++creating;
            int most = most_creating.load();
            // Raises most_creating to now unless a larger value is already stored. On failure
            // compare_exchange_weak reloads most, so the loop also ends when another thread has
            // stored a higher peak.
            while (now > most && !most_creating.compare_exchange_weak(most, now)) {
            }
            // Two creations at once before any has finished means that the first one did not run
            // alone.
            if (now > 1 && finished.load() == 0) first_overlapped = true;
            ++created;
            std::unique_ptr<platform::OcrEngine> engine = platform::create_ocr_engine(environment);
            ++finished;
            --creating;
            return engine;
        };
    }
};

// With a cap of 2, eight threads get at most 2 engines. With the largest cap, one or three busy
// threads get no more engines than there are threads. Each case uses a fresh pool and a fresh
// counter.
TEST(CvThreads, PoolStaysWithinItsCapAndItsConcurrentUsers) {
    const platform::Environment& environment = platform::system_environment();
    const struct {
        size_t cap;
        size_t threads_used;  // of kThreads, the others do nothing
        size_t most_engines;
    } cases[] = {
        {2, kThreads, 2},
        {kMaxOcrEngines, 1, 1},
        {kMaxOcrEngines, 3, 3},
    };
    for (const auto& c : cases) {
        const OcrPool pool(c.cap);
        CountingCreate counting;
        const OcrPool::Create create = counting.with(environment);
        std::atomic<int> holding{0};
        std::atomic<int> most_holding{0};
        on_threads([&](size_t t) {
            // Threads past threads_used still pass the start barrier in on_threads, then do
            // nothing.
            if (t >= c.threads_used) return;
            for (int round = 0; round < 3; ++round) {
                const OcrPool::Lease lease = pool.acquire(create);
                ASSERT_TRUE(lease);
                const int now = ++holding;
                int most = most_holding.load();
                while (now > most && !most_holding.compare_exchange_weak(most, now)) {
                }
                // Holding each lease for 20 ms makes the busy threads overlap, so the peak of
                // concurrent holders is actually reached.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                --holding;
            }
        });
        EXPECT_LE(pool.engines(), c.most_engines) << c.cap << " " << c.threads_used;
        // Every engine created stays in the pool: the count of creations equals its engines.
        EXPECT_EQ(static_cast<size_t>(counting.created.load()), pool.engines());
        EXPECT_LE(static_cast<size_t>(most_holding.load()), c.most_engines);
        EXPECT_EQ(pool.status(), OcrPool::Status::Ready);
    }
}

TEST(CvThreads, PdfsThatWaitForMemoryReadAsTheyDoAlone) {
    // A page of 2,000 runs of text whose resources hold an array of 100,000 elements: about
    // 31 MB charged.
    std::string content;
    for (int i = 0; i < 2'000; ++i) {
        content += "(" + std::to_string(i) + " words words words words words words ) Tj ";
    }
    std::string filler = "<< /ProcSet [/PDF /Text] /Filler [";
    for (int i = 0; i < 100'000; ++i) filler += "0 ";
    filler += "] >>";
    const std::string pdf = pdf::testing::pages_pdf({content}, filler);
    // This read uses no memory gate and gives the text that each gated read must reproduce.
    const std::string alone = read_document_text(DocumentKind::Pdf, pdf);
    ASSERT_NE(alone.find("300 words"), std::string::npos);
    // The younger accounts share 24 MB: one such document is read at a time, the others wait.
    const MemoryGate memory(64'000'000, 40'000'000);
    std::mutex lock;
    std::vector<std::string> texts;
    on_threads([&](size_t) {
        for (int round = 0; round < 3; ++round) {
            // Passing the gate makes every read charge it. A read that has to wait must still give
            // the same text, not an empty one.
            std::string text = read_document_text(DocumentKind::Pdf, pdf, &memory);
            const std::lock_guard<std::mutex> held(lock);
            texts.push_back(std::move(text));
        }
    });
    ASSERT_EQ(texts.size(), kThreads * 3);
    for (const std::string& text : texts) EXPECT_EQ(text, alone);
    // After all 24 reads, every charge has been returned.
    EXPECT_EQ(memory.held(), 0U);
}

TEST(CvThreads, UnavailableOcrIsTriedOnceAndSeenByEveryThread) {
    const std::filesystem::path empty =
        std::filesystem::temp_directory_path() / "tessivo-threads-no-data";
    std::filesystem::create_directories(empty);
    // The lookup answers TESSDATA_PREFIX with an empty directory and every other name with
    // nothing; the second function also gives nothing.
    const platform::Environment no_data{
        [&empty](std::string_view name) -> std::optional<std::string> {
            if (name == "TESSDATA_PREFIX") return empty.string();
            return std::nullopt;
        },
        [] { return std::optional<std::string>(); }};
    const OcrPool pool;
    const MemoryGate memory(kMemoryBudget, kMemoryAccountLimit);
    CountingCreate counting;
    const OcrPool::Create create = counting.with(no_data);
    const std::string photo = source_file("tests/cv/fixtures/ocr/photographed-cv.jpg");
    std::atomic<int> leases{0};
    ::testing::internal::CaptureStderr();
    on_threads([&](size_t) {
        for (int round = 0; round < 3; ++round) {
            // A lease from the pool and a non-empty ocr_image result both count as success.
            // Neither may happen, and neither may write to stderr.
            if (pool.acquire(create)) ++leases;
            // The pool's own engines would come from the system's data: none is made either.
            if (!ocr_image(pool, memory, photo).empty()) ++leases;
        }
    });
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(leases.load(), 0);
    EXPECT_EQ(counting.created.load(), 1) << "the first failure is remembered";
    EXPECT_EQ(pool.status(), OcrPool::Status::Unavailable);
    EXPECT_EQ(pool.engines(), 0U);
}

TEST(CvThreads, FirstEngineIsCreatedAloneThenOthersAlongside) {
    const OcrPool pool;
    CountingCreate counting;
    const OcrPool::Create create = counting.with(platform::system_environment());
    std::atomic<int> empty_leases{0};
    on_threads([&](size_t) {
        const OcrPool::Lease lease = pool.acquire(create);
        if (!lease) ++empty_leases;
        // Each lease is held for 50 ms, so the leases overlap and the pool grows to
        // kMaxOcrEngines.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
    EXPECT_EQ(empty_leases.load(), 0);
    EXPECT_EQ(pool.engines(), kMaxOcrEngines) << "eight threads at once fill the pool";
    EXPECT_FALSE(counting.first_overlapped.load()) << "the first creation runs alone";
    // Since the first creation runs alone, the later ones overlap at most kMaxOcrEngines − 1 at a
    // time.
    EXPECT_LE(static_cast<size_t>(counting.most_creating.load()), kMaxOcrEngines - 1);
}

}  // namespace
}  // namespace tessivo::cv
