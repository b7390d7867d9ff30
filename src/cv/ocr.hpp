#pragma once
// The OCR bridge: the command's one OCR engine, created on first use in the slot of the
// CompiledSearch, and the text of one picture. Pictures are read only after their header shows
// a JPEG, PNG or BMP within the pixel budget; each recognition has a deadline. Nothing is printed
// or reported: a picture that cannot be read gives the empty text.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "cv/cv.hpp"
#include "platform/env.hpp"

namespace tessivo::cv {

// The longest side a picture is recognised at; a larger picture is scaled down to it.
inline constexpr uint32_t OCR_MAX_IMAGE_DIMENSION = 2600;
// The time one recognition may take before it is given up.
inline constexpr std::chrono::milliseconds OCR_DEADLINE{60'000};

// Takes the slot's lock and, on the first call only, creates the engine from `environment`
// (status Ready or Unavailable for the rest of the command). Returns with the lock held.
std::unique_lock<std::mutex> get_ocr_engine(
    OcrEngineState& slot,
    const platform::Environment& environment = platform::system_environment());

// The text of one picture file: its recognised lines joined with "\n"; empty for no bytes, an
// engine that is not Ready, a picture refused or unreadable, or a recognition past `deadline`.
// The caller must not hold the slot's lock.
std::string ocr_image(OcrEngineState& slot, std::string_view bytes,
                      std::chrono::milliseconds deadline = OCR_DEADLINE);

}  // namespace tessivo::cv
