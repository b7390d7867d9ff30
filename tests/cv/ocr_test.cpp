/*
 * Tests the OCR path end to end: getting an engine from an OcrPool, planning a picture's memory
 * from its header alone, recognising single pictures with ocr_image, and reading a PDF's pictures
 * with ocr_pdf_images and page_images. Pictures and PDFs are built in the test from small headers
 * or a PdfBuilder, beside fixture files of a photographed and a scanned CV. Most tests make a pool
 * ready first and share a MemoryGate built from the real budget and account limit. They check that
 * the gate ends holding nothing, that refused input gives empty text quickly and silently, and
 * that identical pictures are recognised once.
 */
#include "cv/ocr.hpp"

#include <gtest/gtest.h>

#include <zlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "../platform/hostile_pictures.hpp"
#include "../support/bounded_wait.hpp"
#include "cv/cv.hpp"
#include "cv/fold.hpp"
#include "cv/limits.hpp"
#include "cv/pdf/document.hpp"
#include "cv_message.hpp"
#include "keywords.hpp"
#include "mime/parser.hpp"
#include "pdf/pdf_builder.hpp"
#include "platform/ocr.hpp"
#include "pystr.hpp"

namespace tessivo::cv {
namespace {

namespace fs = std::filesystem;
using pdf::testing::PdfBuilder;

// Reads a fixture file whole, in binary so image bytes are not altered.
std::string fixture(const std::string& name) {
    std::ifstream in(fs::path(TESSIVO_SOURCE_DIR) / "tests/cv/fixtures/ocr" / name,
                     std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Takes and at once drops a lease so the pool tries to create its engine, then reports whether
// that worked; tests assert on it before relying on recognition.
bool ready(const OcrPool& pool) {
    { const OcrPool::Lease lease = get_ocr_engine(pool); }
    return pool.status() == OcrPool::Status::Ready;
}

TEST(GetOcrEngine, WithoutLanguageDataOcrIsOffForTheCommandSilently) {
    const fs::path empty = fs::temp_directory_path() / "tessivo-bridge-no-data";
    fs::create_directories(empty);
    // TESSDATA_PREFIX names an empty directory and every other variable is unset, so no language
    // data can be found.
    const platform::Environment no_data{
        [&empty](std::string_view name) -> std::optional<std::string> {
            if (name == "TESSDATA_PREFIX") return empty.string();
            return std::nullopt;
        },
        [] { return std::optional<std::string>(); }};
    OcrPool pool;
    const MemoryGate memory(kMemoryBudget, kMemoryAccountLimit);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(get_ocr_engine(pool, no_data));
    EXPECT_EQ(pool.status(), OcrPool::Status::Unavailable);
    // Creation is never tried again, even where the data could now be found.
    EXPECT_FALSE(get_ocr_engine(pool));
    EXPECT_EQ(pool.status(), OcrPool::Status::Unavailable);
    // With the pool unavailable, a picture gives empty text, no engine is ever created and nothing
    // is written to stderr.
    EXPECT_EQ(ocr_image(pool, memory, fixture("photographed-cv.jpg")), "");
    EXPECT_EQ(pool.engines(), 0U);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(OcrImage, PhotographedCvGivesItsWords) {
    OcrPool pool;
    const MemoryGate memory(kMemoryBudget, kMemoryAccountLimit);
    ASSERT_TRUE(ready(pool));
    const std::string text = ocr_image(pool, memory, fixture("photographed-cv.jpg"));
    for (const char* word : {"Curriculum", "Kowalczyk", "Pipefitter", "shipyard"}) {
        EXPECT_NE(text.find(word), std::string::npos) << word << " in:\n" << text;
    }
    EXPECT_EQ(pool.status(), OcrPool::Status::Ready);
}

// The start of a PNG of 8-bit samples: RGB unless another colour type is given.
std::string png_header(uint32_t width, uint32_t height, char colour = 2, bool interlaced = false) {
    // Writes a value as four bytes, most significant first, as PNG stores integers.
    auto be32 = [](uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 8), static_cast<char>(v)};
    };
    // Signature, the IHDR chunk's length 13 and type, width, height, then bit depth 8, the colour
    // type, two zero bytes and the interlace flag; 4096 zero bytes follow, so only the header
    // carries anything.
    return std::string("\x89PNG\r\n\x1A\n", 8) + be32(13) + "IHDR" + be32(width) + be32(height) +
           std::string{'\x08', colour, '\0', '\0', static_cast<char>(interlaced)} +
           std::string(4096, '\0');
}

// Fixed leading bytes, then height and width as two bytes each, most significant first, then fixed
// bytes and 4096 filler bytes; only the dimensions vary.
std::string jpeg_header(unsigned width, unsigned height) {
    std::string out("\xFF\xD8\xFF\xC0\x00\x11\x08", 7);
    for (const unsigned v : {height, width}) {
        out += static_cast<char>(v >> 8);
        out += static_cast<char>(v & 0xFF);
    }
    return out + std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10) +
           std::string(4096, '\xAB');
}

TEST(PlanPicture, APictureHoldsTheMostOfDecodingScalingAndRecognition) {
    // Pixels of a square OCR_MAX_IMAGE_DIMENSION a side; the charges below add whole-picture
    // buffers to multiples of it.
    constexpr uint64_t page = uint64_t{OCR_MAX_IMAGE_DIMENSION} * OCR_MAX_IMAGE_DIMENSION;
    const struct {
        std::string what;
        std::string bytes;
        int reduction;
        uint64_t charge;  // in pixels
    } cases[] = {
        // Averaged to 4000 x 4000 while read, then scaled by 0.65.
        {"plain RGBA PNG of 8000 x 8000", png_header(8000, 8000, 6), 2, 16'000'000 + 3 * page},
        {"plain gray PNG of 8000 x 8000", png_header(8000, 8000, 0), 2, 16'000'000 + 3 * page},
        // A palette's indices cannot be averaged: full size, then scaled by 0.325.
        {"palette PNG of 8000 x 8000", png_header(8000, 8000, 3), 1, 64'000'000 + 5 * page},
        // All rows beside the picture.
        {"interlaced RGBA PNG of 6000 x 4000", png_header(6000, 4000, 6, true), 1,
         uint64_t{2} * 24'000'000 + 5 * uint64_t{2600} * 1733},
        {"RGB PNG of 5199 x 5199", png_header(5199, 5199), 1, 5199ULL * 5199 + 3 * page},
        {"RGB PNG of 1000 x 1000", png_header(1000, 1000), 1, kRecognitionCopies * 1'000'000},
        {"JPEG of 10400 x 10400", jpeg_header(10'400, 10'400), 4, 2600ULL * 2600 * 3},
    };
    // For the RGBA PNG of 8000 x 8000, reduction 2 halves each side while decoding, so 4000 x 4000
    // = 16,000,000 pixels plus three page buffers are charged; the interlaced 6000 x 4000 is
    // charged twice its 24,000,000 plus five of the 2600 x 1733 it is scaled to; the JPEG of 10400
    // read at a quarter is 2600 x 2600, charged three times.
    for (const auto& c : cases) {
        const std::optional<PicturePlan> plan = plan_picture(c.bytes);
        ASSERT_TRUE(plan) << c.what;
        EXPECT_EQ(plan->reduction, c.reduction) << c.what;
        EXPECT_EQ(plan->charge, c.charge) << c.what;
    }
    // A PNG bomb of 64 megapixels fits in what the accounts beside the oldest share: it is read
    // while the oldest is, rather than after it.
    const std::optional<PicturePlan> bomb = plan_picture(png_header(8000, 8000, 6));
    ASSERT_TRUE(bomb);
    EXPECT_LE(bomb->charge * kBytesPerPixel, kMemoryBudget - kMemoryAccountLimit);
    // More than an account may hold: refused before any pixel is decoded.
    const std::optional<PicturePlan> interlaced = plan_picture(png_header(8000, 8000, 6, true));
    ASSERT_TRUE(interlaced);
    EXPECT_GT(interlaced->charge * kBytesPerPixel, kMemoryAccountLimit);
}

TEST(OcrImage, RefusedAndBrokenPicturesGiveNothingQuickly) {
    OcrPool pool;
    const MemoryGate memory(kMemoryBudget, kMemoryAccountLimit);
    ASSERT_TRUE(ready(pool));
    const struct {
        std::string_view what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"no picture", "%PDF-1.4 not a picture"},
        {"a GIF is not read", std::string("GIF89a\x01\x00\x01\x00", 10)},
        {"PNG announcing 100,000 x 100,000", png_header(100'000, 100'000)},
        {"PNG of 64 Mpx and one row more", png_header(8'000, 8'001)},
        {"JPEG past the budget even at an eighth", jpeg_header(65'000, 65'000)},
        {"JPEG decoded reduced, but broken", jpeg_header(20'000, 20'000)},
        {"truncated photograph", fixture("photographed-cv.jpg").substr(0, 600)},
    };
    ::testing::internal::CaptureStderr();
    // Each case must come back empty within five seconds and leave the pool Ready, so a bad
    // picture never takes the engine down.
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ocr_image(pool, memory, c.bytes), "") << c.what;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.what;
        EXPECT_EQ(pool.status(), OcrPool::Status::Ready) << c.what;
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "the decoders stay silent";
}

