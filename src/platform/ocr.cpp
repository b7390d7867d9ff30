#include "platform/ocr.hpp"

#include <dlfcn.h>
#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>

namespace tessivo::platform {

namespace {

// Leptonica's message level and Tesseract's message file are process-wide settings (the file
// is a global parameter that every engine reads when it reports). Both are set once, before the
// first engine exists, and never written again, so engines on several threads only read them.
void silence_libraries() {
    static const bool silenced = [] {
        setMsgSeverity(L_SEVERITY_NONE);
        // Tesseract writes its warnings and errors (also those of a failed Init) to this file.
        tesseract::TessBaseAPI settings;
        settings.SetVariable("debug_file", "/dev/null");
        return true;
    }();
    (void)silenced;
}

// Engines are started one at a time: a language's configuration may set global parameters
// while it loads.
std::mutex starting;

struct TextDeleter {
    void operator()(char* text) const { delete[] text; }
};

// A fresh API initialised for `languages` in LSTM mode; silence_libraries() has run.
std::unique_ptr<tesseract::TessBaseAPI> started_api(const std::optional<std::string>& data_path,
                                                    const std::string& languages) {
    auto api = std::make_unique<tesseract::TessBaseAPI>();
    const char* path = data_path ? data_path->c_str() : nullptr;
    if (api->Init(path, languages.c_str(), tesseract::OEM_LSTM_ONLY) != 0) return nullptr;
    return api;
}

// ISO 639-1 codes of locale names and the Tesseract data files that read them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 44> LANGUAGE_CODES = {{
    {"af", "afr"}, {"ar", "ara"}, {"bg", "bul"}, {"ca", "cat"}, {"cs", "ces"}, {"cy", "cym"},
    {"da", "dan"}, {"de", "deu"}, {"el", "ell"}, {"es", "spa"}, {"et", "est"}, {"eu", "eus"},
    {"fa", "fas"}, {"fi", "fin"}, {"fr", "fra"}, {"ga", "gle"}, {"gl", "glg"}, {"he", "heb"},
    {"hi", "hin"}, {"hr", "hrv"}, {"hu", "hun"}, {"id", "ind"}, {"is", "isl"}, {"it", "ita"},
    {"ja", "jpn"}, {"ko", "kor"}, {"lt", "lit"}, {"lv", "lav"}, {"nb", "nor"}, {"nl", "nld"},
    {"nn", "nor"}, {"no", "nor"}, {"pl", "pol"}, {"pt", "por"}, {"ro", "ron"}, {"ru", "rus"},
    {"sk", "slk"}, {"sl", "slv"}, {"sq", "sqi"}, {"sr", "srp"}, {"sv", "swe"}, {"tr", "tur"},
    {"uk", "ukr"}, {"vi", "vie"},
}};

std::optional<std::string_view> tesseract_code(std::string_view locale) {
    // "pt_BR.UTF-8@euro": the language is what comes before the territory, codeset and modifier.
    const std::string_view language = locale.substr(0, locale.find_first_of("_.@"));
    if (language == "zh") {
        const bool traditional = locale.starts_with("zh_TW") || locale.starts_with("zh_HK") ||
                                 locale.starts_with("zh_MO");
        return traditional ? "chi_tra" : "chi_sim";
    }
    for (const auto& [iso, code] : LANGUAGE_CODES) {
        if (iso == language) return code;
    }
    return std::nullopt;
}

// Each recognised text line, without its line end, in reading order.
std::string joined_lines(tesseract::TessBaseAPI& api) {
    std::string joined;
    std::unique_ptr<tesseract::ResultIterator> lines(api.GetIterator());
    if (!lines) return joined;
    bool first = true;
    do {
        std::unique_ptr<char[], TextDeleter> text(lines->GetUTF8Text(tesseract::RIL_TEXTLINE));
        if (!text) continue;
        std::string_view line(text.get());
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.remove_suffix(1);
        }
        if (line.empty()) continue;
        if (!first) joined += '\n';
        joined += line;
        first = false;
    } while (lines->Next(tesseract::RIL_TEXTLINE));
    return joined;
}

// Tesseract's recognisers open OpenMP parallel regions with a fixed thread count of their own
// (four in the LSTM), so every recognition would run on several threads; with several engines at
// once, or a busy machine, those threads only wait for each other and a recognition passes its
// deadline. The program decides instead: no active parallel region, one thread per recognition,
// whatever OMP_* says. The setting belongs to the thread that recognises, so it is made before
// each recognition; when Tesseract was built without OpenMP there is nothing to set.
void one_thread_per_recognition() {
    using SetLevels = void (*)(int);
    static const auto set_levels =
        reinterpret_cast<SetLevels>(dlsym(RTLD_DEFAULT, "omp_set_max_active_levels"));
    if (set_levels != nullptr) set_levels(0);
}

