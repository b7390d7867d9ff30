#include "cv/cv.hpp"

#include <gtest/gtest.h>

#include "keywords.hpp"
#include "mime/parser.hpp"

namespace tessivo::cv {
namespace {

TEST(OcrSlot, EmptyUntilFirstAccessThenKept) {
    Criteria criteria;
    CompiledSearch search = compile_search(criteria);
    EXPECT_FALSE(search.ocr.initialised());
    OcrEngineState& state = search.ocr.get();
    EXPECT_TRUE(search.ocr.initialised());
    EXPECT_EQ(state.status, OcrEngineState::Status::NotTried);
    EXPECT_EQ(&search.ocr.get(), &state);
    CompiledSearch moved = std::move(search);
    EXPECT_EQ(&moved.ocr.get(), &state);
}

TEST(ReadCvTexts, MessageWithoutAttachmentsHasNoCvText) {
    Criteria criteria;
    CompiledSearch search = compile_search(criteria);
    std::string raw = "Subject: Welder\n\nWelder\n";
    auto message = mime::parse_message(raw, false);
    ASSERT_TRUE(message);
    EXPECT_EQ(read_cv_texts(search, *message, false), "");
}

}  // namespace
}  // namespace tessivo::cv