TEST(OcrImage, RecognitionPastItsDeadlineGivesNothing) {
    OcrPool pool;
    const MemoryGate memory(kMemoryBudget, kMemoryAccountLimit);
    ASSERT_TRUE(ready(pool));
    // A CPU deadline of one millisecond is too short for the photograph and gives empty text; the
    // next call with the default time still reads it, so a cut-short recognition leaves the engine
    // usable.
    EXPECT_EQ(ocr_image(pool, memory, fixture("photographed-cv.jpg"),
                        {.cpu = std::chrono::milliseconds(1)}),
              "");
    EXPECT_NE(ocr_image(pool, memory, fixture("photographed-cv.jpg")), "");
}

// An 8 x 8 gray image stream, white unless another shade is given, with the given object number.
void white_image(PdfBuilder& builder, int number, char shade = '\xFF') {
    builder.stream(number,
                   "/Type /XObject /Subtype /Image /Width 8 /Height 8 /ColorSpace /DeviceGray "
                   "/BitsPerComponent 8",
                   std::string(64, shade));
}

// One page (3) whose /XObject resources are `xobjects`; objects from 10 on are free.
PdfBuilder page_with(const std::string& xobjects) {
    PdfBuilder builder;
    builder.object(1, "<< /Type /Catalog /Pages 2 0 R >>")
        .object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>")
        .object(3, "<< /Type /Page /Parent 2 0 R /Resources << /XObject " + xobjects + " >> >>");
    return builder;
}

