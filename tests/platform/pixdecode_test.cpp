/*
 * Checks the platform picture decoders against Leptonica's own readers and against the limits they
 * are given. Test pictures come from a seeded pattern of odd size, sometimes with a colour map,
 * and are encoded in memory by Leptonica or built directly with libpng. Each decode is compared
 * with Leptonica's read through expect_same, which checks pixels, depth, samples per pixel,
 * colour-map presence and resolution. Reduced-size PNG reads are checked against square_means, an
 * independent box average of the full picture. Refusals are decoded into Refused cases while
 * stderr is captured, so the same tests also prove that the decoders print nothing.
 */
#include "platform/pixdecode.hpp"

#include <gtest/gtest.h>
#include <leptonica/allheaders.h>
#include <png.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cv/pdf/images.hpp"
#include "hostile_pictures.hpp"

namespace tessivo::platform {
namespace {

// Reads the whole fixture in binary mode, so the JPEG bytes reach the decoders without newline
// translation.
std::string fixture(const std::string& name) {
    std::ifstream in(std::filesystem::path(TESSIVO_SOURCE_DIR) / "tests/cv/fixtures/ocr" / name,
                     std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

using namespace testing_support;

// Limits that only the pixel count can reach.
DecodeLimits within(uint64_t pixels) {
    // The 64 MiB and 256-scan bounds are far above what these small pictures need, so only the
    // pixel count can refuse them. For example, within(kPatternPixels - 1) refuses the 37 x 23
    // pattern by one pixel.
    return {.max_pixels = pixels, .max_memory = uint64_t{64} << 20, .max_scans = 256};
}

// The limits OCR decodes with.
DecodeLimits program_limits() {
    // The hostile-JPEG test uses these limits, so each refusal shows which of the real bounds
    // trips rather than a bound set only for tests.
    return {.max_pixels = 72'000'000, .max_memory = uint64_t{256} << 20, .max_scans = 256};
}

constexpr l_int32 kPatternWidth = 37;
constexpr l_int32 kPatternHeight = 23;
// 37 x 23 = 851 pixels. The odd width leaves partial bytes and padded rows at every depth below
// 32.
constexpr uint64_t kPatternPixels = uint64_t{kPatternWidth} * kPatternHeight;

// A picture of odd size whose samples vary, so that row padding and sample order show.
PixPtr pattern(int depth, int spp = 3) {
    const l_int32 width = kPatternWidth;
    const l_int32 height = kPatternHeight;
    PixPtr pix(pixCreate(width, height, depth));
    pixSetSpp(pix.get(), spp);
    // At depth 32, 1U << 32 would be undefined, so the full mask is given directly. Otherwise
    // depth 4, for example, gives 0xF.
    const uint32_t mask = depth == 32 ? 0xFFFFFFFFU : (1U << depth) - 1;
    // A fixed seed makes every picture the same on every run, so a failing comparison reproduces.
    uint32_t state = 12345;
    for (l_int32 y = 0; y < height; ++y) {
        for (l_int32 x = 0; x < width; ++x) {
            state = state * 1103515245U + 12345U;
            // Smooth areas with some noise keep JPEG honest without making it all noise.
            const uint32_t value =
                (static_cast<uint32_t>(x * 7 + y * 3) * 0x01030507U) ^ ((state >> 8) & 0x0F0F0F0FU);
            // Masking keeps only the bits the depth can hold, so every value set is a valid sample
            // or colour-map index.
            pixSetPixel(pix.get(), x, y, value & mask);
        }
    }
    // The horizontal and vertical resolutions differ, so expect_same would catch a reader that
    // swaps them.
    pixSetResolution(pix.get(), 300, 150);
    return pix;
}

// The map has 2^depth entries, so every index the pattern produces has a colour. With alpha, every
// third entry is fully transparent and the others have alpha 200, so the decoder must keep
// per-entry transparency.
PixPtr with_colours(int depth, bool alpha) {
    PixPtr pix = pattern(depth);
    PIXCMAP* map = pixcmapCreate(depth);
    for (int i = 0; i < (1 << depth); ++i) {
        // Multiplying by 97 spreads neighbouring indices across the range. For example, i = 3
        // gives 291 % 256 = 35.
        const auto v = static_cast<l_int32>((i * 97) % 256);
        if (alpha) {
            pixcmapAddRGBA(map, v, 255 - v, v / 2, i % 3 == 0 ? 0 : 200);
        } else {
            pixcmapAddColor(map, v, 255 - v, v / 2);
        }
    }
    pixSetColormap(pix.get(), map);
    return pix;
}

// The gray entries run downward from 255, so index i shows as 255 - i; depth 4 runs from 255 to
// 240. A reader that dropped the map and used raw indices as gray levels would give different
// pixels.
PixPtr gray_map(int depth) {
    PixPtr pix = pattern(depth);
    PIXCMAP* map = pixcmapCreate(depth);
    for (int i = 0; i < (1 << depth); ++i) pixcmapAddColor(map, 255 - i, 255 - i, 255 - i);
    pixSetColormap(pix.get(), map);
    return pix;
}

// Copies the buffer Leptonica allocated and then frees it, so each writer helper returns an owning
// string and leaks nothing.
std::string bytes_of(l_uint8* data, size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    std::free(data);
    return bytes;
}

std::string png_of(Pix* pix) {
    l_uint8* data = nullptr;
    size_t size = 0;
    // EXPECT is used rather than ASSERT because gtest's ASSERT cannot be used in a function that
    // returns a value. A failed write is reported, and the empty result then fails the decode that
    // follows.
    EXPECT_EQ(pixWriteMemPng(&data, &size, pix, 0.0F), 0);
    return bytes_of(data, size);
}

std::string jpeg_of(Pix* pix) {
    l_uint8* data = nullptr;
    size_t size = 0;
    // Quality 90 with the progressive flag off gives a baseline JPEG.
    EXPECT_EQ(pixWriteMemJpeg(&data, &size, pix, 90, 0), 0);
    return bytes_of(data, size);
}

// Ours and Leptonica's readers agree on every pixel, the colour map, the samples per pixel and
// the resolution.
void expect_same(Pix* ours, Pix* theirs, const std::string& what) {
    // The reference read is checked first, so a failure in Leptonica's reader is reported as such
    // and not blamed on ours.
    ASSERT_NE(theirs, nullptr) << what;
    ASSERT_NE(ours, nullptr) << what;
    EXPECT_EQ(pixGetDepth(ours), pixGetDepth(theirs)) << what;
    EXPECT_EQ(pixGetSpp(ours), pixGetSpp(theirs)) << what;
    EXPECT_EQ(pixGetColormap(ours) != nullptr, pixGetColormap(theirs) != nullptr) << what;
    l_int32 same = 0;
    // The alpha flag of 1 makes RGBA pictures and transparent palettes compare alpha as well. The
    // call returns 0 when it could compare, and the verdict goes into `same`.
    ASSERT_EQ(pixEqualWithAlpha(ours, theirs, 1, &same), 0) << what;
    EXPECT_TRUE(same) << what;
    EXPECT_EQ(pixGetXRes(ours), pixGetXRes(theirs)) << what;
    EXPECT_EQ(pixGetYRes(ours), pixGetYRes(theirs)) << what;
}

// Covers every PNG bit depth and colour type that Leptonica writes, with a pixel budget far above
// the 851 pixels used.
TEST(PixDecode, PngGivesTheSamePixelsAsLeptonicasReader) {
    struct Case {
        std::string what;
        PixPtr pix;
    };
    Case cases[] = {
        {"1-bit gray", pattern(1)},
        {"2-bit gray", pattern(2)},
        {"4-bit gray", pattern(4)},
        {"8-bit gray", pattern(8)},
        {"16-bit gray", pattern(16)},
        {"2-bit palette", with_colours(2, false)},
        {"8-bit palette", with_colours(8, false)},
        {"4-bit palette with transparency", with_colours(4, true)},
        {"8-bit palette with transparency", with_colours(8, true)},
        {"4-bit gray palette", gray_map(4)},
        {"RGB", pattern(32, 3)},
        {"RGBA", pattern(32, 4)},
    };
    for (const Case& c : cases) {
        const std::string file = png_of(c.pix.get());
        const PixPtr theirs(
            pixReadMemPng(reinterpret_cast<const l_uint8*>(file.data()), file.size()));
        // With no reduction argument, decode_png reads at full size.
        std::expected<PixPtr, DecodeFailure> ours = decode_png(file, within(1'000'000));
        ASSERT_TRUE(ours) << c.what;
        expect_same(ours->get(), theirs.get(), c.what);
    }
}

// The mean of each `reduction` x `reduction` square of a full-size picture (8-bit gray, or the
// four channels of 32-bit pixels), rounded, as a picture of the reduced size.
PixPtr square_means(Pix* full, l_int32 reduction) {
    const l_int32 width = pixGetWidth(full);
    const l_int32 height = pixGetHeight(full);
    const l_int32 depth = pixGetDepth(full);
    // Ceiling division keeps a partial last square. At 1/8, for example, (37 + 7) / 8 = 5 columns,
    // and the fifth covers x 32 to 36.
    PixPtr means(pixCreate((width + reduction - 1) / reduction,
                           (height + reduction - 1) / reduction, depth));
    pixSetSpp(means.get(), pixGetSpp(full));
    for (l_int32 y = 0; y < pixGetHeight(means.get()); ++y) {
        for (l_int32 x = 0; x < pixGetWidth(means.get()); ++x) {
            uint32_t sums[4] = {};
            uint32_t count = 0;
            for (l_int32 i = y * reduction; i < std::min(height, (y + 1) * reduction); ++i) {
                for (l_int32 j = x * reduction; j < std::min(width, (x + 1) * reduction); ++j) {
                    l_uint32 value = 0;
                    pixGetPixel(full, j, i, &value);
                    for (int c = 0; c < 4; ++c) {
                        // For 8-bit pixels only channel 0 gets the value. For 32-bit pixels,
                        // channel c is the byte at shift 24 - 8c, from the top byte down to the
                        // bottom byte.
                        sums[c] +=
                            depth == 8 ? (c == 0 ? value : 0) : (value >> (24 - 8 * c)) & 0xFF;
                    }
                    ++count;
                }
            }
            l_uint32 mean = 0;
            for (int c = 0; c < (depth == 8 ? 1 : 4); ++c) {
                const uint32_t m = (sums[c] + count / 2) / count;
                mean |= depth == 8 ? m : m << (24 - 8 * c);
            }
            pixSetPixel(means.get(), x, y, mean);
        }
    }
    return means;
}

// Declared ahead of its definition because the reduced-read test uses it for its interlace check.
std::string rgb_png(bool interlaced);

TEST(PixDecode, PlainPngIsAveragedWhileReadAtAReducedSize) {
    struct Case {
        std::string what;
        PixPtr pix;
        bool averaged;
    };
    // Gray and true-colour pictures are averaged. Palette and 1-bit pictures must come back at
    // full size, exactly as Leptonica reads them.
    Case cases[] = {
        {"8-bit gray", pattern(8), true},
        {"16-bit gray", pattern(16), true},
        {"RGB", pattern(32, 3), true},
        {"RGBA", pattern(32, 4), true},
        {"8-bit palette with transparency", with_colours(8, true), false},
        {"1-bit gray", pattern(1), false},
        {"8-bit palette", with_colours(8, false), false},
    };
    for (const Case& c : cases) {
        const std::string file = png_of(c.pix.get());
        const PixPtr full(
            pixReadMemPng(reinterpret_cast<const l_uint8*>(file.data()), file.size()));
        ASSERT_NE(full, nullptr) << c.what;
        for (const int reduction : {2, 4, 8}) {
            const std::string what = c.what + " at 1/" + std::to_string(reduction);
            std::expected<PixPtr, DecodeFailure> ours =
                decode_png(file, within(kPatternPixels), reduction);
            ASSERT_TRUE(ours) << what;
            if (!c.averaged) {
                expect_same(ours->get(), full.get(), what);
                continue;
            }
            const PixPtr means = square_means(full.get(), reduction);
            // The reduced size is the ceiling of each side divided by the reduction, the same size
            // square_means builds.
            EXPECT_EQ(pixGetWidth(ours->get()), (kPatternWidth + reduction - 1) / reduction);
            EXPECT_EQ(pixGetHeight(ours->get()), (kPatternHeight + reduction - 1) / reduction);
            EXPECT_EQ(pixGetDepth(ours->get()), pixGetDepth(full.get())) << what;
            l_int32 same = 0;
            ASSERT_EQ(pixEqualWithAlpha(ours->get(), means.get(), 1, &same), 0) << what;
            EXPECT_TRUE(same) << what;
        }
    }
    // An interlaced picture holds all its rows anyway: it keeps its size.
    std::expected<PixPtr, DecodeFailure> interlaced =
        decode_png(rgb_png(true), within(kPatternPixels), 2);
    ASSERT_TRUE(interlaced);
    // The width stays 37 even at reduction 2.
    EXPECT_EQ(pixGetWidth(interlaced->get()), kPatternWidth);
}

// libpng's write callback appends each chunk of output to the std::string passed as the I/O
// pointer. No flush callback is given.
void append_to(png_structp png, png_bytep data, size_t size) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), size);
}

// An 8-bit gray PNG of two rows, with white marked transparent when `white_transparent`.
std::string gray_png(bool white_transparent) {
    std::string file;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &file, append_to, nullptr);
    png_set_IHDR(png, info, 4, 2, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_color_16 white{};
    white.gray = 255;
    // For a gray image, the palette alpha list is null with a count of 0, and the transparent
    // shade is given as a 16-bit colour.
    if (white_transparent) png_set_tRNS(png, info, nullptr, 0, &white);
    png_write_info(png, info);
    png_byte rows[2][4] = {{0, 100, 200, 255}, {255, 0, 50, 60}};
    for (png_bytep row : rows) png_write_row(png, row);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return file;
}

TEST(PixDecode, GrayPngWithATransparentShadeKeepsItsPixels) {
    // Leptonica makes such a picture fully transparent black, which reads as no text at all.
    std::expected<PixPtr, DecodeFailure> plain = decode_png(gray_png(false), within(1'000));
    std::expected<PixPtr, DecodeFailure> marked = decode_png(gray_png(true), within(1'000));
    ASSERT_TRUE(plain);
    ASSERT_TRUE(marked);
    // The marked picture stays 8-bit gray and is not widened to an alpha format.
    EXPECT_EQ(pixGetDepth(marked->get()), 8);
    l_int32 same = 0;
    // pixEqual ignores alpha, so this checks only that the gray samples are unchanged.
    ASSERT_EQ(pixEqual(plain->get(), marked->get(), &same), 0);
    EXPECT_TRUE(same);
}

// Covers a real photograph and both synthetic kinds, each at the four reductions that Leptonica's
// JPEG reader accepts.
TEST(PixDecode, JpegGivesTheSamePixelsAsLeptonicasReaderAtEveryReduction) {
    const std::string photo = fixture("photographed-cv.jpg");
    const PixPtr gray = pattern(8);
    const PixPtr colour = pattern(32);
    const struct {
        std::string what;
        std::string file;
    } cases[] = {
        {"photograph", photo},
        {"gray", jpeg_of(gray.get())},
        {"colour", jpeg_of(colour.get())},
    };
    for (const auto& c : cases) {
        for (const int reduction : {1, 2, 4, 8}) {
            const std::string what = c.what + " at 1/" + std::to_string(reduction);
            // Leptonica reads at the same reduction with the colour-map flag off, so both sides
            // produce the same depth.
            const PixPtr theirs(pixReadMemJpeg(reinterpret_cast<const l_uint8*>(c.file.data()),
                                               c.file.size(), 0, reduction, nullptr, 0));
            std::expected<PixPtr, DecodeFailure> ours =
                decode_jpeg(c.file, reduction, within(100'000'000));
            ASSERT_TRUE(ours) << what;
            expect_same(ours->get(), theirs.get(), what);
        }
    }
}

// A picture that a decoder refuses, and why.
struct Refused {
    std::string what;
    std::expected<PixPtr, DecodeFailure> result;
    DecodeFailure failure;
};

// ASSERT_FALSE stops a case that succeeded before error() is read from it.
template <size_t N>
void expect_refused(const Refused (&cases)[N]) {
    for (const Refused& c : cases) {
        ASSERT_FALSE(c.result) << c.what;
        EXPECT_EQ(c.result.error(), c.failure) << c.what;
    }
}

TEST(PixDecode, DamagedOrTooLargeIsRefusedWithoutAWord) {
    const std::string photo = fixture("photographed-cv.jpg");
    const std::string png = png_of(pattern(32).get());
    std::string bad_crc = png;
    bad_crc[40] = static_cast<char>(bad_crc[40] ^ 0x55);  // inside the image data
    ::testing::internal::CaptureStderr();
    const Refused cases[] = {
        {"JPEG cut short", decode_jpeg(photo.substr(0, photo.size() / 2), 1, within(100'000'000)),
         DecodeFailure::Damaged},
        {"JPEG header only", decode_jpeg(photo.substr(0, 700), 1, within(100'000'000)),
         DecodeFailure::Damaged},
        {"not a JPEG", decode_jpeg("\xFF\xD8 nothing", 1, within(100'000'000)),
         DecodeFailure::Damaged},
        {"JPEG over the budget", decode_jpeg(photo, 1, within(1000)), DecodeFailure::TooLarge},
        {"PNG cut short", decode_png(png.substr(0, png.size() - 30), within(1'000'000)),
         DecodeFailure::Damaged},
        {"PNG with damaged data", decode_png(bad_crc, within(1'000'000)), DecodeFailure::Damaged},
        {"not a PNG", decode_png("\x89PNG\r\n\x1A\n garbage", within(1'000'000)),
         DecodeFailure::Damaged},
        {"PNG over the budget", decode_png(png, within(kPatternPixels - 1)),
         DecodeFailure::TooLarge},
    };
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "the decoders say nothing";
    expect_refused(cases);
    // Within the budget the same pictures are read.
    EXPECT_TRUE(decode_jpeg(photo, 8, within(100'000)));
    // Exactly kPatternPixels passes where one fewer is refused, so the pixel limit is inclusive.
    EXPECT_TRUE(decode_png(png, within(kPatternPixels)));
}

TEST(PixDecode, HostileJpegsStopAtTheBoundMeantForThem) {
    // The memory and scan bounds are the real ones. `past` differs only in a deadline that has
    // already passed, so both decoders must report TimedOut for an otherwise good picture.
    const DecodeLimits limits = program_limits();
    DecodeLimits past = limits;
    past.deadline = WorkDeadline(std::chrono::nanoseconds(0), std::chrono::hours(1));
    const std::string photo = fixture("photographed-cv.jpg");
    ::testing::internal::CaptureStderr();
    const Refused cases[] = {
        // Decoded at a quarter, it would still need every coefficient of the whole frame.
        {"289-byte progressive frame of 20000 x 20000",
         decode_jpeg(truncated_progressive_jpeg(), 4, limits), DecodeFailure::OverMemory},
        {"valid file of 257 scans", decode_jpeg(many_scans_jpeg(257), 1, limits),
         DecodeFailure::TooManyScans},
        // Its first scan without data already ends it, not the 30,000th.
        {"30,000 scans without data", decode_jpeg(empty_scans_jpeg(30'000), 1, limits),
         DecodeFailure::Damaged},
        {"photograph at its deadline", decode_jpeg(photo, 1, past), DecodeFailure::TimedOut},
        {"PNG at its deadline", decode_png(png_of(pattern(32).get()), past),
         DecodeFailure::TimedOut},
    };
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    expect_refused(cases);
    // Up to the cap, scans are read.
    std::expected<PixPtr, DecodeFailure> capped = decode_jpeg(many_scans_jpeg(256), 1, limits);
    ASSERT_TRUE(capped);
    EXPECT_EQ(pixGetWidth(capped->get()), 8);
    // A coefficient buffer within the memory limit is allowed.
    DecodeLimits small = limits;
    // A two-scan picture needs exactly 128 bytes of coefficients. 128 passes and 127 gives
    // OverMemory, so max_memory is inclusive too.
    small.max_memory = 128;  // one block
    EXPECT_TRUE(decode_jpeg(many_scans_jpeg(2), 1, small));
    small.max_memory = 127;
    EXPECT_EQ(decode_jpeg(many_scans_jpeg(2), 1, small).error(), DecodeFailure::OverMemory);
}

// A block is 128 bytes. A frame of 20000 x 20000 has 2500 x 2500 = 6,250,000 blocks per full
// component, so three full components need 2,400,000,000 bytes. With a 2 x 2 first component, each
// other component has a quarter of the blocks, giving 9,375,000 blocks and 1,200,000,000 bytes. A
// single-scan frame needs no buffer, so it counts 0. Five components, or a factor of 0, give
// UINT64_MAX, which exceeds any smaller memory limit.
TEST(JpegCoefficientBytes, CountedAtFullSizeInWholeMcus) {
    const struct {
        JpegFrame frame;
        uint64_t bytes;
    } cases[] = {
        {{.several_scans = false, .width = 20000, .height = 20000, .components = 3}, 0},
        {{true, 20000, 20000, 3, {1, 1, 1}, {1, 1, 1}}, 2'400'000'000},
        {{true, 20000, 20000, 3, {2, 1, 1}, {2, 1, 1}}, 1'200'000'000},
        {{true, 17, 9, 1, {1}, {1}}, 768},  // 3 x 2 blocks of 128 bytes
        // Luma 3 x 2 blocks rounded up to whole 2 x 2 MCUs: 4 x 2; chroma 2 x 1 each.
        {{true, 17, 9, 3, {2, 1, 1}, {2, 1, 1}}, 1536},  // (8 + 2 + 2) blocks
        {{true, 8, 8, 5, {1, 1, 1, 1}, {1, 1, 1, 1}}, UINT64_MAX},
        {{true, 8, 8, 1, {0}, {1}}, UINT64_MAX},
    };
    for (const auto& c : cases) {
        // The second and third initialisers are width and height, followed by the component count
        // and the two per-component factor arrays.
        EXPECT_EQ(jpeg_coefficient_bytes(c.frame), c.bytes)
            << c.frame.width << "x" << c.frame.height << " " << c.frame.components;
    }
}

// An RGB PNG of the pattern, plain or interlaced.
std::string rgb_png(bool interlaced) {
    // Built with libpng directly, because interlacing can be chosen only in the header. The
    // pattern's RGB bytes are packed three per pixel with no row padding.
    const PixPtr pix = pattern(32);
    std::string file;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &file, append_to, nullptr);
    png_set_IHDR(png, info, kPatternWidth, kPatternHeight, 8, PNG_COLOR_TYPE_RGB,
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<png_byte> rows(size_t{kPatternWidth} * 3 * kPatternHeight);
    std::vector<png_bytep> pointers;
    for (l_int32 y = 0; y < kPatternHeight; ++y) {
        for (l_int32 x = 0; x < kPatternWidth; ++x) {
            l_int32 r = 0;
            l_int32 g = 0;
            l_int32 b = 0;
            pixGetRGBPixel(pix.get(), x, y, &r, &g, &b);
            png_bytep at =
                rows.data() +
                (size_t{static_cast<size_t>(y)} * kPatternWidth + static_cast<size_t>(x)) * 3;
            at[0] = static_cast<png_byte>(r);
            at[1] = static_cast<png_byte>(g);
            at[2] = static_cast<png_byte>(b);
        }
        pointers.push_back(rows.data() + static_cast<size_t>(y) * kPatternWidth * 3);
    }
    // png_write_image is handed every row at once, so for the interlaced file libpng makes the
    // interlace passes itself.
    png_write_image(png, pointers.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return file;
}

// Both files hold the same RGB bytes, so any difference comes from how the decoder handles
// interlacing.
TEST(PixDecode, InterlacedPngGivesThePixelsOfThePlainOne) {
    // A plain picture is decoded row by row, an interlaced one through all its rows at once.
    std::expected<PixPtr, DecodeFailure> plain = decode_png(rgb_png(false), within(kPatternPixels));
    std::expected<PixPtr, DecodeFailure> interlaced =
        decode_png(rgb_png(true), within(kPatternPixels));
    ASSERT_TRUE(plain);
    ASSERT_TRUE(interlaced);
    l_int32 same = 0;
    ASSERT_EQ(pixEqual(plain->get(), interlaced->get(), &same), 0);
    EXPECT_TRUE(same);
}

TEST(PixDecode, GrayBmpStaysEightBitAndColourMatchesLeptonica) {
    // 37 x 23 samples: rows padded to whole words in the file.
    std::string gray(size_t{kPatternWidth} * kPatternHeight, '\0');
    // Multiplying by 7 modulo 251 makes neighbouring samples differ. A row or sample-order slip
    // would then change the values read.
    for (size_t i = 0; i < gray.size(); ++i) gray[i] = static_cast<char>(i * 7 % 251);
    const std::optional<std::string> gray_bmp =
        cv::pdf::raw_image_to_bmp(gray, kPatternWidth, kPatternHeight, 1);
    ASSERT_TRUE(gray_bmp);
    std::expected<PixPtr, DecodeFailure> ours = decode_bmp(*gray_bmp, within(kPatternPixels));
    ASSERT_TRUE(ours);
    // Each decoded sample must equal its source byte, which proves that row padding is skipped and
    // that rows come out in the right order.
    ASSERT_EQ(pixGetDepth(ours->get()), 8) << "gray is not widened to 32 bits";
    for (l_int32 y = 0; y < kPatternHeight; ++y) {
        for (l_int32 x = 0; x < kPatternWidth; ++x) {
            l_uint32 value = 0;
            pixGetPixel(ours->get(), x, y, &value);
            const auto at = static_cast<size_t>(y) * kPatternWidth + static_cast<size_t>(x);
            ASSERT_EQ(value, static_cast<unsigned char>(gray[at])) << x << "," << y;
        }
    }
    // The decoder reports 72 as this file's horizontal resolution.
    EXPECT_EQ(pixGetXRes(ours->get()), 72);

    // Three copies of the gray bytes fill all three samples of every pixel for the 3-sample BMP.
    std::string colour = gray + gray + gray;
    colour[5] = 'x';  // one pixel that is not gray
    const std::optional<std::string> colour_bmp =
        cv::pdf::raw_image_to_bmp(colour, kPatternWidth, kPatternHeight, 3);
    ASSERT_TRUE(colour_bmp);
    const PixPtr theirs(
        pixReadMemBmp(reinterpret_cast<const l_uint8*>(colour_bmp->data()), colour_bmp->size()));
    ours = decode_bmp(*colour_bmp, within(kPatternPixels));
    ASSERT_TRUE(ours);
    expect_same(ours->get(), theirs.get(), "24-bit colour BMP");

    // One pixel under the budget gives TooLarge, and one byte short of the file gives Damaged.
    EXPECT_EQ(decode_bmp(*gray_bmp, within(kPatternPixels - 1)).error(), DecodeFailure::TooLarge);
    EXPECT_EQ(decode_bmp(gray_bmp->substr(0, gray_bmp->size() - 1), within(kPatternPixels)).error(),
              DecodeFailure::Damaged);
}

}  // namespace
}  // namespace tessivo::platform