// The separate black shapes of the picture as Tesseract thresholds it (8-connected).
std::optional<uint32_t> shape_count(tesseract::TessBaseAPI& api) {
    PixPtr binary(api.GetThresholdedImage());
    if (!binary) return std::nullopt;
    l_int32 count = 0;
    if (pixCountConnComp(binary.get(), 8, &count) != 0 || count < 0) return std::nullopt;
    return static_cast<uint32_t>(count);
}

// Tesseract's cancel hook: whether the deadline has passed, remembered once it has.
struct StopAt {
    const WorkDeadline* deadline = nullptr;
    bool stopped = false;

    static bool asked(void* self, int /*words*/) {
        auto* stop = static_cast<StopAt*>(self);
        stop->stopped = stop->stopped || stop->deadline->passed();
        return stop->stopped;
    }
};

OcrFailure failure_of(DecodeFailure failure) {
    switch (failure) {
        case DecodeFailure::TooLarge:
            return OcrFailure::TooLarge;
        case DecodeFailure::OverMemory:
            return OcrFailure::OverMemory;
        case DecodeFailure::TooManyScans:
            return OcrFailure::TooManyScans;
        case DecodeFailure::TimedOut:
            return OcrFailure::TimedOut;
        case DecodeFailure::Damaged:
            break;
    }
    return OcrFailure::Undecodable;
}

// Our own silent readers: JPEG and PNG libraries would print on stderr, and Leptonica's BMP
// reader widens gray to 32 bits.
std::expected<PixPtr, DecodeFailure> decoded(const OcrRequest& request,
                                             const WorkDeadline& deadline) {
    const DecodeLimits limits{.max_pixels = request.max_pixels,
                              .max_memory = request.max_decoder_memory,
                              .max_scans = request.max_scans,
                              .deadline = deadline};
    switch (request.codec) {
        case PictureCodec::Jpeg:
            return decode_jpeg(request.encoded, request.reduction, limits);
        case PictureCodec::Png:
            return decode_png(request.encoded, limits, request.reduction);
        case PictureCodec::Bmp:
            break;
    }
    return decode_bmp(request.encoded, limits);
}

// A picture in a depth the recogniser takes (1, 8 or 32 bits, no colour map).
PixPtr recognisable(PixPtr pix) {
    if (pixGetColormap(pix.get()) != nullptr) {
        pix.reset(pixRemoveColormap(pix.get(), REMOVE_CMAP_BASED_ON_SRC));
        if (!pix) return nullptr;
    }
    const l_int32 depth = pixGetDepth(pix.get());
    if (depth != 1 && depth != 8 && depth != 32) pix.reset(pixConvertTo8(pix.get(), 0));
    return pix;
}

}  // namespace

OcrEngine::OcrEngine(std::unique_ptr<tesseract::TessBaseAPI> api, std::string languages)
    : api_(std::move(api)), languages_(std::move(languages)) {}

OcrEngine::~OcrEngine() {
    if (api_) api_->End();
}

std::unique_ptr<OcrEngine> OcrEngine::create(const std::optional<std::string>& data_path,
                                             const std::vector<std::string>& languages) {
    silence_libraries();
    const std::lock_guard<std::mutex> one_at_a_time(starting);
    try {
        std::unique_ptr<tesseract::TessBaseAPI> api = started_api(data_path, "eng");
        if (!api) return nullptr;
        std::vector<std::string> installed;
        api->GetAvailableLanguagesAsVector(&installed);
        std::string wanted = "eng";
        for (const std::string& language : languages) {
            if (language == "eng") continue;
            if (std::find(installed.begin(), installed.end(), language) == installed.end()) {
                continue;
            }
            wanted += '+';
            wanted += language;
        }
        if (wanted != "eng") {
            // A language file that fails to load leaves English alone rather than no OCR.
            if (std::unique_ptr<tesseract::TessBaseAPI> wider = started_api(data_path, wanted)) {
                api->End();
                api = std::move(wider);
            } else {
                wanted = "eng";
            }
        }
        return std::unique_ptr<OcrEngine>(new OcrEngine(std::move(api), std::move(wanted)));
    } catch (const std::exception&) {
        return nullptr;
    }
}