TEST(OcrPdfImages, EachPictureAddsALineAndAStreamIsReadOnce) {
    OcrPool pool;
    const MemoryGate memory(kMemoryBudget, kMemoryAccountLimit);
    ASSERT_TRUE(ready(pool));

    PdfBuilder repeated = page_with("4 0 R");
    PdfBuilder many = page_with("4 0 R");
    std::string same_names;
    std::string distinct_names;
    // Each distinct picture gets its own shade, 0xFF minus i, so no two of the 40 streams hold the
    // same bytes and none is taken for another.
    for (int i = 0; i < 40; ++i) {
        same_names += "/Im" + std::to_string(i) + " 10 0 R ";
        distinct_names += "/Im" + std::to_string(i) + " " + std::to_string(10 + i) + " 0 R ";
        white_image(many, 10 + i, static_cast<char>(0xFF - i));
    }
    white_image(repeated, 10);
    repeated.object(4, "<< " + same_names + " >>");
    many.object(4, "<< " + distinct_names + " >>");

    const std::string repeated_file = repeated.build();
    const std::string many_file = many.build();
    // The same picture 40 times is recognised once and its text given each time.
    EXPECT_EQ(ocr_pdf_images(pool, memory, repeated_file, "abc"), "abc" + std::string(40, '\n'));
    // Of 40 different pictures, the first MAX_OCR_IMAGES_PER_PDF are read.
    EXPECT_EQ(ocr_pdf_images(pool, memory, many_file, ""),
              std::string(MAX_OCR_IMAGES_PER_PDF, '\n'));

    // An encrypted document, or one that cannot be loaded, keeps its text.
    PdfBuilder locked = page_with("<< /A 10 0 R >>");
    white_image(locked, 10);
    // An /Encrypt entry in the trailer marks the document encrypted; its pictures are not read and
    // the text passed in comes back as is.
    locked.object(9, "<< /Filter /Standard /V 1 /R 2 /O <00> /U <00> /P -4 >>")
        .trailer("/Encrypt 9 0 R /ID [<00><00>]");
    EXPECT_EQ(ocr_pdf_images(pool, memory, locked.build(), "kept"), "kept");
    EXPECT_EQ(ocr_pdf_images(pool, memory, "not a pdf", "kept"), "kept");
}

