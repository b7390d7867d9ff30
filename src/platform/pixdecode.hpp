#pragma once
// JPEG, PNG and BMP pictures decoded into Leptonica images, pixel for pixel as Leptonica's own
// readers give them, but without a word on any stream and within limits set by the caller.
// Leptonica's readers leave libjpeg's and libpng's default message handlers in place, and those
// write to the process's standard error; here every decoder message is dropped, so no thread ever
// needs to touch the process-wide error stream.

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "platform/clock.hpp"

struct Pix;  // Leptonica's PIX

namespace tessivo::platform {

struct PixDeleter {
    void operator()(Pix* pix) const;
};
using PixPtr = std::unique_ptr<Pix, PixDeleter>;

// Why a picture was not decoded: broken data, more pixels than allowed, more working memory
// than allowed (a progressive JPEG keeps every coefficient of the whole frame), more JPEG scans
// than allowed, or the deadline reached while decoding.
enum class DecodeFailure : uint8_t { Damaged, TooLarge, OverMemory, TooManyScans, TimedOut };

struct DecodeLimits {
    uint64_t max_pixels = 0;  // of the decoded picture
    uint64_t max_memory = 0;  // the JPEG decoder's own working memory, in bytes
    int max_scans = 0;        // of a JPEG
    WorkDeadline deadline{};  // none by default
};

// The working memory a JPEG decoder needs beyond its rows: a file of several scans keeps the
// coefficients of the whole frame at full size, whatever size it is decoded at (2 bytes for each
// of the 64 coefficients of every block of every component, blocks rounded up to whole MCUs).
// 0 for a single-scan file; the most a 64-bit count holds for more than 4 components.
struct JpegFrame {
    bool several_scans = false;  // progressive, or components sent in scans of their own
    uint32_t width = 0;
    uint32_t height = 0;
    int components = 0;
    int h_samples[4] = {};  // sampling factors, 1 to 4
    int v_samples[4] = {};
};
uint64_t jpeg_coefficient_bytes(const JpegFrame& frame);

// A JPEG decoded at 1/`reduction` of its size (1, 2, 4 or 8): 8 bits of gray, or 32 bits of RGB
// (CMYK and YCCK converted), with the resolution of its header. Damaged for broken data (any
// warning of the decoder counts) or an unsupported colour space; TooLarge, before any pixel is
// decoded, for more than `max_pixels` pixels once reduced; OverMemory, before any pixel is
// decoded, when a file of several scans needs more than `max_memory` bytes of coefficients (and
// whenever the decoder would allocate more than that); TooManyScans past `max_scans` scans;
// TimedOut at the deadline.
std::expected<PixPtr, DecodeFailure> decode_jpeg(std::string_view bytes, int reduction,
                                                 const DecodeLimits& limits);

// A PNG with 16-bit samples cut to 8 bits: gray and palette pictures at their own depth (1 bit
// with 1 meaning black, a palette as a colour map), colour, alpha and palettes with transparency
// as 32-bit RGBA, with the resolution of its pHYs chunk. A transparent shade of a gray or colour
// picture (its tRNS chunk) is not applied; Leptonica would make such a picture fully transparent
// black. Ancillary chunks that OCR does not use (text, colour profiles) are skipped unread.
// Damaged, TooLarge (before any pixel is decoded) for more than `max_pixels` pixels, or TimedOut.
// With a `reduction` of 2, 4 or 8, a picture that png_averaged accepts is read at 1/`reduction`
// of its size (sides rounded up), each pixel the rounded mean of the square it stands for, its
// resolution divided alike; the full-size picture is never held. Other pictures keep their size.
std::expected<PixPtr, DecodeFailure> decode_png(std::string_view bytes, const DecodeLimits& limits,
                                                int reduction = 1);

// Whether decode_png averages a PNG down while reading it, from its IHDR chunk's colour type, bit
// depth and interlace method: a picture that is not interlaced (an interlaced one holds all its
// rows anyway), of 8 or 16-bit gray, or of colour or alpha samples. A palette's indices cannot be
// averaged, nor can packed gray of fewer bits.
bool png_averaged(uint8_t colour_type, uint8_t bit_depth, uint8_t interlace_method);

// A BMP. An uncompressed 24-bit file whose pixels are all gray becomes an 8-bit gray picture
// (that is how gray samples are handed on in a BMP); other 24-bit files 32-bit RGB; other kinds
// are left to Leptonica's reader. Damaged or TooLarge (before any pixel is decoded).
std::expected<PixPtr, DecodeFailure> decode_bmp(std::string_view bytes, const DecodeLimits& limits);

}  // namespace tessivo::platform
