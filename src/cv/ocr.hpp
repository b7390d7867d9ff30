#pragma once
// The OCR bridge: engines lent by the command's pool (created there on first use), and the text
// of one picture. Pictures are read only after their header shows
// a JPEG, PNG or BMP within the pixel budget; each recognition has a deadline. Nothing is printed
// or reported: a picture that cannot be read gives the empty text.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "cv/ocr_pool.hpp"
#include "platform/env.hpp"

namespace tessivo::cv {

// The longest side a picture is recognised at; a larger picture is scaled down to it.
inline constexpr uint32_t OCR_MAX_IMAGE_DIMENSION = 2600;
// The time one recognition may take before it is given up.
inline constexpr std::chrono::milliseconds OCR_DEADLINE{60'000};

// An engine of the pool for the calling thread, created from `environment` when the pool has
// none idle (and may grow); empty when OCR is unavailable for the command. The first creation
// decides that for good: it is never tried again.
OcrPool::Lease get_ocr_engine(
    const OcrPool& pool, const platform::Environment& environment = platform::system_environment());

// The text of one picture file: its recognised lines joined with "\n"; empty for no bytes, OCR
// unavailable, a picture refused or unreadable, or a recognition past `deadline`. An engine is
// taken from the pool only for a picture within the budget; the caller must hold none.
std::string ocr_image(const OcrPool& pool, std::string_view bytes,
                      std::chrono::milliseconds deadline = OCR_DEADLINE);

// The same with an engine that the caller holds.
std::string ocr_image(platform::OcrEngine& engine, std::string_view bytes,
                      std::chrono::milliseconds deadline = OCR_DEADLINE);

}  // namespace tessivo::cv
