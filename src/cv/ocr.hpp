#pragma once
// The OCR bridge: engines lent by the command's pool (created there on first use), and the text
// of one picture. Pictures are read only after their header shows a JPEG, PNG or BMP within the
// pixel budget, and decoded only once an engine is free to read them and their pixels fit the
// command's memory gate. A picture file has a deadline of its own for its decoding, layout and
// recognition; the pictures of one PDF share one. Nothing is printed or reported: a picture that
// cannot be read gives the empty text.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cv/memory_gate.hpp"
#include "cv/ocr_pool.hpp"
#include "cv/picture.hpp"
#include "platform/clock.hpp"
#include "platform/env.hpp"

namespace tessivo::cv {

// The longest side a picture is recognised at; a larger picture is scaled down to it.
inline constexpr uint32_t OCR_MAX_IMAGE_DIMENSION = 2600;
// The time one picture file, or all the pictures of one PDF together, may take from decoding to
// the end of recognition, counted in the CPU time of the thread that reads them (a recognition
// runs on one thread): a busy machine reads what an idle one does. A recognition that reaches it
// keeps the lines recognised by then.
inline constexpr std::chrono::milliseconds OCR_DEADLINE{60'000};
// The wall time the same may take at most, ten times the CPU time: reached only by a library that
// waits rather than computes, or on a machine ten times busier than its CPUs.
inline constexpr std::chrono::milliseconds OCR_WALL_DEADLINE{600'000};

// How long OCR may take, and the clocks that count it: when none are given, the CPU time of the
// thread that starts the deadline and the steady clock.
struct OcrTime {
    std::chrono::milliseconds cpu = OCR_DEADLINE;
    std::chrono::milliseconds wall = OCR_WALL_DEADLINE;
    std::optional<platform::WorkDeadline::Clocks> clocks = std::nullopt;

    // The deadline from now, counting the calling thread's CPU time.
    platform::WorkDeadline start() const;
};

// An engine of the pool for the calling thread, created from `environment` when the pool has
// none idle (and may grow); empty when OCR is unavailable for the command. The first creation
// decides that for good: it is never tried again.
OcrPool::Lease get_ocr_engine(
    const OcrPool& pool, const platform::Environment& environment = platform::system_environment());

// How a picture is read, from its header alone: the reduction it is decoded at (a JPEG, or a
// plain PNG whose pixels can be averaged) and the pixels it holds against the memory gate while
// it is decoded. Nothing for a picture that is
// refused: too many pixels even at the largest reduction, or a decoder that would need more memory
// than allowed.
struct PicturePlan {
    PictureHeader header;
    int reduction = 1;
    uint64_t recognised = 0;  // pixels of the picture as it is recognised
    // In pixels: the most of decoding (decoded pixels, the decoder's working memory and scaling
    // down to the recognition size) and of recognition (kRecognitionCopies of the picture).
    uint64_t charge = 0;
};

// What a recognition holds, in copies of its picture at 32 bits: the picture, Tesseract's gray and
// black-and-white copies, its layout and its words. Measured: 59 MB beside a 2600 x 2600 gray
// page of 11,800 letters, about two copies.
inline constexpr uint64_t kRecognitionCopies = 3;
std::optional<PicturePlan> plan_picture(std::string_view bytes);

// The text of one picture file: its recognised lines joined with "\n", presentation forms folded
// and cut to CV_TEXT_CHAR_LIMIT characters; empty for no bytes, OCR unavailable, a picture
// refused or unreadable, or a recognition that recognised nothing within `time`, which starts
// once the picture has its engine. An engine is taken from the pool only for
// a picture within the budget, and then an account of `memory` is opened for it; the caller must
// hold neither.
std::string ocr_image(const OcrPool& pool, const MemoryGate& memory, std::string_view bytes,
                      const OcrTime& time = {});

// The same with an engine that the caller holds, the picture charged through `held` (a charge of
// the caller's open account): grown to the picture's plan unless the caller charged more before
// building it. After decoding it keeps only `bytes`, which the caller holds until the end. The
// deadline is the caller's (the pictures of one PDF share one), started on the calling thread.
std::string ocr_image(platform::OcrEngine& engine, MemoryCharge held, std::string_view bytes,
                      const platform::WorkDeadline& deadline);

}  // namespace tessivo::cv
