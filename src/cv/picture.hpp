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

enum class PictureFormat : uint8_t { Jpeg, Png, Bmp };

struct PictureHeader {
    PictureFormat format = PictureFormat::Jpeg;
    uint32_t width = 0;
    uint32_t height = 0;
};

// The format and pixel size from the first frame header of a JPEG, the IHDR chunk of a PNG or
// the information header of a BMP; nothing for any other data, a header cut short, or a size of
// 0 (a JPEG whose height comes later in the scan is not read).
std::optional<PictureHeader> read_picture_header(std::string_view bytes);

}  // namespace tessivo::cv
