#include "cv/ocr.hpp"

#include <algorithm>
#include <optional>

#include "cv/picture.hpp"
#include "platform/ocr.hpp"

namespace tessivo::cv {

namespace {

platform::PictureCodec codec_of(PictureFormat format) {
    switch (format) {
        case PictureFormat::Jpeg:
            return platform::PictureCodec::Jpeg;
        case PictureFormat::Png:
            return platform::PictureCodec::Png;
        case PictureFormat::Bmp:
            break;
    }
    return platform::PictureCodec::Bmp;
}

// The JPEG reduction (1, 2, 4 or 8) to decode at: halved while the picture is over the budget,
// and while half of it would still reach the recognition size anyway.
int jpeg_reduction(const PictureHeader& header) {
    const uint64_t pixels = uint64_t{header.width} * header.height;
    const uint32_t longer = std::max(header.width, header.height);
    int reduction = 1;
    while (reduction < 8) {
        const auto r = static_cast<uint64_t>(reduction);
        const bool over_budget = pixels / (r * r) > MAX_PICTURE_PIXELS;
        const bool half_still_large = longer / (2 * r) >= OCR_MAX_IMAGE_DIMENSION;
        if (!over_budget && !half_still_large) break;
        reduction *= 2;
    }
    return reduction;
}

}  // namespace

OcrPool::Lease get_ocr_engine(const OcrPool& pool, const platform::Environment& environment) {
    return pool.acquire([&environment] { return platform::create_ocr_engine(environment); });
}

namespace {

// The request for a picture within the budget; nothing for a refused one.
std::optional<platform::OcrRequest> request_for(std::string_view bytes,
                                                std::chrono::milliseconds deadline) {
    if (bytes.empty()) return std::nullopt;
    const std::optional<PictureHeader> header = read_picture_header(bytes);
    if (!header) return std::nullopt;
    const int reduction = header->format == PictureFormat::Jpeg ? jpeg_reduction(*header) : 1;
    const auto r = static_cast<uint64_t>(reduction);
    if (uint64_t{header->width} * header->height / (r * r) > MAX_PICTURE_PIXELS) {
        return std::nullopt;
    }
    // The decoder may still find more pixels than the header announced (a JPEG reduction is
    // rounded up): the budget is checked again on the decoded picture, with that slack.
    return platform::OcrRequest{
        .encoded = bytes,
        .codec = codec_of(header->format),
        .jpeg_reduction = reduction,
        .max_side = OCR_MAX_IMAGE_DIMENSION,
        .max_pixels = MAX_PICTURE_PIXELS + MAX_PICTURE_PIXELS / 8,
        .deadline = deadline,
    };
}

std::string recognised(platform::OcrEngine& engine, const platform::OcrRequest& request) {
    std::expected<std::string, platform::OcrFailure> text = engine.recognize(request);
    return text ? std::move(*text) : std::string();
}

}  // namespace

std::string ocr_image(const OcrPool& pool, std::string_view bytes,
                      std::chrono::milliseconds deadline) {
    const std::optional<platform::OcrRequest> request = request_for(bytes, deadline);
    if (!request) return {};
    const OcrPool::Lease lease = get_ocr_engine(pool);
    if (!lease) return {};
    return recognised(lease.engine(), *request);
}

std::string ocr_image(platform::OcrEngine& engine, std::string_view bytes,
                      std::chrono::milliseconds deadline) {
    const std::optional<platform::OcrRequest> request = request_for(bytes, deadline);
    if (!request) return {};
    return recognised(engine, *request);
}

}  // namespace tessivo::cv
