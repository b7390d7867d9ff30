/*
 * Tests read_picture_header on small hand-built PNG, JPEG and BMP headers. It must return the
 * format and pixel size, or nothing for data that is cut short, zero-sized, malformed or in
 * another format. The helpers write only the bytes the reader looks at, with their integers in the
 * byte order each format uses.
 */
#include "cv/picture.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace tessivo::cv {
namespace {

std::string be32(uint32_t v) {
    // The four bytes of v, most significant first, as PNG stores its integers.
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}
std::string le32(uint32_t v) {
    // The four bytes of v, least significant first, as BMP stores its integers.
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
            static_cast<char>(v >> 24)};
}

std::string png(uint32_t width, uint32_t height) {
    // The 8-byte signature, an IHDR chunk of length 13, the width at bytes 16 to 19, the height at
    // bytes 20 to 23, then five more IHDR bytes. Cutting to 23 bytes drops the last byte of the
    // height.
    return std::string("\x89PNG\r\n\x1A\n", 8) + be32(13) + "IHDR" + be32(width) + be32(height) +
           std::string("\x08\x00\x00\x00\x00", 5);
}

// SOI, an APP0 segment, then a frame header of the given marker.
std::string jpeg(unsigned marker, unsigned width, unsigned height) {
    // SOI, then an APP0 segment of length 6 holding "JFIF", 10 bytes in all. The frame marker
    // follows at bytes 10 and 11, its length of 11 and its precision at bytes 12 to 14, then the
    // height at 15 and 16 and the width at 17 and 18. Cutting at 17 drops the width.
    std::string out("\xFF\xD8\xFF\xE0\x00\x06JFIF", 10);
    out += '\xFF';
    out += static_cast<char>(marker);
    out += std::string("\x00\x0B\x08", 3);
    out += static_cast<char>(height >> 8);
    out += static_cast<char>(height & 0xFF);
    out += static_cast<char>(width >> 8);
    out += static_cast<char>(width & 0xFF);
    return out + std::string("\x01\x01\x11\x00", 4);
}

std::string bmp(uint32_t info_size, int32_t width, int32_t height) {
    // "BM" and 12 zero bytes, then the info-header size at offset 14. The signed width and height
    // follow at 18 and 22, then zero padding.
    return "BM" + std::string(12, '\0') + le32(info_size) + le32(static_cast<uint32_t>(width)) +
           le32(static_cast<uint32_t>(height)) + std::string(28, '\0');
}

TEST(ReadPictureHeader, FormatsSizesAndRefusals) {
    using F = PictureFormat;
    const struct {
        std::string_view what;
        std::string bytes;
        std::optional<PictureHeader> header;
    } cases[] = {
        {"PNG", png(640, 480), PictureHeader{F::Png, 640, 480}},
        {"PNG bomb", png(100'000, 100'000), PictureHeader{F::Png, 100'000, 100'000}},
        {"PNG cut in its header", png(640, 480).substr(0, 23), std::nullopt},
        {"PNG of width 0", png(0, 480), std::nullopt},
        {"baseline JPEG", jpeg(0xC0, 1200, 800), PictureHeader{F::Jpeg, 1200, 800}},
        {"progressive JPEG", jpeg(0xC2, 3, 65535), PictureHeader{F::Jpeg, 3, 65535}},
        {"a Huffman table is no frame", jpeg(0xC4, 1, 1).substr(0, 14) + "\xFF\xD9", std::nullopt},
        {"JPEG whose height comes later", jpeg(0xC0, 100, 0), std::nullopt},
        {"JPEG scan before any frame", std::string("\xFF\xD8\xFF\xDA\x00\x02", 6), std::nullopt},
        {"JPEG cut in its frame header", jpeg(0xC0, 10, 10).substr(0, 17), std::nullopt},
        {"JPEG with fill bytes",
         std::string("\xFF\xD8\xFF\xFF\xFF", 5) + jpeg(0xC1, 7, 9).substr(11),
         PictureHeader{F::Jpeg, 7, 9}},
        {"JPEG segment with a length below 2", std::string("\xFF\xD8\xFF\xE1\x00\x01", 6),
         std::nullopt},
        {"JPEG garbage between segments", std::string("\xFF\xD8X", 3), std::nullopt},
        {"top-down BMP", bmp(40, 2, -2), PictureHeader{F::Bmp, 2, 2}},
        {"bottom-up BMP", bmp(124, 30, 20), PictureHeader{F::Bmp, 30, 20}},
        {"negative BMP width", bmp(40, -2, 2), std::nullopt},
        {"BMP height of -2^31", bmp(40, 2, INT32_MIN), std::nullopt},
        {"OS/2 BMP", "BM" + std::string(12, '\0') + le32(12) + std::string("\x05\x00\x06\x00", 4),
         PictureHeader{F::Bmp, 5, 6}},
        {"BMP with an unknown header size", bmp(20, 2, 2), std::nullopt},
        {"GIF", "GIF89a\x01\x00\x01\x00", std::nullopt},
        {"empty", "", std::nullopt},
    };
    // Presence is compared first, so the fields are only checked for the headers that were read.
    for (const auto& c : cases) {
        const std::optional<PictureHeader> header = read_picture_header(c.bytes);
        ASSERT_EQ(header.has_value(), c.header.has_value()) << c.what;
        if (!header) continue;
        EXPECT_EQ(header->format, c.header->format) << c.what;
        EXPECT_EQ(header->width, c.header->width) << c.what;
        EXPECT_EQ(header->height, c.header->height) << c.what;
    }
}

}  // namespace
}  // namespace tessivo::cv
