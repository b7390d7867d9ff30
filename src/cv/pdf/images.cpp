/*
 * Turns an image XObject stream into the bytes of a picture file. image_xobject_bytes checks the
 * stream dictionary first: its subtype, mask, filter chain, depth, size and colour components,
 * with image_int_entry and image_components reading entries behind references. Only then does it
 * call decode_stream, with the shared budget and a memory charge. A DCT stream's decoded bytes are
 * returned as they are once they start with FF D8. Raw samples go through raw_image_to_bmp, which
 * writes the 54-byte header and then the padded, colour-reordered pixel rows.
 */
#include "cv/pdf/images.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "cv/pdf/filters.hpp"

namespace tessivo::cv::pdf {

namespace {

// Truncates toward zero into the signed 64-bit range; NaN gives 0.
int64_t saturating_int(double x) {
    // NaN is tested first because every comparison with NaN is false, so it would otherwise reach
    // the cast, which is undefined for values outside the int64_t range.
    if (std::isnan(x)) return 0;
    constexpr double top = 9223372036854775808.0;  // 2^63, the first value out of range
    // For example, 1e19 gives INT64_MAX; -2^63 itself is still in range and converts exactly, so
    // only values below it saturate.
    if (x >= top) return std::numeric_limits<int64_t>::max();
    if (x < -top) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(x);
}

// Little-endian, the byte order of every BMP header field: 0x1234 is written as 34 12.
void put_u16(std::string& out, uint32_t value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
}

// Low half first, so 54 is written as 36 00 00 00.
void put_u32(std::string& out, uint32_t value) {
    put_u16(out, value & 0xFFFF);
    put_u16(out, value >> 16);
}

// A 14-byte file header followed by the 40-byte info header.
constexpr uint32_t BMP_HEADER_BYTES = 54;

}  // namespace

IntEntry image_int_entry(const Document& document, const Dictionary& dictionary,
                         std::string_view key, int64_t fallback) {
    const std::optional<Object> stored = dictionary.find(key);
    if (!stored) return {true, fallback};
    const std::optional<double> x = resolve_reference(document, *stored).number();
    // A value that is not a number (a name, a string, a broken reference) keeps the fallback but
    // sets ok to false, and the caller refuses the image on that.
    if (!x) return {false, fallback};
    // Zero is treated like an absent key, so BitsPerComponent 0 reads as the caller's default 8.
    if (*x == 0) return {true, fallback};
    // A real is truncated: a Width of 99.7 gives 99.
    return {true, saturating_int(*x)};
}

int64_t image_components(const Document& document, const std::optional<Object>& colour_space) {
    if (!colour_space) return 0;
    const Object space = resolve_reference(document, *colour_space);
    // A bare name: only the two RGB names and DeviceGray are understood, and any other name gives
    // 0.
    if (const std::optional<std::string> name = space.name()) {
        if (*name == "DeviceRGB" || *name == "CalRGB") return 3;
        if (*name == "DeviceGray") return 1;
        return 0;
    }
    // An array names its family in its first item.
    if (!space.is_array() || space.array_size() == 0) return 0;
    const std::optional<std::string> family = space.array_item(0).name();
    if (!family) return 0;
    if (*family == "Lab" || *family == "CalRGB") return 3;
    if (*family == "CalGray") return 1;
    // ICCBased needs a second item, the profile whose /N gives the count.
    if (*family != "ICCBased" || space.array_size() < 2) return 0;
    const std::optional<Dictionary> profile =
        resolve_reference(document, space.array_item(1)).dictionary_or_stream_dictionary();
    if (!profile) return 0;
    const std::optional<Object> count = profile->find("N");
    if (!count) return 0;
    const Object n = resolve_reference(document, *count);
    // /N may be an integer or a real; a real is truncated, so 3.0 gives 3. The value is returned
    // as it stands, so the caller must still check for 1 or 3.
    if (const std::optional<int64_t> whole = n.integer()) return *whole;
    if (const std::optional<double> real = n.real()) return saturating_int(*real);
    return 0;
}

std::optional<std::string> raw_image_to_bmp(std::string_view samples, uint32_t width,
                                            uint32_t height, uint32_t components) {
    constexpr uint64_t int32_top = std::numeric_limits<int32_t>::max();
    // The header stores both dimensions as signed 32-bit values, the height negated, so each must
    // fit int32.
    if (width > int32_top || height > int32_top) return std::nullopt;
    // Each BMP row is 3 bytes per pixel rounded up to a multiple of 4: a width of 5 gives 15
    // bytes, padded to 16.
    const uint64_t row_bytes = (uint64_t{width} * 3 + 3) / 4 * 4;
    const uint64_t pixel_bytes = row_bytes * height;
    // The whole file size goes into a 32-bit field, so header plus pixels may not exceed
    // UINT32_MAX.
    if (pixel_bytes + BMP_HEADER_BYTES > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    const uint64_t needed = uint64_t{width} * height * components;
    // The components test comes first in the condition, so the sample count is only compared when
    // there are 1 or 3 components.
    if ((components != 1 && components != 3) || samples.size() < needed) return std::nullopt;

    std::string out;
    out.reserve(static_cast<std::size_t>(pixel_bytes + BMP_HEADER_BYTES));
    out += "BM";
    put_u32(out, static_cast<uint32_t>(pixel_bytes + BMP_HEADER_BYTES));
    put_u32(out, 0);  // two reserved 16-bit fields
    put_u32(out, BMP_HEADER_BYTES);
    // Info header size, then the width.
    put_u32(out, 40);
    put_u32(out, width);
    put_u32(out, static_cast<uint32_t>(-static_cast<int64_t>(height)));  // negative: top-down
    // One plane, 24 bits per pixel.
    put_u16(out, 1);
    put_u16(out, 24);
    // Compression 0: uncompressed rows; then the size of the pixel data.
    put_u32(out, 0);
    put_u32(out, static_cast<uint32_t>(pixel_bytes));
    // Horizontal and vertical resolution, in pixels per metre.
    put_u32(out, 2835);
    put_u32(out, 2835);
    // No palette colours, and no colours marked important.
    put_u32(out, 0);
    put_u32(out, 0);

    // Since 3·width + width is a multiple of 4, the padding per row is width % 4: width 5 gives 15
    // bytes plus 1.
    const std::size_t padding = width % 4;
    const std::size_t stride = std::size_t{width} * components;
    for (std::size_t row = 0; row < height; ++row) {
        // Always within samples, which holds at least height · stride bytes.
        const std::string_view line = samples.substr(row * stride, stride);
        if (components == 1) {
            // A gray byte is repeated into blue, green and red.
            for (const char gray : line) out.append(3, gray);
        } else {
            // BMP stores each pixel blue first, so each RGB triple is written reversed.
            for (std::size_t i = 0; i < line.size(); i += 3) {
                out += line[i + 2];
                out += line[i + 1];
                out += line[i];
            }
        }
        out.append(padding, '\0');
    }
    return out;
}

std::optional<std::string> image_xobject_bytes(const Document& document, const Object& stream,
                                               DecodedBytesBudget& budget) {
    const std::optional<Dictionary> d = stream.stream_dictionary();
    if (!d) return std::nullopt;
    const std::optional<Object> subtype = d->find("Subtype");
    // The subtype must be the name Image; any other subtype gives nothing.
    if (!subtype || !subtype->is_name("Image")) return std::nullopt;

    if (const std::optional<Object> mask = d->find("ImageMask")) {
        // The mask entry passes only when it is the boolean false or the integer 0; true, any
        // other number or any other type refuses the image.
        const bool passes = mask->boolean() == false || mask->integer() == 0;
        if (!passes) return std::nullopt;
    }

    // Filter names in order; a non-name array item, or a Filter of any other type, becomes "?",
    // which no check below accepts.
    std::vector<std::string> filters;
    if (const std::optional<Object> filter = d->find("Filter")) {
        if (const std::optional<std::string> name = filter->name()) {
            filters.push_back(*name);
        } else if (filter->is_array()) {
            for (const Object& item : filter->array_items()) {
                filters.push_back(item.name().value_or("?"));
            }
        } else {
            filters.emplace_back("?");
        }
    }

    // The decoded data stays charged on the document's account until it is handed on.
    MemoryCharge decoded(document.memory());
    const DecodeLimits limits{.budget = &budget, .charge = &decoded};
    // A JPEG is passed on only when DCTDecode is the only filter and the decoded data begins with
    // the bytes FF D8.
    if (filters.size() == 1 && filters[0] == "DCTDecode") {
        PdfResult<std::string> data = decode_stream(document, stream, limits);
        if (!data || data->size() < 2 || static_cast<unsigned char>((*data)[0]) != 0xFF ||
            static_cast<unsigned char>((*data)[1]) != 0xD8) {
            return std::nullopt;
        }
        return std::move(*data);
    }
    // Any other chain may only combine Flate and LZW, in any number; with no filter the raw
    // samples are used.
    for (const std::string& filter : filters) {
        if (filter != "FlateDecode" && filter != "LZWDecode") return std::nullopt;
    }

    const IntEntry bits = image_int_entry(document, *d, "BitsPerComponent", 8);
    // Only 8 bits per component; an absent or zero entry reads as 8.
    if (!bits.ok || bits.value != 8) return std::nullopt;
    const IntEntry width = image_int_entry(document, *d, "Width", 0);
    const IntEntry height = image_int_entry(document, *d, "Height", 0);
    // Width and Height fall back to 0, so an absent one fails the positive test.
    if (!width.ok || !height.ok || width.value <= 0 || height.value <= 0) return std::nullopt;
    const int64_t components = image_components(document, d->find("ColorSpace"));
    if (components != 1 && components != 3) return std::nullopt;

    // Bounded before any sample is decoded; this also keeps width x height x components far
    // from overflowing.
    const auto w = static_cast<uint64_t>(width.value);
    const auto h = static_cast<uint64_t>(height.value);
    if (w > MAX_PICTURE_PIXELS || h > MAX_PICTURE_PIXELS || w * h > MAX_PICTURE_PIXELS) {
        return std::nullopt;
    }
    // Once the budget is spent, a filtered image is refused before decoding; this test does not
    // stop an unfiltered one.
    if (budget.remaining == 0 && !filters.empty()) return std::nullopt;
    const PdfResult<std::string> samples = decode_stream(document, stream, limits);
    // Fewer bytes than width · height · components refuse the image; extra bytes are left unread
    // by raw_image_to_bmp.
    if (!samples || samples->size() < w * h * static_cast<uint64_t>(components)) {
        return std::nullopt;
    }
    return raw_image_to_bmp(*samples, static_cast<uint32_t>(w), static_cast<uint32_t>(h),
                            static_cast<uint32_t>(components));
}

}  // namespace tessivo::cv::pdf
