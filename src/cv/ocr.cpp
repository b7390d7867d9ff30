#include "cv/ocr.hpp"

#include <algorithm>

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

std::unique_lock<std::mutex> get_ocr_engine(OcrEngineState& slot,
                                            const platform::Environment& environment) {
    std::unique_lock<std::mutex> held(slot.lock);
    if (slot.status != OcrEngineState::Status::NotTried) return held;
    std::unique_ptr<platform::OcrEngine> engine = platform::create_ocr_engine(environment);
    if (engine) {
        slot.engine = std::move(engine);
        slot.status = OcrEngineState::Status::Ready;
    } else {
        slot.status = OcrEngineState::Status::Unavailable;
    }
    return held;
}

std::string ocr_image(OcrEngineState& slot, std::string_view bytes,
                      std::chrono::milliseconds deadline) {
    if (bytes.empty()) return {};
    {
        const std::unique_lock<std::mutex> held = get_ocr_engine(slot);
        if (slot.status != OcrEngineState::Status::Ready) return {};
    }
    const std::optional<PictureHeader> header = read_picture_header(bytes);
    if (!header) return {};
    const int reduction = header->format == PictureFormat::Jpeg ? jpeg_reduction(*header) : 1;
    const auto r = static_cast<uint64_t>(reduction);
    if (uint64_t{header->width} * header->height / (r * r) > MAX_PICTURE_PIXELS) return {};

    const std::unique_lock<std::mutex> held = get_ocr_engine(slot);
    if (slot.status != OcrEngineState::Status::Ready || !slot.engine) return {};
    // The decoder may still find more pixels than the header announced (a JPEG reduction is
    // rounded up): the budget is checked again on the decoded picture, with that slack.
    const platform::OcrRequest request{
        .encoded = bytes,
        .codec = codec_of(header->format),
        .jpeg_reduction = reduction,
        .max_side = OCR_MAX_IMAGE_DIMENSION,
        .max_pixels = MAX_PICTURE_PIXELS + MAX_PICTURE_PIXELS / 8,
        .deadline = deadline,
    };
    std::expected<std::string, platform::OcrFailure> text = slot.engine->recognize(request);
    return text ? std::move(*text) : std::string();
}

}  // namespace tessivo::cv
