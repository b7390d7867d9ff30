#pragma once
// What a picture file says of itself before any pixel is decoded: its format and its size.
// OCR reads only these three formats, and only pictures that fit its pixel budget.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessivo::cv {

// The most pixels a picture may have to be read by OCR (a JPEG may be decoded at a reduced size
// to fit). Larger pictures are refused before any pixel is decoded.
inline constexpr uint64_t MAX_PICTURE_PIXELS = 64ULL * 1000 * 1000;

// The working memory a JPEG decoder may take beyond the picture itself: a progressive file keeps
// every coefficient of its frame at full size (a 64-megapixel colour photograph sampled 4:2:0
// needs 192 MiB). A file that needs more is refused before any pixel is decoded.
inline constexpr uint64_t JPEG_DECODER_MEMORY = 256ULL * 1024 * 1024;

// Real progressive JPEGs have about ten scans; every scan passes over the whole frame.
inline constexpr int MAX_JPEG_SCANS = 256;

enum class PictureFormat : uint8_t { Jpeg, Png, Bmp };

struct PictureHeader {
    PictureFormat format = PictureFormat::Jpeg;
    uint32_t width = 0;
    uint32_t height = 0;
    // The coefficients a progressive JPEG keeps for its whole frame while it is decoded, in
    // bytes, at full size whatever size it is decoded at; 0 for other pictures.
    uint64_t coefficient_bytes = 0;
    bool interlaced = false;  // a PNG whose rows are all held while its passes fill them in
    // A PNG whose pixels are averaged while they are read at a reduced size (png_averaged).
    bool averaged = false;
};

// The format and pixel size from the first frame header of a JPEG, the IHDR chunk of a PNG or
// the information header of a BMP; nothing for any other data, a header cut short, or a size of
// 0 (a JPEG whose height comes later in the scan is not read).
std::optional<PictureHeader> read_picture_header(std::string_view bytes);

}  // namespace tessivo::cv
