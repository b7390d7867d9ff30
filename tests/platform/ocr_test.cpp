#include "platform/ocr.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tessivo::platform {
namespace {

namespace fs = std::filesystem;

std::string fixture(const std::string& name) {
    std::ifstream in(fs::path(TESSIVO_SOURCE_DIR) / "tests/cv/fixtures/ocr" / name,
                     std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(OcrScaledSize, OnlyPicturesOverTheLongestSideShrink) {
    const struct {
        uint32_t width, height, scaled_width, scaled_height;
    } cases[] = {
        {10'000, 5'000, 2'600, 1'300},
        {2'600, 4'000, 1'690, 2'600},
        {2'600, 2'000, 2'600, 2'000},
        {3'000, 1, 2'600, 1},
        {1, 1, 1, 1},
        {2'601, 2'601, 2'600, 2'600},
    };
    for (const auto& c : cases) {
        const auto [w, h] = ocr_scaled_size(c.width, c.height, 2'600);
        EXPECT_EQ(w, c.scaled_width) << c.width << "x" << c.height;
        EXPECT_EQ(h, c.scaled_height) << c.width << "x" << c.height;
    }
}

TEST(OcrLanguagesOf, LocaleNamesToDataFiles) {
    using L = std::vector<std::string>;
    const struct {
        std::optional<std::string> language, lang;
        L codes;
    } cases[] = {
        {std::nullopt, std::nullopt, {}},
        {std::nullopt, "de_DE.UTF-8", {"deu"}},
        {std::nullopt, "C.UTF-8", {}},
        {std::nullopt, "en_GB.UTF-8", {}},
        {"fr:nl_BE", "de_DE.UTF-8", {"fra", "nld", "deu"}},
        {"pt_BR:pt", "pt_PT.UTF-8@euro", {"por"}},
        {"zh_TW:zh_CN", std::nullopt, {"chi_tra", "chi_sim"}},
        {"::xx:", "POSIX", {}},
        {"nb_NO:nn", std::nullopt, {"nor"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ocr_languages_of(c.language, c.lang), c.codes)
            << c.language.value_or("-") << " " << c.lang.value_or("-");
    }
}

TEST(OcrEngine, WithoutLanguageDataThereIsNoEngineAndNothingIsPrinted) {
    const fs::path empty = fs::temp_directory_path() / "tessivo-ocr-no-data";
    fs::create_directories(empty);
    const Environment environment{[&empty](std::string_view name) -> std::optional<std::string> {
                                      if (name == "TESSDATA_PREFIX") return empty.string();
                                      return std::nullopt;
                                  },
                                  [] { return std::optional<std::string>(); }};
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(create_ocr_engine(environment), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

std::optional<OcrFailure> failure_of(const std::expected<std::string, OcrFailure>& result) {
    if (result) return std::nullopt;
    return result.error();
}

TEST(OcrEngine, RecognisesAPhotographAndFailsQuietlyOnBrokenPictures) {
    std::unique_ptr<OcrEngine> engine = OcrEngine::create(std::nullopt, {"deu", "xyz"});
    ASSERT_NE(engine, nullptr) << "English language data must be installed";
    EXPECT_EQ(engine->languages().substr(0, 3), "eng");
    EXPECT_EQ(engine->languages().find("xyz"), std::string::npos);

    const std::string photo = fixture("photographed-cv.jpg");
    ::testing::internal::CaptureStderr();
    OcrRequest request{.encoded = photo, .codec = PictureCodec::Jpeg, .max_pixels = 1'000'000};
    const auto text = engine->recognize(request);
    ASSERT_TRUE(text);
    for (const char* word : {"Curriculum Vitae", "Welder", "Kowalczyk", "blueprint"}) {
        EXPECT_NE(text->find(word), std::string::npos) << word << " in:\n" << *text;
    }
    EXPECT_EQ(text->find("\n\n"), std::string::npos) << "one line per recognised line";

    request.max_pixels = 1000;  // the decoded picture is checked too
    EXPECT_EQ(failure_of(engine->recognize(request)), OcrFailure::TooLarge);

    request.max_pixels = 1'000'000;
    request.deadline = std::chrono::milliseconds(1);
    EXPECT_EQ(failure_of(engine->recognize(request)), OcrFailure::TimedOut);

    const OcrRequest broken{.encoded = "\x89PNG\r\n\x1A\n garbage",
                            .codec = PictureCodec::Png,
                            .max_pixels = 1'000'000};
    EXPECT_EQ(failure_of(engine->recognize(broken)), OcrFailure::Undecodable);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    // The engine still reads the next picture.
    request.deadline = std::chrono::milliseconds(60'000);
    request.codec = PictureCodec::Jpeg;
    request.jpeg_reduction = 1;
    EXPECT_TRUE(engine->recognize(request).value_or("").starts_with("Curriculum"));
}

}  // namespace
}  // namespace tessivo::platform