// The pictures the pool's one engine has been given so far.
uint64_t recognitions(const OcrPool& pool) {
    const OcrPool::Lease lease = get_ocr_engine(pool);
    return lease ? lease.engine().recognitions() : 0;
}

TEST(OcrPdfImages, PicturesOfTheSameBytesAreRecognisedOnceAndTheirTextGivenInPlace) {
    OcrPool pool(1);
    const MemoryGate memory(kMemoryBudget, kMemoryAccountLimit);
    ASSERT_TRUE(ready(pool));
    const std::string photo = fixture("photographed-cv.jpg");
    const std::string dct =
        "/Type /XObject /Subtype /Image /Width 10 /Height 10 /ColorSpace "
        "/DeviceGray /BitsPerComponent 8 /Filter /DCTDecode";
    // No width or height here, so each white stream adds its own; streams 20 and 22 differ only in
    // the order of those two keys.
    const std::string white =
        "/Type /XObject /Subtype /Image /ColorSpace /DeviceGray "
        "/BitsPerComponent 8";
    PdfBuilder builder = page_with("4 0 R");
    std::string names;
    for (int i = 0; i < 8; ++i) {
        names += "/Im" + std::to_string(i) + " " + std::to_string(10 + i) + " 0 R ";
        builder.stream(10 + i, dct, photo);
    }
    // The same 64 bytes as an 8 x 8 picture twice, and as a 4 x 16 one: another picture.
    builder.stream(20, white + " /Width 8 /Height 8", std::string(64, '\xFF'))
        .stream(21, white + " /Width 4 /Height 16", std::string(64, '\xFF'))
        .stream(22, white + " /Height 8 /Width 8", std::string(64, '\xFF'))
        .object(4, "<< " + names + "/W1 20 0 R /W2 21 0 R /W3 22 0 R >>");

    const uint64_t before = recognitions(pool);
    const std::string text = ocr_pdf_images(pool, memory, builder.build(), "");
    EXPECT_EQ(recognitions(pool) - before, 3U) << "the photograph once, the white pictures twice";
    // Recognising the photograph alone gives the text each of the eight copies must repeat.
    const std::string once = ocr_image(pool, memory, photo);
    ASSERT_NE(once.find("Kowalczyk"), std::string::npos);
    const std::string expected_photos = [&] {
        std::string joined;
        for (int i = 0; i < 8; ++i) joined += "\n" + once;
        return joined;
    }();
    // Eight photographs, each with its text after a newline, then three white pictures whose text
    // is empty, one newline each.
    EXPECT_EQ(text, expected_photos + "\n\n\n");
    EXPECT_EQ(memory.held(), 0U);
}

TEST(OcrPdfImages, ThePicturesOfOnePdfShareOneDeadline) {
    OcrPool pool(1);
    const MemoryGate memory(kMemoryBudget, kMemoryAccountLimit);
    ASSERT_TRUE(ready(pool));
    PdfBuilder builder = page_with("<< /A 10 0 R /B 11 0 R /C 12 0 R >>");
    // Three different pictures, the photograph and two white images of different shades, so none
    // is counted as a repeat.
    builder.stream(10, "/Type /XObject /Subtype /Image /Filter /DCTDecode",
                   fixture("photographed-cv.jpg"));
    white_image(builder, 11);
    white_image(builder, 12, '\xF0');
    const std::string file = builder.build();
    // A deadline spent before the first picture leaves none for the others: not one is tried.
    const uint64_t before = recognitions(pool);
    EXPECT_EQ(ocr_pdf_images(pool, memory, file, "kept", {.cpu = std::chrono::milliseconds(0)}),
              "kept");
    EXPECT_EQ(recognitions(pool), before);
    EXPECT_EQ(memory.held(), 0U);
    // With time left every picture is read, one line each.
    const std::string text = ocr_pdf_images(pool, memory, file, "kept");
    EXPECT_EQ(recognitions(pool) - before, 3U);
    EXPECT_TRUE(text.starts_with("kept\n")) << text;
    EXPECT_NE(text.find("Kowalczyk"), std::string::npos) << text;
}

