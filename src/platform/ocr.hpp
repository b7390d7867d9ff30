#pragma once
// The OCR engine of this platform: Tesseract 5 (LSTM) with Leptonica decoding pictures from
// memory. One engine serves a whole command. Neither library prints anything through this layer:
// their messages are switched off before any other call.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "platform/pixdecode.hpp"

namespace tesseract {
class TessBaseAPI;
}

namespace tessivo::platform {

enum class PictureCodec : uint8_t { Jpeg, Png, Bmp };

struct OcrRequest {
    std::string_view encoded;  // a whole picture file
    PictureCodec codec = PictureCodec::Jpeg;
    int reduction = 1;         // 1, 2, 4 or 8: a JPEG or a plain PNG is decoded at 1/n of its size
    uint32_t max_side = 2600;  // a larger picture is scaled down to this longer side
    uint64_t max_pixels = 0;   // a decoded picture with more pixels is refused
    // A picture whose black-and-white form holds more separate shapes is refused.
    uint32_t max_shapes = 15'000;
    uint64_t max_decoder_memory = uint64_t{256} << 20;  // the JPEG decoder's working memory
    int max_scans = 256;                                // a JPEG with more scans is refused
};

enum class OcrFailure : uint8_t {
    Undecodable,
    TooLarge,      // more pixels than allowed
    OverMemory,    // the decoder would need more working memory than allowed
    TooManyScans,  // a JPEG of more scans than allowed
    TimedOut,      // the deadline came before any text was recognised
    Tangled,       // far more separate shapes than a page of text: layout would not end in time
    Failed,
};

// The picture of `request` as the recogniser takes it: decoded within the request's limits (and
// `deadline`), its colour map removed, scaled down to `max_side`. Gray stays 8-bit.
std::expected<PixPtr, OcrFailure> prepare_picture(const OcrRequest& request,
                                                  const WorkDeadline& deadline);

class OcrEngine {
  public:
    ~OcrEngine();
    OcrEngine(const OcrEngine&) = delete;
    OcrEngine& operator=(const OcrEngine&) = delete;

    // The engine for English and the installed languages among `languages` (Tesseract codes),
    // with the language data under `data_path` (the library's own default when none); nothing
    // when no English data can be loaded.
    static std::unique_ptr<OcrEngine> create(const std::optional<std::string>& data_path,
                                             const std::vector<std::string>& languages);

    // The recognised lines in reading order, joined with "\n" (empty when none). Recognition
    // runs on the calling thread and stops at `deadline`; the lines recognised by then are kept,
    // and only a picture of which nothing was recognised in time is TimedOut.
    // Layout analysis cannot be stopped once started, and its time grows much faster than the
    // number of shapes it sorts into lines: a picture of more than `max_shapes` shapes (a page
    // of text has a few thousand; a picture of noise tens of thousands) is refused first.
    std::expected<std::string, OcrFailure> recognize(PixPtr picture, const WorkDeadline& deadline,
                                                     uint32_t max_shapes);

    // prepare_picture and recognize, both within `deadline`.
    std::expected<std::string, OcrFailure> recognize(const OcrRequest& request,
                                                     const WorkDeadline& deadline = {});

    const std::string& languages() const { return languages_; }  // as "eng+deu"
    // The pictures handed to recognize so far: what was read, counted rather than timed.
    uint64_t recognitions() const { return recognitions_; }

  private:
    OcrEngine(std::unique_ptr<tesseract::TessBaseAPI> api, std::string languages);
    std::unique_ptr<tesseract::TessBaseAPI> api_;
    std::string languages_;
    uint64_t recognitions_ = 0;
};

// The engine for this environment: data from TESSDATA_PREFIX when set, languages from LANGUAGE
// (a ":" list) and LANG. Nothing when OCR is unavailable.
std::unique_ptr<OcrEngine> create_ocr_engine(const Environment& environment);

// The Tesseract codes of the languages named by LANGUAGE and LANG ("de_DE.UTF-8" gives "deu"),
// each once, in that order; English and unknown languages are left out.
std::vector<std::string> ocr_languages_of(const std::optional<std::string>& language,
                                          const std::optional<std::string>& lang);

// The size a width x height picture is recognised at: unchanged unless its longer side is over
// `max_side`; then scaled to that longer side, keeping the aspect ratio (each side at least 1).
std::pair<uint32_t, uint32_t> ocr_scaled_size(uint32_t width, uint32_t height, uint32_t max_side);

}  // namespace tessivo::platform
