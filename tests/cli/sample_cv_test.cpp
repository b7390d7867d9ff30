// The sample mailbox end to end: words that appear only inside a CV attachment are found by
// reading the CV, and only then.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "run_tool.hpp"

namespace tessivo::testing_support {
namespace {

using Json = nlohmann::ordered_json;

// The sample mailbox is read in place from the source tree.
const std::string kSample = std::string(TESSIVO_SOURCE_DIR) + "/examples/sample/INBOX";

Json search(std::string_view keyword, std::vector<std::string> options) {
    std::vector<std::string> args = {"--json", "-q", "--mailbox",         kSample,
                                     "search", "-k", std::string(keyword)};
    args.insert(args.end(), options.begin(), options.end());
    // TZ fixed to UTC keeps the dates in the JSON the same on every machine; APPDATA is removed
    // from the environment the program gets.
    ToolResult r = run_tool(args, {.env = {{"TZ", "UTC"}, {"APPDATA", std::nullopt}}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Empty output parses as an empty object, so a failed run shows up as a count mismatch rather
    // than a parse exception.
    return Json::parse(r.out.empty() ? "{}" : r.out);
}

struct CvCase {
    std::string_view keyword;  // appears in the mailbox only inside this CV
    std::string_view subject;
    std::string_view attachment;
};

void expect_found_only_in_cv(const CvCase& c) {
    // Both "--in cv" and "--in all" must find exactly the one message, and credit the match to the
    // CV alone.
    for (std::string_view fields : {"cv", "all"}) {
        Json found = search(c.keyword, {"--in", std::string(fields)});
        // A failed ASSERT returns only from this helper, so the remaining cases in the caller
        // still run.
        ASSERT_EQ(found["count"], 1) << c.keyword << " --in " << fields;
        const Json& hit = found["emails"][0];
        EXPECT_EQ(hit["subject"], c.subject);
        EXPECT_EQ(hit["matched_in"], Json::array({"cv"}));
        EXPECT_EQ(hit["attachments"], Json::array({c.attachment}));
    }
    EXPECT_EQ(search(c.keyword, {})["count"], 0) << c.keyword << ": subject and body only";
}

TEST(SampleCvText, WordsOnlyInsideEachCvAreFound) {
    const CvCase cases[] = {
        {"geostatistics", "Application - Ref. DA-114", "Nadia_Okafor_CV.docx"},
        {"haemodialysis", "Night shift vacancy (RN-207)", "Aroha Ngata CV.pdf"},
        {"stevedoring", "Port operations role", "Tomas_Herrera_CV.txt"},
    };
    for (const CvCase& c : cases) expect_found_only_in_cv(c);
}

TEST(SampleCvText, PhotographedAndScannedCvsAreReadByOcrUnlessTurnedOff) {
    const CvCase cases[] = {
        {"Buckeye", "Operations Manager - John Smith", "resume-john-smith.jpg"},
        {"phlebotomy", "Registered Nurse - Lerato Dlamini", "Lerato_Dlamini_CV.pdf"},
    };
    for (const CvCase& c : cases) {
        expect_found_only_in_cv(c);
        // With OCR turned off the same search finds nothing, so the words can only have come from
        // OCR text.
        EXPECT_EQ(search(c.keyword, {"--in", "cv", "--no-ocr"})["count"], 0) << c.keyword;
    }
}

TEST(SampleCvText, RoleNamedOnlyInsideTheCvCountsForAllFields) {
    Json both = search("data analyst", {"--applicants-only"});
    Json all = search("data analyst", {"--applicants-only", "--in", "all"});
    bool in_both = false;
    // The |= runs over every hit, so the DA-114 message must be absent from all of them.
    for (const Json& hit : both["emails"]) in_both |= hit["subject"] == "Application - Ref. DA-114";
    EXPECT_FALSE(in_both);
    bool in_all = false;
    for (const Json& hit : all["emails"]) {
        if (hit["subject"] != "Application - Ref. DA-114") continue;
        in_all = true;
        EXPECT_EQ(hit["matched_in"], Json::array({"cv"}));
        // The name is checked only for this hit, which was matched through the CV alone.
        EXPECT_EQ(hit["applicant_name"], "Nadia Okafor");
    }
    EXPECT_TRUE(in_all);
}

}  // namespace
}  // namespace tessivo::testing_support
