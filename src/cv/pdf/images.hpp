#pragma once
// Image XObjects as encoded pictures for OCR: a DCT-encoded image is handed on as its JPEG file;
// raw 8-bit gray or RGB samples (unfiltered, Flate or LZW) are wrapped into a 24-bit BMP. Also
// the small object readers this needs: an integer entry and the component count of a colour
// space. Nothing here reports anything: a refused image is simply no picture.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cv/pdf/document.hpp"
#include "cv/pdf/filters.hpp"
#include "cv/picture.hpp"

namespace tessivo::cv::pdf {

// What the image streams of one PDF may decode into for OCR, all of them and every recovery
// attempt of their Flate data together. Each attempt of a stream that inflates to nearly the
// filters' step cap and then fails costs that much again; 256 MiB is over three such attempts and
// far more than the pictures of three CV pages hold.
inline constexpr std::size_t OCR_IMAGE_DECODE_BUDGET = std::size_t{256} << 20;

// The picture of one image XObject stream: a JPEG file (FF D8 ...) or a BMP file from
// raw_image_to_bmp; nothing for anything else (stencil masks, other filters, other depths or
// colour spaces, broken data, more than MAX_PICTURE_PIXELS pixels: OCR would refuse them, so
// their samples are never decoded). Decoding is charged to `budget` (one per PDF, starting at
// OCR_IMAGE_DECODE_BUDGET); once it is spent, no further image is decoded.
std::optional<std::string> image_xobject_bytes(const Document& document, const Object& stream,
                                               DecodedBytesBudget& budget);

// An integer entry behind references. `ok` is false for a value of any type but integer or real
// (a broken reference included). An absent key, or the value 0, gives `fallback`; a real is
// truncated toward zero (saturating, NaN gives 0).
struct IntEntry {
    bool ok = false;
    int64_t value = 0;
};
IntEntry image_int_entry(const Document& document, const Dictionary& dictionary,
                         std::string_view key, int64_t fallback);

// The colour components of a colour space: 3 for RGB spaces, 1 for gray ones, the /N of an
// ICCBased stream; 0 when nothing is given or the space is not understood.
int64_t image_components(const Document& document, const std::optional<Object>& colour_space);

// A 24-bit top-down BMP file of width x height pixels from 8-bit samples with `components`
// (1 gray or 3 RGB) bytes per pixel, rows without padding; `samples` must hold at least
// width x height x components bytes. Nothing when the file would not fit the format's 32-bit
// size fields.
std::optional<std::string> raw_image_to_bmp(std::string_view samples, uint32_t width,
                                            uint32_t height, uint32_t components);

}  // namespace tessivo::cv::pdf