// A PDF of one page per entry, each page's /XObject resources the entry; objects from 10 on are
// free.
PdfBuilder pages_with(const std::vector<std::string>& xobjects) {
    // Pages are objects 3 on, listed in order in the /Kids of node 2, whose /Count is their
    // number.
    PdfBuilder builder;
    std::string kids;
    for (size_t i = 0; i < xobjects.size(); ++i) {
        const std::string page = std::to_string(3 + i);
        kids += page + " 0 R ";
        builder.object(
            static_cast<int>(3 + i),
            "<< /Type /Page /Parent 2 0 R /Resources << /XObject " + xobjects[i] + " >> >>");
    }
    builder.object(1, "<< /Type /Catalog /Pages 2 0 R >>")
        .object(2, "<< /Type /Pages /Kids [" + kids + "] /Count " +
                       std::to_string(xobjects.size()) + " >>");
    return builder;
}

// Counts matches starting at each position, overlapping ones included, by searching again one byte
// past each find.
size_t occurrences(std::string_view text, std::string_view word) {
    size_t count = 0;
    for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
        ++count;
    }
    return count;
}

// The deadline counts the CPU time the pages cost, not the time they wait for a CPU; the wall
// bound far above it still ends a library that stalls. Each recognition is made to cost the
// given CPU and wall time (on clocks that count recognitions); the pages are judged by what
// was read.
TEST(OcrPdfImages, TheDeadlineCountsCpuTimeAndTheWallBoundStillHolds) {
    OcrPool pool(1);
    const MemoryGate memory(kMemoryBudget, kMemoryAccountLimit);
    ASSERT_TRUE(ready(pool));
    // The lease is dropped at once: with a pool of one engine, the pointer names the engine every
    // later lease gives, and its count drives the fake clocks.
    const platform::OcrEngine* engine = nullptr;
    {
        const OcrPool::Lease lease = get_ocr_engine(pool);
        engine = &lease.engine();
    }
    // Three pages, each the photograph as a picture of its own.
    const std::string photo = fixture("photographed-cv.jpg");
    PdfBuilder builder = pages_with({"<< /A 10 0 R >>", "<< /A 11 0 R >>", "<< /A 12 0 R >>"});
    for (int i = 0; i < 3; ++i) {
        // The /Width of each stream differs, 100, 101 and 102, so the three photographs are not
        // the same picture and each costs a recognition.
        builder.stream(
            10 + i,
            "/Type /XObject /Subtype /Image /Filter /DCTDecode /Width " + std::to_string(100 + i),
            photo);
    }
    const std::string file = builder.build();

    using std::chrono::seconds;
    const struct {
        const char* what;
        seconds cpu;   // per recognition
        seconds wall;  // per recognition
        size_t pages;  // read
    } cases[] = {
        {"an idle machine", seconds(15), seconds(15), 3},
        {"a loaded machine: every page waits for a CPU", seconds(15), seconds(50), 3},
        {"pages that cost more CPU", seconds(25), seconds(25), 2},
        {"a library that stalls", seconds(0), seconds(250), 2},
    };
    for (const auto& c : cases) {
        const uint64_t before = engine->recognitions();
        // Recognitions made since this case began; both fake clocks advance only with them.
        const auto count = [engine, before] {
            return static_cast<int64_t>(engine->recognitions() - before);
        };
        // With 15 s of CPU per recognition the third page starts at 30 s and is read; at 25 s it
        // would start at 50 s and is not. 50 s of wall time per page still lets all three be read,
        // while 250 s per page stops after two.
        const OcrTime time{
            .clocks = platform::WorkDeadline::Clocks{
                .cpu = [&] { return std::chrono::nanoseconds(c.cpu * count()); },
                .wall =
                    [&] { return platform::WorkDeadline::WallClock::time_point(c.wall * count()); },
            }};
        const std::string text = ocr_pdf_images(pool, memory, file, "", time);
        EXPECT_EQ(occurrences(text, "Kowalczyk"), c.pages) << c.what << ":\n" << text;
        EXPECT_EQ(memory.held(), 0U) << c.what;
    }
}

