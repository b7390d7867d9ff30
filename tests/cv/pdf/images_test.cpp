/*
 * Tests the conversion of PDF image XObjects into pictures for OCR. raw_image_to_bmp wraps 8-bit
 * gray or RGB samples in a BMP. image_xobject_bytes decides which image streams become pictures:
 * JPEG data passes through, and raw or Flate samples are turned into a BMP, all charged to a
 * DecodedBytesBudget that callers may share across a document. image_components and
 * image_int_entry read colour spaces and integer entries, following references through the loaded
 * document. Every fixture is assembled with PdfBuilder, parsed with load_pdf_document, and its
 * objects are fetched by ObjectId.
 */
#include "cv/pdf/images.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "compress.hpp"
#include "hostile_pdfs.hpp"
#include "pdf_builder.hpp"

namespace tessivo::cv::pdf {
namespace {

using testing::one_page_document;
using testing::PdfBuilder;
using testing::zlib_compress;

// Each value is narrowed to one char, so only values up to 0xFF keep their meaning; every call
// here stays in that range.
std::string bytes(std::initializer_list<unsigned> values) {
    std::string out;
    for (const unsigned v : values) out += static_cast<char>(v);
    return out;
}

// A 2 x 2 gray image: each sample becomes three equal bytes, and a row of 2 pixels is 6 bytes
// padded to 8. The data is therefore 16 bytes and the file 54 + 16 = 70.
TEST(RawImageToBmp, GrayAndRgbRowsWithPadding) {
    const std::optional<std::string> gray =
        raw_image_to_bmp(bytes({0x00, 0x40, 0x80, 0xFF}), 2, 2, 1);
    ASSERT_TRUE(gray);
    // A 54-byte header: the 14-byte file part (size 70, data at 54) and the 40-byte info part.
    // Height is stored as -2 (0xFFFFFFFE) so rows run top-down, with 24 bits per pixel.
    const std::string header =
        bytes({'B',  'M',  70, 0, 0,    0,    0, 0, 0,    0,    54,   0,    0, 0,  // file
               40,   0,    0,  0, 2,    0,    0, 0, 0xFE, 0xFF, 0xFF, 0xFF,        // w, -h
               1,    0,    24, 0, 0,    0,    0, 0, 16,   0,    0,    0,           // data size
               0x13, 0x0B, 0,  0, 0x13, 0x0B, 0, 0,                                // 2835 dpm
               0,    0,    0,  0, 0,    0,    0, 0});
    // First row: 0x00 and 0x40 each spread to three bytes, then two padding zeros; the second row
    // follows the same pattern.
    EXPECT_EQ(*gray, header + bytes({0, 0, 0, 0x40, 0x40, 0x40, 0, 0,  //
                                     0x80, 0x80, 0x80, 0xFF, 0xFF, 0xFF, 0, 0}));

    // One RGB pixel is written in B, G, R order and padded from 3 to 4 bytes, giving 54 + 4 = 58
    // bytes.
    const std::optional<std::string> rgb = raw_image_to_bmp(bytes({0x10, 0x20, 0x30}), 1, 1, 3);
    ASSERT_TRUE(rgb);
    ASSERT_EQ(rgb->size(), 58U);
    EXPECT_EQ(rgb->substr(54), bytes({0x30, 0x20, 0x10, 0}));

    // Surplus samples are ignored; too few refuse the image.
    EXPECT_EQ(raw_image_to_bmp(bytes({0x10, 0x20, 0x30, 0x99}), 1, 1, 3)->substr(54),
              bytes({0x30, 0x20, 0x10, 0}));
    // A 1 x 1 RGB image needs 3 samples; 2 are too few, so no BMP is made.
    EXPECT_FALSE(raw_image_to_bmp(bytes({0x10, 0x20}), 1, 1, 3));
    // A file past the 32-bit size fields cannot be described.
    EXPECT_FALSE(raw_image_to_bmp("", 70'000, 70'000, 1));
}

// One image stream (object 4) with the given dictionary entries and stored data.
std::optional<std::string> image_of(std::string_view entries, std::string_view data,
                                    const std::string& extra = {}) {
    // The fixture is a one-page document with the image as object 4. Object 5 is present only when
    // `extra` is given, so entries such as /Subtype 5 0 R or /ICCBased 5 0 R have something to
    // resolve to.
    PdfBuilder builder = one_page_document();
    builder.stream(4, entries, data);
    if (!extra.empty()) builder.object(5, extra);
    const std::string file = builder.build();
    auto document = load_pdf_document(file);
    if (!document) {
        ADD_FAILURE() << "fixture does not load";
        return std::nullopt;
    }
    const std::optional<Object> stream = document->find_object(ObjectId{4, 0});
    // A missing object counts as "no picture", the same as a refused image.
    if (!stream) return std::nullopt;
    // Each call gets its own full budget, so one case never drains another; the shared-budget test
    // below does the opposite on purpose.
    DecodedBytesBudget budget{OCR_IMAGE_DECODE_BUDGET};
    return image_xobject_bytes(*document, *stream, budget);
}

// The table states, for each case, whether a picture comes out. A subtype given only through a
// reference, a CCITT filter, 1- or 16-bit samples, CMYK and image masks all yield none.
TEST(ImageXObjectBytes, WhichImagesBecomePictures) {
    const std::string jpeg = bytes({0xFF, 0xD8, 0xFF, 0xE0}) + "rest";
    const std::string four_gray(4, 'g');
    const std::string twelve_rgb(12, 'c');
    const std::string gray = "/Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceGray ";
    const std::string rgb = "/Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceRGB ";
    // `extra` defaults to empty, so only the cases that need object 5 name it.
    const struct {
        std::string_view what;
        std::string entries;
        std::string data;
        bool picture;
        std::string extra = {};
    } cases[] = {
        {"JPEG passes unchanged", "/Subtype /Image /Filter /DCTDecode", jpeg, true},
        {"DCT data that is no JPEG", "/Subtype /Image /Filter /DCTDecode", "GIF89a", false},
        {"a one-entry DCT array", "/Subtype /Image /Filter [/DCTDecode]", jpeg, true},
        {"Flate then DCT", "/Subtype /Image /Filter [/FlateDecode /DCTDecode]", zlib_compress(jpeg),
         false},
        {"subtype given through a reference", "/Subtype 5 0 R /Filter /DCTDecode", jpeg, false,
         "/Image"},
        {"a form is no image", "/Subtype /Form /Filter /DCTDecode", jpeg, false},
        {"raw gray", gray, four_gray, true},
        {"Flate gray", gray + "/Filter /FlateDecode", zlib_compress(four_gray), true},
        {"abbreviated filter names are not read", gray + "/Filter /Fl", zlib_compress(four_gray),
         false},
        {"CCITT", gray + "/Filter /CCITTFaxDecode", four_gray, false},
        {"a filter that is not a name", gray + "/Filter [(x)]", four_gray, false},
        {"raw RGB", rgb, twelve_rgb, true},
        {"one byte short", rgb, twelve_rgb.substr(1), false},
        {"more than enough", rgb, twelve_rgb + "zz", true},
        {"BitsPerComponent 1", gray + "/BitsPerComponent 1", four_gray, false},
        {"BitsPerComponent 16", gray + "/BitsPerComponent 16", four_gray, false},
        {"BitsPerComponent 0 counts as 8", gray + "/BitsPerComponent 0", four_gray, true},
        {"Width 0", "/Subtype /Image /Width 0 /Height 2 /ColorSpace /DeviceGray", four_gray, false},
        {"no Height", "/Subtype /Image /Width 2 /ColorSpace /DeviceGray", four_gray, false},
        {"Width a string", "/Subtype /Image /Width (2) /Height 2 /ColorSpace /DeviceGray",
         four_gray, false},
        {"Width 2.9 reads as 2", "/Subtype /Image /Width 2.9 /Height 2 /ColorSpace /DeviceGray",
         four_gray, true},
        {"negative Height", "/Subtype /Image /Width 2 /Height -2 /ColorSpace /DeviceGray",
         four_gray, false},
        {"CMYK", "/Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceCMYK", "cmyk", false},
        {"no ColorSpace", "/Subtype /Image /Width 2 /Height 2", four_gray, false},
        {"ICCBased with N 3", "/Subtype /Image /Width 2 /Height 2 /ColorSpace [/ICCBased 5 0 R]",
         twelve_rgb, true, "<< /N 3 >>"},
        {"ICCBased with N 4", "/Subtype /Image /Width 1 /Height 1 /ColorSpace [/ICCBased 5 0 R]",
         "cmyk", false, "<< /N 4 >>"},
        {"ImageMask true", gray + "/ImageMask true", four_gray, false},
        {"ImageMask false", gray + "/ImageMask false", four_gray, true},
        {"ImageMask 0", gray + "/ImageMask 0", four_gray, true},
        {"ImageMask 1", gray + "/ImageMask 1", four_gray, false},
        {"a picture past the pixel budget is never decoded",
         "/Subtype /Image /Width 100000 /Height 100000 /ColorSpace /DeviceGray /Filter "
         "/FlateDecode",
         zlib_compress(four_gray), false},
    };
    // Every non-DCT case that succeeds is 2 x 2, counting "Width 2.9" as 2. Each is expected as a
    // 70-byte BMP whatever surplus data it had.
    for (const auto& c : cases) {
        const std::optional<std::string> picture = image_of(c.entries, c.data, c.extra);
        EXPECT_EQ(picture.has_value(), c.picture) << c.what;
        if (!picture) continue;
        // Cases are told apart by "DCT" in their entries. The Flate-then-DCT case expects no
        // picture, so only pass-through JPEGs reach the equality check.
        if (c.entries.find("DCT") != std::string::npos) {
            EXPECT_EQ(*picture, jpeg) << c.what;
        } else {
            EXPECT_EQ(picture->substr(0, 2), "BM") << c.what;
            EXPECT_EQ(picture->size(), 54U + 16U) << c.what;  // 2 x 2 pixels, rows of 8 bytes
        }
    }
}

// The images of one PDF share one decoding budget, recovery attempts included: images that
// inflate to nearly the step cap and then fail spend it within a few attempts, and once it is
// spent no further image is decoded, not even a good one.
TEST(ImageXObjectBytes, ImagesOfADocumentShareOneDecodingBudget) {
    // Each image declares 5000 x 5000 RGB, or 75,000,000 sample bytes; 74,900,000 stays just under
    // that before the data breaks.
    constexpr std::size_t kInflated = 74'900'000;
    // Five failing images become objects 10 to 14 of one page.
    const std::string file = testing::failing_images(5, kInflated);
    auto document = load_pdf_document(file);
    ASSERT_TRUE(document.has_value());
    // One budget for all five calls, as a whole document would use.
    DecodedBytesBudget budget{OCR_IMAGE_DECODE_BUDGET};
    std::vector<std::size_t> left;
    for (uint32_t number = 10; number < 15; ++number) {
        const std::optional<Object> stream = document->find_object(ObjectId{number, 0});
        ASSERT_TRUE(stream.has_value());
        // Every image fails, because its Flate data turns invalid after kInflated bytes.
        EXPECT_FALSE(image_xobject_bytes(*document, *stream, budget));
        // The budget left after each image is recorded, to show when it ran out.
        left.push_back(budget.remaining);
    }
    // The first image's first run and two recovery attempts fit, the third attempt does not.
    EXPECT_EQ(left, (std::vector<std::size_t>{0, 0, 0, 0, 0}));

    // A good 2 x 2 gray Flate image whose samples are exactly 4 bytes, "abcd".
    const std::string good = one_page_document()
                                 .stream(4,
                                         "/Subtype /Image /Width 2 /Height 2 /ColorSpace "
                                         "/DeviceGray /BitsPerComponent 8 /Filter /FlateDecode",
                                         zlib_compress("abcd"))
                                 .build();
    auto small = load_pdf_document(good);
    ASSERT_TRUE(small.has_value());
    const std::optional<Object> image = small->find_object(ObjectId{4, 0});
    // A budget of exactly 4 covers the 4 decoded bytes. The first decode succeeds and leaves 0, so
    // the same image is then refused; a budget of 3 refuses it from the start.
    DecodedBytesBudget some{4};
    EXPECT_TRUE(image_xobject_bytes(*small, *image, some));
    EXPECT_EQ(some.remaining, 0u);
    EXPECT_FALSE(image_xobject_bytes(*small, *image, some));
    DecodedBytesBudget short_one{3};
    EXPECT_FALSE(image_xobject_bytes(*small, *image, short_one));
}

TEST(ImageComponents, ColourSpaces) {
    // This document is used only by the absent-colour-space check after the loop. Object 4 has /N
    // 3, object 5 is a stream with /N 1, object 6 has /N 2.7, object 7 has no /N, and object 8 is
    // the name /DeviceRGB.
    PdfBuilder builder = one_page_document();
    builder.object(4, "<< /N 3 >>")
        .stream(5, "/N 1", "")
        .object(6, "<< /N 2.7 >>")
        .object(7, "<< >>")
        .object(8, "/DeviceRGB");
    const std::string file = builder.build();
    auto document = load_pdf_document(file);
    ASSERT_TRUE(document);
    // Each space is written as the value of /S in a small dictionary, so the reader parses it.
    const struct {
        std::string_view space;
        int64_t components;
    } cases[] = {
        {"/DeviceRGB", 3},
        {"/CalRGB", 3},
        {"/DeviceGray", 1},
        {"/CalGray", 0},
        {"/Lab", 0},
        {"/DeviceCMYK", 0},
        {"[/Lab << >>]", 3},
        {"[/CalRGB << >>]", 3},
        {"[/CalGray << >>]", 1},
        {"[/ICCBased 4 0 R]", 3},
        {"[/ICCBased 5 0 R]", 1},
        {"[/ICCBased 6 0 R]", 2},
        {"[/ICCBased 7 0 R]", 0},
        {"[/ICCBased 99 0 R]", 0},
        {"[/ICCBased]", 0},
        {"[/Indexed /DeviceRGB 1 <00>]", 0},
        {"[]", 0},
        {"[(x)]", 0},
        {"8 0 R", 3},
        {"99 0 R", 0},
        {"7", 0},
    };
    // Each case rebuilds the same objects and adds object 9 holding the space. An ICCBased count
    // comes from /N (2.7 gives 2), a missing /N or a dangling reference gives 0, and a reference
    // to a name resolves to that name.
    for (const auto& c : cases) {
        PdfBuilder holder = one_page_document();
        holder.object(4, "<< /N 3 >>")
            .stream(5, "/N 1", "")
            .object(6, "<< /N 2.7 >>")
            .object(7, "<< >>")
            .object(8, "/DeviceRGB")
            .object(9, "<< /S " + std::string(c.space) + " >>");
        const std::string bytes_of = holder.build();
        auto doc = load_pdf_document(bytes_of);
        ASSERT_TRUE(doc);
        const std::optional<Dictionary> dict = doc->find_object(ObjectId{9, 0})->dictionary();
        ASSERT_TRUE(dict);
        // The /S value is passed as found, possibly still a reference, so image_components has to
        // resolve it itself.
        EXPECT_EQ(image_components(*doc, dict->find("S")), c.components) << c.space;
    }
    // With no colour space at all the count is 0.
    EXPECT_EQ(image_components(*document, std::nullopt), 0);
}

// Default 5 throughout. Reals truncate toward zero (7.9 to 7, -7.9 to -7), and 0 gives the default
// as if absent. A string or broken reference fails while keeping the default, a reference resolves
// (12), and a huge real saturates at INT64_MAX.
TEST(ImageIntEntry, AbsentZeroRealsAndOtherTypes) {
    PdfBuilder builder = one_page_document();
    builder
        .object(4,
                "<< /Int 7 /Real 7.9 /Neg -7.9 /Zero 0 /Str (7) /Ref 5 0 R /Broken 99 0 R "
                "/Huge 99999999999999999999999.0 >>")
        .object(5, "12");
    const std::string file = builder.build();
    auto document = load_pdf_document(file);
    ASSERT_TRUE(document);
    const Dictionary d = *document->find_object(ObjectId{4, 0})->dictionary();
    const struct {
        std::string_view key;
        bool ok;
        int64_t value;
    } cases[] = {
        {"Int", true, 7},  {"Real", true, 7},    {"Neg", true, -7},
        {"Zero", true, 5}, {"Absent", true, 5},  {"Str", false, 5},
        {"Ref", true, 12}, {"Broken", false, 5}, {"Huge", true, INT64_MAX},
    };
    for (const auto& c : cases) {
        const IntEntry entry = image_int_entry(*document, d, c.key, 5);
        EXPECT_EQ(entry.ok, c.ok) << c.key;
        EXPECT_EQ(entry.value, c.value) << c.key;
    }
}

}  // namespace
}  // namespace tessivo::cv::pdf
