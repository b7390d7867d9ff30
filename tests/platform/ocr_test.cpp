/*
 * Covers the OCR layer: the scaling rule for large pictures, turning locale variables into
 * language data codes, building an engine with and without language data, recognising a
 * photographed page fixture, and each way a recognition fails (too large, timed out, undecodable,
 * tangled noise). Further tests check thread use under OpenMP settings, the partial text kept at a
 * deadline, and that a prepared gray picture stays 8-bit. Fixtures are read from the source tree,
 * and the recognition tests need English language data installed. One engine is reused across
 * calls within a test, to show that a failure leaves it able to read the next picture.
 */
#include "platform/ocr.hpp"

#include <gtest/gtest.h>

#include <leptonica/allheaders.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "../support/bounded_wait.hpp"
#include "cv/pdf/images.hpp"
#include "hostile_pictures.hpp"

namespace tessivo::platform {
namespace {

namespace fs = std::filesystem;

// Reads the fixture's whole contents as binary bytes, with no newline translation.
std::string fixture(const std::string& name) {
    std::ifstream in(fs::path(TESSIVO_SOURCE_DIR) / "tests/cv/fixtures/ocr" / name,
                     std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The longest side is limited to 2600 and the aspect ratio kept: 10000x5000 shrinks by 2600/10000
// to 2600x1300, and 2600x4000 by 0.65 to 1690x2600. A side of 1 stays 1, and pictures already
// within the limit are unchanged.
TEST(OcrScaledSize, OnlyPicturesOverTheLongestSideShrink) {
    const struct {
        uint32_t width, height, scaled_width, scaled_height;
    } cases[] = {
        {10'000, 5'000, 2'600, 1'300},
        {2'600, 4'000, 1'690, 2'600},
        {2'600, 2'000, 2'600, 2'000},
        {3'000, 1, 2'600, 1},
        {1, 1, 1, 1},
        {2'601, 2'601, 2'600, 2'600},
    };
    for (const auto& c : cases) {
        const auto [w, h] = ocr_scaled_size(c.width, c.height, 2'600);
        EXPECT_EQ(w, c.scaled_width) << c.width << "x" << c.height;
        EXPECT_EQ(h, c.scaled_height) << c.width << "x" << c.height;
    }
}

// Entries come from the colon list first, in order, then from the locale; English and C or POSIX
// add no code, and region, charset and @ modifiers are dropped. Variants that map to one data file
// appear once (pt_BR and pt, nb and nn), while zh_TW and zh_CN give different files. Unknown or
// empty entries are skipped.
TEST(OcrLanguagesOf, LocaleNamesToDataFiles) {
    using L = std::vector<std::string>;
    const struct {
        std::optional<std::string> language, lang;
        L codes;
    } cases[] = {
        {std::nullopt, std::nullopt, {}},
        {std::nullopt, "de_DE.UTF-8", {"deu"}},
        {std::nullopt, "C.UTF-8", {}},
        {std::nullopt, "en_GB.UTF-8", {}},
        {"fr:nl_BE", "de_DE.UTF-8", {"fra", "nld", "deu"}},
        {"pt_BR:pt", "pt_PT.UTF-8@euro", {"por"}},
        {"zh_TW:zh_CN", std::nullopt, {"chi_tra", "chi_sim"}},
        {"::xx:", "POSIX", {}},
        {"nb_NO:nn", std::nullopt, {"nor"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ocr_languages_of(c.language, c.lang), c.codes)
            << c.language.value_or("-") << " " << c.lang.value_or("-");
    }
}

TEST(OcrEngine, WithoutLanguageDataThereIsNoEngineAndNothingIsPrinted) {
    const fs::path empty = fs::temp_directory_path() / "tessivo-ocr-no-data";
    fs::create_directories(empty);
    // Only TESSDATA_PREFIX is answered, pointing at an empty folder, so no language data can be
    // found.
    const Environment environment{[&empty](std::string_view name) -> std::optional<std::string> {
                                      if (name == "TESSDATA_PREFIX") return empty.string();
                                      return std::nullopt;
                                  },
                                  [] { return std::optional<std::string>(); }};
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    // Both streams are captured around creation, to show a missing data set gives nullptr without
    // printing anything.
    EXPECT_EQ(create_ocr_engine(environment), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Turns the result into an optional failure, so EXPECT_EQ can compare failures directly; success
// gives nullopt.
std::optional<OcrFailure> failure_of(const std::expected<std::string, OcrFailure>& result) {
    if (result) return std::nullopt;
    return result.error();
}

TEST(OcrEngine, RecognisesAPhotographAndFailsQuietlyOnBrokenPictures) {
    // An unknown code is asked for next to a real one: the engine is still made, lists English
    // first and leaves the unknown code out.
    std::unique_ptr<OcrEngine> engine = OcrEngine::create(std::nullopt, {"deu", "xyz"});
    ASSERT_NE(engine, nullptr) << "English language data must be installed";
    EXPECT_EQ(engine->languages().substr(0, 3), "eng");
    EXPECT_EQ(engine->languages().find("xyz"), std::string::npos);

    const std::string photo = fixture("photographed-cv.jpg");
    ::testing::internal::CaptureStderr();
    OcrRequest request{.encoded = photo, .codec = PictureCodec::Jpeg, .max_pixels = 1'000'000};
    const auto text = engine->recognize(request);
    ASSERT_TRUE(text);
    for (const char* word : {"Curriculum Vitae", "Welder", "Kowalczyk", "blueprint"}) {
        EXPECT_NE(text->find(word), std::string::npos) << word << " in:\n" << *text;
    }
    EXPECT_EQ(text->find("\n\n"), std::string::npos) << "one line per recognised line";

    request.max_pixels = 1000;  // the decoded picture is checked too
    // At 1000 pixels the decoded photograph is over the limit, so the result is TooLarge rather
    // than text.
    EXPECT_EQ(failure_of(engine->recognize(request)), OcrFailure::TooLarge);

    request.max_pixels = 1'000'000;
    // A deadline of zero nanoseconds has already passed when recognition starts, so the result is
    // TimedOut.
    EXPECT_EQ(failure_of(engine->recognize(
                  request, WorkDeadline(std::chrono::nanoseconds(0), std::chrono::hours(1)))),
              OcrFailure::TimedOut);

    const OcrRequest broken{.encoded = "\x89PNG\r\n\x1A\n garbage",
                            .codec = PictureCodec::Png,
                            .max_pixels = 1'000'000};
    EXPECT_EQ(failure_of(engine->recognize(broken)), OcrFailure::Undecodable);
    // Every failure above has been quiet: nothing reached stderr while it was captured.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    // The engine still reads the next picture.
    request.codec = PictureCodec::Jpeg;
    request.reduction = 1;
    EXPECT_TRUE(engine->recognize(request).value_or("").starts_with("Curriculum"));
}

// Linux lists each thread of the process as one entry under /proc/self/task.
size_t threads_of_this_process() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++count;
    return count;
}

std::unique_ptr<OcrEngine> english_engine() {
    std::unique_ptr<OcrEngine> engine = OcrEngine::create(std::nullopt, {});
    EXPECT_NE(engine, nullptr) << "English language data must be installed";
    return engine;
}

// The photograph four times over, one copy below the other: a page of 24 lines.
PixPtr four_photographs() {
    // The page is four copies of the photograph stacked with pixRasterop, four times the height at
    // the same depth, so recognition has enough work to spread over threads or be cut off partway.
    const std::string photo = fixture("photographed-cv.jpg");
    std::expected<PixPtr, DecodeFailure> one =
        decode_jpeg(photo, 1, {.max_pixels = 10'000'000, .max_memory = 1 << 20, .max_scans = 1});
    EXPECT_TRUE(one);
    if (!one) return nullptr;
    const l_int32 w = pixGetWidth(one->get());
    const l_int32 h = pixGetHeight(one->get());
    PixPtr page(pixCreate(w, 4 * h, pixGetDepth(one->get())));
    for (l_int32 i = 0; i < 4; ++i)
        pixRasterop(page.get(), 0, i * h, w, h, PIX_SRC, one->get(), 0, 0);
    return page;
}

TEST(OcrThreads, OneThreadPerRecognitionWhateverOmpSays) {
    if (std::getenv("TESSIVO_OCR_THREADS_CHILD") == nullptr) {
        // OpenMP reads its environment once, when it loads: the recognition runs in a child
        // process that asks for eight threads and sets no limit.
        const std::string command =
            "env -u OMP_THREAD_LIMIT OMP_NUM_THREADS=8 OMP_DYNAMIC=false "
            "TESSIVO_OCR_THREADS_CHILD=1 '" +
            fs::read_symlink("/proc/self/exe").string() +
            "' --gtest_filter=OcrThreads.OneThreadPerRecognitionWhateverOmpSays >/dev/null 2>&1";
        // The child reruns this one test in the same binary with the OpenMP variables set; its
        // exit status is 0 only if all its checks passed.
        const auto ran = testing_support::run_shell(command);
        ASSERT_TRUE(ran) << ran.error();
        EXPECT_EQ(*ran, 0) << "the child saw more than its own thread";
        return;
    }
    std::unique_ptr<OcrEngine> engine = english_engine();
    ASSERT_NE(engine, nullptr);
    // Counted before recognition, so any thread OpenMP starts and keeps shows up as a difference
    // afterwards.
    const size_t before = threads_of_this_process();
    // OpenMP keeps the threads of a parallel region for the next one: any it started are there.
    const auto text = engine->recognize(
        four_photographs(), WorkDeadline(std::chrono::minutes(2), std::chrono::minutes(2)), 15'000);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("Kowalczyk"), std::string::npos);
    EXPECT_EQ(threads_of_this_process(), before);
}

TEST(OcrEngine, NoiseIsRefusedBeforeLayoutAndTheNextPictureIsRead) {
    std::unique_ptr<OcrEngine> engine = english_engine();
    ASSERT_NE(engine, nullptr);
    const std::string noise = testing_support::noise_png(2600);
    const OcrRequest tangled{
        .encoded = noise, .codec = PictureCodec::Png, .max_pixels = 10'000'000};
    EXPECT_EQ(failure_of(engine->recognize(tangled)), OcrFailure::Tangled);
    const std::string photo = fixture("photographed-cv.jpg");
    const OcrRequest next{.encoded = photo, .codec = PictureCodec::Jpeg, .max_pixels = 10'000'000};
    EXPECT_TRUE(engine->recognize(next).value_or("").starts_with("Curriculum"));
}

TEST(OcrEngine, RecognitionAtItsDeadlineKeepsTheLinesAlreadyRecognised) {
    std::unique_ptr<OcrEngine> engine = english_engine();
    ASSERT_NE(engine, nullptr);
    // The whole recognition's CPU time on this thread is measured so the deadlines below can fall
    // inside it.
    const auto start = thread_cpu_time();
    const auto whole = engine->recognize(
        four_photographs(), WorkDeadline(std::chrono::minutes(2), std::chrono::minutes(2)), 15'000);
    const auto took = thread_cpu_time() - start;
    ASSERT_TRUE(whole);
    // Deadlines inside the recognition, in the CPU time it took: the first that falls after the
    // layout gives part of the text.
    std::string part;
    // The shares are tried in a mixed order; a share that ends before layout gives no text and one
    // past the end gives all of it, so the first share that gives a non-empty, shorter text is
    // kept.
    for (const double share : {0.5, 0.7, 0.3, 0.85, 0.6, 0.4}) {
        const WorkDeadline deadline(
            std::chrono::duration_cast<std::chrono::nanoseconds>(took * share),
            std::chrono::hours(1));
        const auto text = engine->recognize(four_photographs(), deadline, 15'000);
        if (text && !text->empty() && text->size() < whole->size()) {
            part = *text;
            break;
        }
    }
    ASSERT_FALSE(part.empty()) << "no deadline kept part of the text of:\n" << *whole;
    EXPECT_TRUE(part.starts_with("Curriculum Vitae")) << part;
    // The partial text must match the whole text's start, and its first line must equal the
    // whole's first line.
    EXPECT_TRUE(whole->starts_with(part.substr(0, part.find('\n')))) << part;
}

TEST(PreparePicture, GrayStaysEightBit) {
    const std::string samples(size_t{200} * 100, '\x80');
    const std::optional<std::string> bmp = cv::pdf::raw_image_to_bmp(samples, 200, 100, 1);
    ASSERT_TRUE(bmp);
    // 200 by 100 is exactly 20000 pixels, so a picture right at max_pixels is accepted.
    const auto prepared =
        prepare_picture({.encoded = *bmp, .codec = PictureCodec::Bmp, .max_pixels = 20'000},
                        WorkDeadline(std::chrono::seconds(10), std::chrono::seconds(10)));
    ASSERT_TRUE(prepared);
    EXPECT_EQ(pixGetDepth(prepared->get()), 8);
}

}  // namespace
}  // namespace tessivo::platform