TEST(OcrPdfImages, APdfWithoutPicturesTakesNoEngine) {
    const OcrPool pool;
    const MemoryGate memory(kMemoryBudget, kMemoryAccountLimit);
    EXPECT_EQ(ocr_pdf_images(pool, memory, page_with("<< >>").build(), "kept"), "kept");
    EXPECT_EQ(pool.status(), OcrPool::Status::NotTried);
    EXPECT_EQ(memory.held(), 0U);
}

TEST(OcrPdfImages, ScannedCvGivesItsWords) {
    OcrPool pool;
    const MemoryGate memory(kMemoryBudget, kMemoryAccountLimit);
    ASSERT_TRUE(ready(pool));
    const std::string text = ocr_pdf_images(pool, memory, fixture("scanned-cv.pdf"), "");
    for (const char* word : {"Lindqvist", "Electrician", "installer", "Swedish"}) {
        EXPECT_NE(text.find(word), std::string::npos) << word << " in:\n" << text;
    }
    // Given empty text, the output starts with the newline placed before the first picture's text.
    EXPECT_TRUE(text.starts_with("\n"));
}

TEST(PageImages, ResourcesFoundUpThePageTree) {
    // Page 3 hangs below `levels` intermediate nodes; the top node (2) holds the resources.
    for (const int levels : {0, 3, MAX_RESOURCE_ANCESTORS - 1, MAX_RESOURCE_ANCESTORS}) {
        PdfBuilder builder;
        // Node 2 holds the resources: images 4 and 5, and 6, a dictionary rather than a stream, so
        // at most two images are found.
        builder.object(1, "<< /Type /Catalog /Pages 2 0 R >>")
            .object(2, "<< /Type /Pages /Kids [" + std::to_string(levels ? 100 : 3) +
                           " 0 R] /Count 1 /Resources << /XObject << /B 5 0 R /A 4 0 R /F 6 0 R "
                           ">> >> >>");
        white_image(builder, 4);
        white_image(builder, 5);
        builder.object(6, "<< /Not /AStream >>");
        // Intermediate nodes are 100 on, the first a kid of node 2 and the last the parent of page
        // 3; with levels 3, page 3 hangs under 102, which hangs under 101, then 100, then 2.
        for (int i = 0; i < levels; ++i) {
            const int number = 100 + i;
            const std::string kid = i + 1 < levels ? std::to_string(number + 1) : "3";
            const std::string parent = i == 0 ? "2" : std::to_string(number - 1);
            std::string node = "<< /Type /Pages /Kids [" + kid;
            node += " 0 R] /Count 1 /Parent " + parent;
            node += " 0 R >>";
            builder.object(number, node);
        }
        const std::string parent = levels ? std::to_string(99 + levels) : "2";
        builder.object(3, "<< /Type /Page /Parent " + parent + " 0 R >>");
        const std::string file = builder.build();
        auto document = pdf::load_pdf_document(file);
        ASSERT_TRUE(document);
        const pdf::Dictionary page = *document->find_object(pdf::ObjectId{3, 0})->dictionary();
        const std::vector<pdf::Object> streams = page_images(*document, page);
        // The top node is ancestor number levels + 1.
        const bool reached = levels + 1 <= MAX_RESOURCE_ANCESTORS;
        // With levels equal to MAX_RESOURCE_ANCESTORS, node 2 is one ancestor too far and no image
        // is found.
        ASSERT_EQ(streams.size(), reached ? 2U : 0U) << levels;
    }
}

TEST(PageImages, OwnResourcesHideTheInheritedOnes) {
    // Page 3 has /Resources of its own holding only /Font; its presence alone keeps the /XObject
    // of node 2 from being used.
    PdfBuilder builder;
    builder.object(1, "<< /Type /Catalog /Pages 2 0 R >>")
        .object(2,
                "<< /Type /Pages /Kids [3 0 R] /Count 1 /Resources << /XObject << /A 4 0 R >> >> "
                ">>")
        .object(3, "<< /Type /Page /Parent 2 0 R /Resources << /Font << >> >> >>");
    white_image(builder, 4);
    const std::string file = builder.build();
    auto document = pdf::load_pdf_document(file);
    ASSERT_TRUE(document);
    const pdf::Dictionary page = *document->find_object(pdf::ObjectId{3, 0})->dictionary();
    EXPECT_TRUE(page_images(*document, page).empty());
}

