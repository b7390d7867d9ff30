/*
 * Reads the format and pixel size of a PNG, JPEG or BMP from the first bytes of its file without
 * decoding any pixel. read_picture_header picks a reader by the leading signature. Each reader
 * checks that the bytes it needs are present and returns nothing for a short header or, through
 * sized, for a zero side. For a PNG it also records the interlace and averaging taken from the
 * IHDR fields, and for a progressive JPEG the coefficient memory its frame would need, both worked
 * out by platform functions.
 */
#include "cv/picture.hpp"

#include <cstdlib>

#include "platform/pixdecode.hpp"

namespace tessivo::cv {

namespace {

uint32_t byte_at(std::string_view bytes, std::size_t at) {
    return static_cast<unsigned char>(bytes[at]);
}

// Reads up to four bytes with the high byte first: 01 02 gives 258, while little_endian reads the
// same two bytes as 513.
uint32_t big_endian(std::string_view bytes, std::size_t at, std::size_t count) {
    uint32_t value = 0;
    for (std::size_t i = 0; i < count; ++i) value = (value << 8) | byte_at(bytes, at + i);
    return value;
}

uint32_t little_endian(std::string_view bytes, std::size_t at, std::size_t count) {
    uint32_t value = 0;
    for (std::size_t i = count; i > 0; --i) value = (value << 8) | byte_at(bytes, at + i - 1);
    return value;
}

// A zero width or height means there is no usable picture; every reader returns through here.
std::optional<PictureHeader> sized(PictureFormat format, uint32_t width, uint32_t height) {
    if (width == 0 || height == 0) return std::nullopt;
    return PictureHeader{format, width, height};
}

std::optional<PictureHeader> png_header(std::string_view bytes) {
    // Signature, then the IHDR chunk: length 13, type, width, height.
    if (bytes.size() < 24 || bytes.substr(12, 4) != "IHDR") return std::nullopt;
    std::optional<PictureHeader> header =
        sized(PictureFormat::Png, big_endian(bytes, 16, 4), big_endian(bytes, 20, 4));
    // The bit depth, colour type and interlace bytes sit at offsets 24, 25 and 28, so a file of 24
    // to 28 bytes keeps the defaults of false.
    if (header && bytes.size() > 28) {
        const auto depth = static_cast<uint8_t>(byte_at(bytes, 24));
        const auto colour = static_cast<uint8_t>(byte_at(bytes, 25));
        const auto interlace = static_cast<uint8_t>(byte_at(bytes, 28));
        header->averaged = platform::png_averaged(colour, depth, interlace);
        header->interlaced = interlace != 0;
    }
    return header;
}

bool is_frame_marker(uint32_t marker) {
    // SOF0 to SOF15 except DHT (C4), JPG (C8) and DAC (CC).
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

bool is_progressive(uint32_t marker) {
    return marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
}

// From the component list of a frame header whose length field is at `at`; a list cut short
// counts as the most a decoder could ever be asked for.
uint64_t progressive_coefficients(std::string_view bytes, std::size_t at,
                                  const PictureHeader& header) {
    // at points at the frame's length field; the component count is seven bytes on, after the
    // length, the precision, the height and the width.
    if (at + 8 > bytes.size()) return UINT64_MAX;
    platform::JpegFrame frame{.several_scans = true,
                              .width = header.width,
                              .height = header.height,
                              .components = static_cast<int>(byte_at(bytes, at + 7))};
    // Only one to four components are accepted, each a three-byte entry whose middle byte holds
    // the horizontal sampling in its high nibble and the vertical in its low: 0x22 gives 2 by 2.
    if (frame.components < 1 || frame.components > 4 ||
        at + 8 + 3 * static_cast<std::size_t>(frame.components) > bytes.size()) {
        return UINT64_MAX;
    }
    for (int i = 0; i < frame.components; ++i) {
        const uint32_t sampling = byte_at(bytes, at + 9 + 3 * static_cast<std::size_t>(i));
        frame.h_samples[i] = static_cast<int>(sampling >> 4);
        frame.v_samples[i] = static_cast<int>(sampling & 0x0F);
    }
    return platform::jpeg_coefficient_bytes(frame);
}

std::optional<PictureHeader> jpeg_header(std::string_view bytes) {
    std::size_t at = 2;  // after SOI
    while (at < bytes.size()) {
        if (byte_at(bytes, at) != 0xFF) return std::nullopt;
        while (at < bytes.size() && byte_at(bytes, at) == 0xFF) ++at;  // fill bytes
        if (at >= bytes.size()) return std::nullopt;
        // at now points past the marker byte, at the segment's length field.
        const uint32_t marker = byte_at(bytes, at++);
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
        // The image data starts, or ends, before any frame header: no size to read.
        if (marker == 0xD8 || marker == 0xD9 || marker == 0xDA) return std::nullopt;
        if (at + 2 > bytes.size()) return std::nullopt;
        const uint32_t length = big_endian(bytes, at, 2);
        // The length counts its own two bytes, so anything below 2 is malformed; at += length then
        // lands on the next marker.
        if (length < 2) return std::nullopt;
        if (is_frame_marker(marker)) {
            if (length < 7 || at + 7 > bytes.size()) return std::nullopt;
            // After the length (2 bytes) and precision (1) come the height at at+3 and the width
            // at at+5; a height of 0 is refused by sized.
            std::optional<PictureHeader> header = sized(
                PictureFormat::Jpeg, big_endian(bytes, at + 5, 2), big_endian(bytes, at + 3, 2));
            if (header && is_progressive(marker)) {
                header->coefficient_bytes = progressive_coefficients(bytes, at, *header);
            }
            return header;
        }
        at += length;
    }
    return std::nullopt;
}

std::optional<PictureHeader> bmp_header(std::string_view bytes) {
    if (bytes.size() < 18) return std::nullopt;
    // The info header's size at offset 14, right after the 14-byte file header, decides the
    // layout.
    const uint32_t info_size = little_endian(bytes, 14, 4);
    if (info_size == 12) {  // the old OS/2 header: 16-bit unsigned sizes
        if (bytes.size() < 22) return std::nullopt;
        return sized(PictureFormat::Bmp, little_endian(bytes, 18, 2), little_endian(bytes, 20, 2));
    }
    // Every header of 40 bytes or more is read with the signed 32-bit layout.
    if (info_size < 40 || bytes.size() < 26) return std::nullopt;
    // Signed 32-bit sizes; a negative height marks rows stored top-down.
    const auto width = static_cast<int32_t>(little_endian(bytes, 18, 4));
    const auto height = static_cast<int32_t>(little_endian(bytes, 22, 4));
    // INT32_MIN is refused because its absolute value does not fit in int32_t; a height of -600
    // gives 600 rows.
    if (width <= 0 || height == INT32_MIN) return std::nullopt;
    return sized(PictureFormat::Bmp, static_cast<uint32_t>(width),
                 static_cast<uint32_t>(std::abs(height)));
}

}  // namespace

std::optional<PictureHeader> read_picture_header(std::string_view bytes) {
    // The signature alone picks the reader; any other data is not read as a picture.
    if (bytes.starts_with("\x89PNG\r\n\x1A\n")) return png_header(bytes);
    if (bytes.starts_with("\xFF\xD8")) return jpeg_header(bytes);
    if (bytes.starts_with("BM")) return bmp_header(bytes);
    return std::nullopt;
}

}  // namespace tessivo::cv
