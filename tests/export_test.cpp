#include "export.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pystr.hpp"
#include "support/temp_dir.hpp"

namespace tessivo {
namespace {

using ::testing::ElementsAre;

TEST(ExportNames, ReferencesHaveAtLeastThreeDigits) {
    EXPECT_EQ(export_ref("APP", 1), "APP_001");
    EXPECT_EQ(export_ref("APP", 42), "APP_042");
    EXPECT_EQ(export_ref("APP", 1000), "APP_1000");
}

TEST(ExportNames, BaseName) {
    struct Case {
        std::string applicant;
        std::string base;
    } cases[] = {
        {"Jane Doe", "APP_001_Jane Doe"},
        {"A/B:C?D*E|F\\G<H>\"I", "APP_001_A_B_C_D_E_F_G_H__I"},
        {"Jane\tDoe\r\nSmith \t x", "APP_001_Jane Doe Smith x"},
        {"Jane Doe...", "APP_001_Jane Doe"},
        {"x. .", "APP_001_x"},
        {"Caf&eacute; Owner", "APP_001_Caf\xC3\xA9 Owner"},
        // Cut to 180 characters, even where that leaves a blank at the end.
        {std::string(171, 'a') + " bcdef", "APP_001_" + std::string(171, 'a') + " "},
    };
    for (const Case& c : cases) EXPECT_EQ(export_base_name("APP_001", c.applicant), c.base);
}

TEST(ExportNames, CharacterRules) {
    EXPECT_EQ(controls_to_spaces("a\t\r\nb\tc  d"), "a b c  d");
    EXPECT_EQ(replace_unsafe_chars("<>:\"/\\|?*\x01\x1f\x7f \xC3\xA9"), "____________ \xC3\xA9");
    // Controls that would make a name show as another: DEL, C1 (U+0080-U+009F) and the
    // bidirectional ones, each one "_"; their neighbours stay.
    struct Case {
        std::string_view text;
        std::string_view cleaned;
    } cases[] = {
        {"cv\xE2\x80\xAE"
         "fdp.exe",
         "cv_fdp.exe"},
        {"a\xC2\x80\xC2\x9F\xC2\xA0", "a__\xC2\xA0"},
        {"\xE2\x80\x8D\xE2\x80\x8E\xE2\x80\x8F\xE2\x80\x90", "\xE2\x80\x8D__\xE2\x80\x90"},
        {"\xE2\x80\xA9\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAE\xE2\x80\xAF",
         "\xE2\x80\xA9_____\xE2\x80\xAF"},
        {"\xE2\x81\xA5\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9\xE2\x81\xAA",
         "\xE2\x81\xA5____\xE2\x81\xAA"},
        // U+061B, the Arabic letter mark U+061C, U+061D.
        {"\xD8\x9B\xD8\x9C\xD8\x9D", "\xD8\x9B_\xD8\x9D"},
        {"\xE2\x80", "\xE2\x80"},  // cut short: no control
    };
    for (const Case& c : cases) {
        EXPECT_EQ(replace_unsafe_chars(c.text), c.cleaned) << pystr::replace_invalid_utf8(c.text);
    }
}

TEST(ExportNames, GuardAllowsOneOrdinaryComponent) {
    for (std::string_view name : {"APP_001_x", "...", "a\\b", " "}) {
        EXPECT_TRUE(guard_export_name(name)) << name;
    }
    using namespace std::string_view_literals;
    for (std::string_view name : {""sv, "."sv, ".."sv, "a/b"sv, "/abs"sv, "x/"sv, "a\0b"sv}) {
        auto guarded = guard_export_name(name);
        ASSERT_FALSE(guarded) << name;
        EXPECT_EQ(guarded.error().message,
                  "Refusing to write outside the export folder: " + std::string(name));
    }
}

TEST(ExportNames, LongNamesFitOneComponent) {
    std::string e_acute;  // 2 bytes each
    for (int i = 0; i < 300; ++i) e_acute += "\xC3\xA9";
    std::string double_struck;  // 4 bytes each
    for (int i = 0; i < 180; ++i) double_struck += "\xF0\x9D\x94\xB8";
    struct Case {
        std::string head, tail;
        std::string starts, ends;
        size_t size;
    } cases[] = {
        {"APP_001", "_cv.pdf", "APP_001_cv.pdf", "APP_001_cv.pdf", 14},
        {"APP_001", std::string(233, 'x'), "APP_001x", "xxx", 240},
        // The file's own name is cut, its extension kept.
        {"APP_001", "_" + e_acute + ".pdf", "APP_001_\xC3\xA9", "\xC3\xA9.pdf", 240},
        // A long head gives way to a short name...
        {double_struck, "_email.txt", "\xF0\x9D\x94\xB8", "\xB8_email.txt", 238},
        // ...but keeps its first bytes against a long one.
        {double_struck, "_" + e_acute + ".pdf", std::string(double_struck, 0, 80), ".pdf", 239},
        // A dot far from the end starts no extension.
        {"APP_001", "_Dr. " + std::string(300, 'y'), "APP_001_Dr. y", "yyy", 240},
        {double_struck, "", "\xF0\x9D\x94\xB8", "\xB8", 240},
    };
    for (const Case& c : cases) {
        std::string fitted = fit_name_component(c.head, c.tail);
        EXPECT_EQ(fitted.size(), c.size) << fitted;
        EXPECT_TRUE(fitted.starts_with(c.starts)) << fitted;
        EXPECT_TRUE(fitted.ends_with(c.ends)) << fitted;
        EXPECT_TRUE(pystr::is_valid_utf8(fitted)) << fitted;
    }
}

// Every attachment takes its number, also one without a body, which is listed but not saved.
TEST(ExportMessage, AttachmentsWithoutBodyOrName) {
    mime::Message body_less;
    body_less.headers = {{"Content-Disposition", mime::Bytes("attachment; filename=\"gone.pdf\"")}};
    mime::Message dots;
    dots.headers = {{"Content-Disposition", mime::Bytes("attachment; filename=\"...\"")}};
    dots.payload = mime::Bytes("dots");
    mime::Message message;
    message.headers = {{"Content-Type", mime::Bytes("multipart/mixed; boundary=b")}};
    message.payload = mime::Parts{body_less, dots};
    SearchHit hit;
    hit.applicant_name = "Jane Doe";
    hit.attachments = {"gone.pdf", "..."};

    testing_support::TempDir dir;
    auto folder = platform::Folder::open(dir.path());
    ASSERT_TRUE(folder);
    auto filed =
        export_message(hit, message, *folder, "shown", "APP_001", ExportLayout::Flat, true);
    ASSERT_TRUE(filed) << filed.error().message;
    EXPECT_EQ(filed->folder, "shown");
    EXPECT_THAT(filed->saved_files,
                ElementsAre("APP_001_Jane Doe_attachment_2", "APP_001_Jane Doe_email.txt"));
    std::ifstream summary(dir / "APP_001_Jane Doe_email.txt", std::ios::binary);
    std::string text(std::istreambuf_iterator<char>(summary), {});
    EXPECT_THAT(text, ::testing::HasSubstr("\r\nAttachments: gone.pdf; ...\r\n"));
}

// What the run keeps of a filed message gives the entry that was built from the hit at once:
// the hit's members followed by "ref", "folder" and "saved_files".
TEST(ExportedEntries, ReadBackGivesTheEntryAndTheRow) {
    SearchHit hit;
    hit.id = "local:00";
    hit.subject = "Caf\u00e9, \"CV\"\n";
    hit.sender_name = "=SUM(A1)";
    hit.attachments = {"cv.pdf", "letter.docx"};
    const std::vector<ExportedMessage> filed_cases = {
        {"APP_001", "out/APP_001_Ann", {"APP_001_Ann/APP_001_cv.pdf", "APP_001_Ann/x.txt"}},
        {"APP_002", "", {}},
    };
    for (const ExportedMessage& filed : filed_cases) {
        PackedList kept;
        kept.add([&](PackedWriter& out) {
            pack_hit(hit, out);
            out.text(filed.ref);
            out.text(filed.folder);
            out.texts(filed.saved_files);
        });
        nlohmann::ordered_json expected = hit_to_json(hit);
        expected["ref"] = filed.ref;
        expected["folder"] = filed.folder;
        expected["saved_files"] = filed.saved_files;
        kept.for_each([&](PackedReader& in) {
            ExportedEntry entry = unpack_exported(in);
            EXPECT_EQ(build_index_row(entry.hit, entry.filed.ref, entry.filed.folder,
                                      entry.filed.saved_files)
                          .values,
                      build_index_row(hit, filed.ref, filed.folder, filed.saved_files).values);
            EXPECT_EQ(exported_json(std::move(entry)).dump(), expected.dump());
        });
    }
}

}  // namespace
}  // namespace tessivo
