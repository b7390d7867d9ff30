// Pictures for OCR on a stranger's bytes, short of the recognition. The first byte picks the
// road: even, the rest is a picture file whose header is read, a JPEG or PNG decoded as OCR
// would decode it (within a small pixel budget), then the width and height it gives (kept small)
// wrap the same bytes as samples into a BMP; odd, the rest is a PDF whose first
// pages' image XObjects are turned into pictures. Every picture made must describe itself as the
// header reader sees it.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cv/cv.hpp"
#include "cv/limits.hpp"
#include "cv/pdf/document.hpp"
#include "cv/pdf/images.hpp"
#include "cv/picture.hpp"
#include "platform/pixdecode.hpp"

namespace {

using namespace tessivo::cv;

void check_picture(const std::string& picture) {
    const std::optional<PictureHeader> header = read_picture_header(picture);
    if (!header) __builtin_trap();
    if (header->format == PictureFormat::Bmp) {
        const uint64_t row = (uint64_t{header->width} * 3 + 3) / 4 * 4;
        if (picture.size() != 54 + row * header->height) __builtin_trap();
    }
}

void picture_road(std::string_view input) {
    const std::optional<PictureHeader> header = read_picture_header(input);
    if (!header) return;
    if (header->width == 0 || header->height == 0) __builtin_trap();
    // Small enough that every run stays fast; the decoders refuse larger pictures unread. The
    // scan cap and the deadline are the program's own.
    const tessivo::platform::DecodeLimits limits{
        .max_pixels = uint64_t{1} << 20,
        .max_memory = uint64_t{32} << 20,
        .max_scans = MAX_JPEG_SCANS,
        .deadline =
            tessivo::platform::WorkDeadline(std::chrono::seconds(5), std::chrono::seconds(5)),
    };
    if (header->format == PictureFormat::Jpeg) {
        (void)tessivo::platform::decode_jpeg(input, 1 + (header->width % 4 == 0 ? 1 : 0), limits);
    } else if (header->format == PictureFormat::Png) {
        (void)tessivo::platform::decode_png(input, limits);
    } else {
        (void)tessivo::platform::decode_bmp(input, limits);
    }
    const uint32_t width = std::min<uint32_t>(header->width, 64);
    const uint32_t height = std::min<uint32_t>(header->height, 64);
    const uint32_t components = header->width % 2 == 0 ? 1 : 3;
    const std::optional<std::string> bmp = pdf::raw_image_to_bmp(input, width, height, components);
    if (input.size() >= uint64_t{width} * height * components) {
        if (!bmp) __builtin_trap();
        const std::optional<PictureHeader> again = read_picture_header(*bmp);
        if (!again || again->width != width || again->height != height) __builtin_trap();
        check_picture(*bmp);
    } else if (bmp) {
        __builtin_trap();
    }
}

void pdf_road(std::string_view input) {
    auto document = pdf::load_pdf_document(input);
    if (!document) return;
    pdf::DecodedBytesBudget decoding{pdf::OCR_IMAGE_DECODE_BUDGET};
    for (const pdf::ObjectId id : document->page_ids(OCR_FALLBACK_PAGES)) {
        const std::optional<pdf::Object> page = document->find_object(id);
        if (!page || !page->dictionary()) break;
        for (const pdf::Object& stream : page_images(*document, *page->dictionary())) {
            if (const std::optional<std::string> picture =
                    pdf::image_xobject_bytes(*document, stream, decoding)) {
                if (picture->starts_with("BM")) check_picture(*picture);
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0) {
        picture_road(input);
    } else {
        pdf_road(input);
    }
    return 0;
}
