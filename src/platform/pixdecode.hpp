#pragma once
// JPEG and PNG pictures decoded into Leptonica images, pixel for pixel as Leptonica's own readers
// give them, but without a word on any stream. Leptonica's readers leave libjpeg's and libpng's
// default message handlers in place, and those write to the process's standard error; here every
// decoder message is dropped, so no thread ever needs to touch the process-wide error stream.

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

struct Pix;  // Leptonica's PIX

namespace tessivo::platform {

struct PixDeleter {
    void operator()(Pix* pix) const;
};
using PixPtr = std::unique_ptr<Pix, PixDeleter>;

enum class DecodeFailure : uint8_t { Damaged, TooLarge };

// A JPEG decoded at 1/`reduction` of its size (1, 2, 4 or 8): 8 bits of gray, or 32 bits of RGB
// (CMYK and YCCK converted), with the resolution of its header. Nothing for damaged data (any
// warning of the decoder counts) or an unsupported colour space; TooLarge, before any pixel is
// decoded, for more than `max_pixels` pixels once reduced.
std::expected<PixPtr, DecodeFailure> decode_jpeg(std::string_view bytes, int reduction,
                                                 uint64_t max_pixels);

// A PNG with 16-bit samples cut to 8 bits: gray and palette pictures at their own depth (1 bit
// with 1 meaning black, a palette as a colour map), colour, alpha and palettes with transparency
// as 32-bit RGBA, with the resolution of its pHYs chunk. A transparent shade of a gray or colour
// picture (its tRNS chunk) is not applied; Leptonica would make such a picture fully transparent
// black. Damaged, or TooLarge (before any pixel is decoded) for more than `max_pixels` pixels.
std::expected<PixPtr, DecodeFailure> decode_png(std::string_view bytes, uint64_t max_pixels);

}  // namespace tessivo::platform