namespace {

std::expected<PixPtr, OcrFailure> prepared(const OcrRequest& request,
                                           const WorkDeadline& deadline) {
    std::expected<PixPtr, DecodeFailure> picture = decoded(request, deadline);
    if (!picture) return std::unexpected(failure_of(picture.error()));
    PixPtr pix = std::move(*picture);
    const auto width = static_cast<uint32_t>(std::max(pixGetWidth(pix.get()), 0));
    const auto height = static_cast<uint32_t>(std::max(pixGetHeight(pix.get()), 0));
    if (width == 0 || height == 0) return std::unexpected(OcrFailure::Undecodable);
    if (uint64_t{width} * height > request.max_pixels) {
        return std::unexpected(OcrFailure::TooLarge);
    }
    pix = recognisable(std::move(pix));
    if (!pix) return std::unexpected(OcrFailure::Failed);
    const auto [scaled_width, scaled_height] = ocr_scaled_size(width, height, request.max_side);
    if (scaled_width != width || scaled_height != height) {
        pix.reset(pixScaleToSize(pix.get(), static_cast<l_int32>(scaled_width),
                                 static_cast<l_int32>(scaled_height)));
        if (!pix) return std::unexpected(OcrFailure::Failed);
    }
    return pix;
}

}  // namespace

std::expected<PixPtr, OcrFailure> prepare_picture(const OcrRequest& request,
                                                  const WorkDeadline& deadline) {
    try {
        return prepared(request, deadline);
    } catch (const std::exception&) {
        return std::unexpected(OcrFailure::Failed);
    }
}

std::expected<std::string, OcrFailure> OcrEngine::recognize(PixPtr picture,
                                                            const WorkDeadline& deadline,
                                                            uint32_t max_shapes) {
    ++recognitions_;
    try {
        if (deadline.passed()) return std::unexpected(OcrFailure::TimedOut);
        one_thread_per_recognition();
        api_->SetImage(picture.get());
        // Tesseract guesses (and warns) when a picture says nothing of its resolution.
        if (pixGetXRes(picture.get()) < 70) api_->SetSourceResolution(300);
        // The black-and-white picture made here is the one layout analysis goes on with.
        const std::optional<uint32_t> shapes = shape_count(*api_);
        if (!shapes || *shapes > max_shapes) {
            api_->Clear();
            return std::unexpected(shapes ? OcrFailure::Tangled : OcrFailure::Failed);
        }
        if (deadline.passed()) {
            api_->Clear();
            return std::unexpected(OcrFailure::TimedOut);
        }
        // Asked before every word; once the deadline has passed, the words not reached are left
        // blank.
        StopAt stop{.deadline = &deadline};
        tesseract::ETEXT_DESC monitor;
        monitor.cancel = &StopAt::asked;
        monitor.cancel_this = &stop;
        const int status = api_->Recognize(&monitor);
        if (stop.stopped) {
            // What was recognised is still there.
            std::string text = joined_lines(*api_);
            api_->Clear();
            if (text.empty()) return std::unexpected(OcrFailure::TimedOut);
            return text;
        }
        if (status != 0) {
            api_->Clear();
            return std::unexpected(OcrFailure::Failed);
        }
        std::string text = joined_lines(*api_);
        api_->Clear();
        return text;
    } catch (const std::exception&) {
        api_->Clear();
        return std::unexpected(OcrFailure::Failed);
    }
}

std::expected<std::string, OcrFailure> OcrEngine::recognize(const OcrRequest& request,
                                                            const WorkDeadline& deadline) {
    std::expected<PixPtr, OcrFailure> picture = prepare_picture(request, deadline);
    if (!picture) return std::unexpected(picture.error());
    return recognize(std::move(*picture), deadline, request.max_shapes);
}

std::unique_ptr<OcrEngine> create_ocr_engine(const Environment& environment) {
    std::optional<std::string> data_path = environment.variable("TESSDATA_PREFIX");
    if (data_path && data_path->empty()) data_path.reset();
    return OcrEngine::create(data_path, ocr_languages_of(environment.variable("LANGUAGE"),
                                                         environment.variable("LANG")));
}

std::vector<std::string> ocr_languages_of(const std::optional<std::string>& language,
                                          const std::optional<std::string>& lang) {
    std::vector<std::string> codes;
    auto add = [&codes](std::string_view locale) {
        const std::optional<std::string_view> code = tesseract_code(locale);
        if (!code) return;
        if (std::find(codes.begin(), codes.end(), *code) == codes.end()) codes.emplace_back(*code);
    };
    if (language) {
        std::string_view rest = *language;
        while (!rest.empty()) {
            const std::size_t colon = rest.find(':');
            add(rest.substr(0, colon));
            rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        }
    }
    if (lang) add(*lang);
    return codes;
}

std::pair<uint32_t, uint32_t> ocr_scaled_size(uint32_t width, uint32_t height, uint32_t max_side) {
    const uint32_t longer = std::max(width, height);
    if (longer <= max_side) return {width, height};
    const double scale = static_cast<double>(max_side) / static_cast<double>(longer);
    auto side = [scale](uint32_t length) {
        const double scaled = std::clamp(static_cast<double>(length) * scale, 0.0, 4294967295.0);
        return std::max<uint32_t>(static_cast<uint32_t>(scaled), 1);
    };
    return {side(width), side(height)};
}

}  // namespace tessivo::platform
