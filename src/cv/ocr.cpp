#include "cv/ocr.hpp"

#include <algorithm>

#include "cv/fold.hpp"
#include "cv/limits.hpp"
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

// The reduction (1, 2, 4 or 8) to decode at: a JPEG is halved while it is over the budget, and a
// JPEG or a PNG whose pixels are averaged while half of it would still reach the recognition size
// anyway. Any other picture is decoded at full size.
int reduction_of(const PictureHeader& header) {
    const bool jpeg = header.format == PictureFormat::Jpeg;
    if (!jpeg && !header.averaged) return 1;  // only a PNG is ever averaged
    const uint64_t pixels = uint64_t{header.width} * header.height;
    const uint32_t longer = std::max(header.width, header.height);
    int reduction = 1;
    while (reduction < 8) {
        const auto r = static_cast<uint64_t>(reduction);
        const bool over_budget = jpeg && pixels / (r * r) > MAX_PICTURE_PIXELS;
        const bool half_still_large = longer / (2 * r) >= OCR_MAX_IMAGE_DIMENSION;
        if (!over_budget && !half_still_large) break;
        reduction *= 2;
    }
    return reduction;
}

std::string recognised(platform::OcrEngine& engine, MemoryCharge held, std::string_view bytes,
                       const platform::WorkDeadline& deadline) {
    const std::optional<PicturePlan> plan = plan_picture(bytes);
    if (!plan) return {};
    if (held.bytes() < plan->charge * kBytesPerPixel && !held.set(plan->charge * kBytesPerPixel)) {
        return {};
    }
    // The decoder may still find more pixels than the header announced (a JPEG reduction is
    // rounded up): the budget is checked again on the decoded picture, with that slack.
    const platform::OcrRequest request{
        .encoded = bytes,
        .codec = codec_of(plan->header.format),
        .reduction = plan->reduction,
        .max_side = OCR_MAX_IMAGE_DIMENSION,
        .max_pixels = MAX_PICTURE_PIXELS + MAX_PICTURE_PIXELS / 8,
        .max_decoder_memory = JPEG_DECODER_MEMORY,
        .max_scans = MAX_JPEG_SCANS,
    };
    std::expected<platform::PixPtr, platform::OcrFailure> picture =
        platform::prepare_picture(request, deadline);
    // While the picture is recognised, its account holds what recognition holds beside `bytes`
    // (the plan covered it): a decoded picture far larger than that, and the scaling, are given
    // back.
    (void)held.set(std::min<uint64_t>(
        held.bytes(), bytes.size() + kRecognitionCopies * plan->recognised * kBytesPerPixel));
    if (!picture) return {};
    std::expected<std::string, platform::OcrFailure> text =
        engine.recognize(std::move(*picture), deadline, request.max_shapes);
    // Folded and cut where it is made, so that no caller holds more than a CV's text.
    return text ? fold_presentation_forms(std::move(*text), CV_TEXT_CHAR_LIMIT) : std::string();
}

}  // namespace

std::optional<PicturePlan> plan_picture(std::string_view bytes) {
    if (bytes.empty()) return std::nullopt;
    const std::optional<PictureHeader> header = read_picture_header(bytes);
    if (!header) return std::nullopt;
    if (header->coefficient_bytes > JPEG_DECODER_MEMORY) return std::nullopt;
    const int reduction = reduction_of(*header);
    const auto r = static_cast<uint64_t>(reduction);
    const auto decoded_width = static_cast<uint32_t>((header->width + r - 1) / r);
    const auto decoded_height = static_cast<uint32_t>((header->height + r - 1) / r);
    const uint64_t pixels = uint64_t{decoded_width} * decoded_height;
    // Only a JPEG decoder skips what it reduces; any other decoder reads every pixel.
    const uint64_t read = header->format == PictureFormat::Jpeg ? r * r : 1;
    if (uint64_t{header->width} * header->height / read > MAX_PICTURE_PIXELS) return std::nullopt;
    // An interlaced PNG holds its rows beside the picture; a progressive JPEG its coefficients.
    const uint64_t working = header->interlaced ? pixels : (header->coefficient_bytes + 3) / 4;
    const auto [width, height] =
        platform::ocr_scaled_size(decoded_width, decoded_height, OCR_MAX_IMAGE_DIMENSION);
    const uint64_t recognised = uint64_t{width} * height;
    // Leptonica's area mapping and sharpening hold about three copies of the scaled picture
    // beside the decoded one, five when it shrinks to less than half (measured: 82 MB and 129 MB
    // for 2600 x 2600 at 32 bits).
    uint64_t scaling = 0;
    if (width != decoded_width || height != decoded_height) {
        const bool below_half =
            2 * uint64_t{std::max(width, height)} < std::max(decoded_width, decoded_height);
        scaling = (below_half ? 5 : 3) * recognised;
    }
    return PicturePlan{
        .header = *header,
        .reduction = reduction,
        .recognised = recognised,
        .charge = std::max(pixels + working + scaling, kRecognitionCopies * recognised),
    };
}

OcrPool::Lease get_ocr_engine(const OcrPool& pool, const platform::Environment& environment) {
    return pool.acquire([&environment] { return platform::create_ocr_engine(environment); });
}

platform::WorkDeadline OcrTime::start() const {
    if (clocks) return {cpu, wall, *clocks};
    return {cpu, wall};
}

std::string ocr_image(const OcrPool& pool, const MemoryGate& memory, std::string_view bytes,
                      const OcrTime& time) {
    if (!plan_picture(bytes)) return {};
    const OcrPool::Lease lease = get_ocr_engine(pool);
    if (!lease) return {};
    MemoryGate::Account account = memory.open();
    // The clock starts once the picture has its engine: waiting for one is not reading.
    return recognised(lease.engine(), MemoryCharge(&account), bytes, time.start());
}

std::string ocr_image(platform::OcrEngine& engine, MemoryCharge held, std::string_view bytes,
                      const platform::WorkDeadline& deadline) {
    return recognised(engine, std::move(held), bytes, deadline);
}

}  // namespace tessivo::cv