// An image-only PDF: one page holding a `side` x `side` white gray image, Flate-compressed.
std::string gray_image_pdf(uint32_t side) {
    const std::string samples(size_t{side} * side, '\xFF');
    // compressBound gives room for the worst case; compress2 at level 9 writes the real size back
    // into size, to which the string is cut.
    uLongf size = compressBound(static_cast<uLong>(samples.size()));
    std::string packed(size, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
                        reinterpret_cast<const Bytef*>(samples.data()),
                        static_cast<uLong>(samples.size()), 9),
              Z_OK);
    packed.resize(size);
    PdfBuilder builder = page_with("<< /Im0 10 0 R >>");
    builder.stream(10,
                   "/Type /XObject /Subtype /Image /Width " + std::to_string(side) + " /Height " +
                       std::to_string(side) +
                       " /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /FlateDecode",
                   packed);
    return builder.build();
}

// A message parsed from `raw`, which it borrows from.
mime::Message parsed(const std::string& raw) {
    // A failed parse is reported and an empty Message returned, so the test fails but carries on.
    auto message = mime::parse_message(raw, false);
    EXPECT_TRUE(message);
    return message ? std::move(*message) : mime::Message{};
}

TEST(OcrImage, HostilePicturesGiveNothingAndTheNextCvIsRead) {
    using namespace testing_support;
    const struct {
        std::string what;
        std::string name;
        std::string bytes;
        bool refused_by_header;  // before any engine is taken or any pixel decoded
    } cases[] = {
        {"289-byte progressive JPEG of 20000 x 20000", "cv.jpg", truncated_progressive_jpeg(),
         true},
        {"JPEG of 300 scans", "cv.jpg", many_scans_jpeg(300), false},
        {"JPEG of 30,000 scans without data", "cv.jpeg", empty_scans_jpeg(30'000), false},
        {"PNG bomb", "cv.png", png_bomb(4000), false},
        {"noise", "cv.png", noise_png(2600), false},
        {"image-only PDF of one large gray picture", "cv.pdf", gray_image_pdf(4000), false},
    };
    const Criteria criteria;
    const CompiledSearch search = compile_search(criteria);
    const std::string photographed_raw =
        testing_support::message_with({{"cv.jpg", fixture("photographed-cv.jpg")}});
    // photographed_raw lives for the whole loop, since the parsed message borrows from it; each
    // hostile raw likewise lives as long as its message.
    const mime::Message photographed = parsed(photographed_raw);
    ::testing::internal::CaptureStderr();
    for (const auto& c : cases) {
        // plan_picture reads picture headers, so the PDF is not asked; of the others only the
        // truncated progressive JPEG is refused from its header.
        if (c.name != "cv.pdf") {
            EXPECT_EQ(!plan_picture(c.bytes), c.refused_by_header) << c.what;
        }
        const std::string raw = testing_support::message_with({{c.name, c.bytes}});
        const mime::Message hostile = parsed(raw);
        // The hostile attachment gives only whitespace, and the photographed CV read next still
        // yields its word, so no failure leaves the pool or gate unusable.
        EXPECT_EQ(pystr::trim_whitespace(read_cv_texts(search, hostile, true)), "") << c.what;
        EXPECT_NE(read_cv_texts(search, photographed, true).find("Kowalczyk"), std::string::npos)
            << "after " << c.what;
        EXPECT_EQ(search.memory.held(), 0U) << c.what;
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(OcrImage, PicturesAreDecodedOnlyOnceAnEngineIsFreeAndTheirPixelsFit) {
    const std::string photo = fixture("photographed-cv.jpg");
    const std::optional<PicturePlan> plan = plan_picture(photo);
    ASSERT_TRUE(plan);
    // The photograph is charged only kRecognitionCopies of its full size, with no reduction.
    EXPECT_EQ(plan->charge, kRecognitionCopies * plan->header.width * plan->header.height);
    const uint64_t picture = plan->charge * kBytesPerPixel;
    OcrPool pool(1);
    ASSERT_TRUE(ready(pool));
    // Room for one picture beside an older account, not for two.
    const MemoryGate memory(2 * picture - 1, picture);

    // An older account holds what the others share: the picture waits, undecoded, with its
    // engine, until the older one closes.
    std::optional<MemoryGate::Account> older(std::in_place, memory);
    std::atomic<bool> done = false;
    std::string text;
    std::thread reader([&] {
        text = ocr_image(pool, memory, photo);
        done = true;
    });
    // After 300 ms the reader still waits and nothing is charged: the plan is checked against the
    // gate before any pixel is decoded.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done.load());
    EXPECT_EQ(memory.held(), 0U) << "no pixels while they do not fit";
    // Closing the older account makes the reader's the oldest, which may grow to the whole
    // picture.
    older.reset();
    {
        const auto alarm = testing_support::end_test_unless_done_within(
            testing_support::kWaitLimit, "the picture was not read once the older account closed");
        reader.join();
    }
    EXPECT_NE(text.find("Kowalczyk"), std::string::npos);
    EXPECT_EQ(memory.held(), 0U);

    // The engine is taken: a PDF's image waits for it before its samples are decoded.
    const std::string pdf = gray_image_pdf(300);
    // Holding the one engine here makes the PDF reader wait; the gate holding 0 meanwhile shows
    // its samples are not yet decoded.
    std::optional<OcrPool::Lease> lease(get_ocr_engine(pool));
    ASSERT_TRUE(*lease);
    done = false;
    std::thread pdf_reader([&] {
        (void)ocr_pdf_images(pool, memory, pdf, "");
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done.load());
    EXPECT_EQ(memory.held(), 0U) << "no pixels before an engine";
    lease.reset();
    {
        const auto alarm = testing_support::end_test_unless_done_within(
            testing_support::kWaitLimit, "the PDF's image was not read once the engine was free");
        pdf_reader.join();
    }
    EXPECT_TRUE(done.load());

    // A picture larger than an account may hold is refused, whatever else is read.
    const MemoryGate small(picture * 4, picture - 1);
    EXPECT_EQ(ocr_image(pool, small, photo), "");
}

// A picture named 20,000 times in a page's resources: it is recognised once, and its text given
// again in place only up to the document's cut, so the CV's word is found.
TEST(ReadCvTexts, APictureNamedManyTimesIsReadOnceAndItsTextCut) {
    const std::string photo = fixture("photographed-cv.jpg");
    const Criteria criteria;
    const CompiledSearch search = compile_search(criteria);
    // One recognition's text, folded as read_cv_texts folds it, from a pool of its own so
    // search.ocr's count is not touched.
    const std::string once = [&] {
        OcrPool pool(1);
        const MemoryGate memory(kMemoryBudget, kMemoryAccountLimit);
        return fold_presentation_forms(ocr_image(pool, memory, photo));
    }();
    ASSERT_NE(once.find("Kowalczyk"), std::string::npos);
    for (const int names : {1, 20'000}) {
        std::string xobjects = "<< ";
        for (int i = 0; i < names; ++i) xobjects += "/Im" + std::to_string(i) + " 10 0 R ";
        PdfBuilder builder = page_with(xobjects + ">>");
        builder.stream(10, "/Type /XObject /Subtype /Image /Filter /DCTDecode", photo);
        const std::string raw = testing_support::message_with({{"cv.pdf", builder.build()}});
        const mime::Message message = parsed(raw);

        const uint64_t before = recognitions(search.ocr);
        const std::string text = read_cv_texts(search, message, true);
        // 20,000 names of one stream still cost one recognition.
        EXPECT_EQ(recognitions(search.ocr) - before, 1U) << names;
        std::string expected;
        // Appending stops once the expected text reaches CV_TEXT_CHAR_LIMIT characters, so 20,000
        // copies are never built; the cut then trims it to the limit exactly.
        for (int i = 0; i < names && pystr::count_chars(expected) < CV_TEXT_CHAR_LIMIT; ++i) {
            expected += "\n" + once;
        }
        EXPECT_EQ(text, pystr::prefix_chars(expected, CV_TEXT_CHAR_LIMIT)) << names;
        EXPECT_EQ(search.memory.held(), 0U) << names;
    }
}

}  // namespace
}  // namespace tessivo::cv
