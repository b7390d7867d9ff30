/*
 * Tests which MIME parts list_attachments reports and what names it gives them, and how
 * unique_path and write_unique_file pick free file names. names_of wraps part bodies in a
 * multipart/mixed message with boundary b, parses it and collects the names; part builds one such
 * part. The UniquePath fixture gives each test its own temporary folder. write_unique_file writes
 * through a platform::Folder and keeps a FreeNames memory across calls.
 */
#include "attachments.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mime/parser.hpp"
#include "support/file_size_limit.hpp"
#include "support/temp_dir.hpp"

namespace tessivo::attachments {
namespace {

std::vector<std::string> names_of(std::string_view body) {
    // The closing boundary is appended here, so each body passed in only needs its opening parts.
    std::string input =
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n" + std::string(body) + "--b--\r\n";
    std::expected<mime::Message, mime::ParseError> m = mime::parse_message(input, false);
    EXPECT_TRUE(m);
    std::vector<std::string> names;
    for (const Attachment& a : list_attachments(*m)) names.push_back(a.name);
    return names;
}

std::string part(std::string_view headers, std::string_view body = "x") {
    // Each part has its headers, a blank line and the body, which is "x" by default.
    return fmt::format("--b\r\n{}\r\n\r\n{}\r\n", headers, body);
}

// A part is listed when its disposition is attachment, in any case, when it is not text and has a
// name, or when it is a large enough image. Without a usable name, the fallback is attachment_
// plus the part's position.
TEST(ListAttachments, NamesAndSkipsPartsByDispositionAndType) {
    using Names = std::vector<std::string>;
    struct Case {
        std::string body;
        Names expected;
    };
    // An image carrying only a name is listed at 20480 bytes but not at 20479.
    const std::string image_small(20479, 'x');
    const std::string image_large(20480, 'x');
    const Case cases[] = {
        // Positions count the root and every container: this part is the third.
        {part("Content-Type: text/plain") + part("Content-Disposition: attachment"),
         Names{"attachment_3"}},
        {part("Content-Type: application/pdf; name=\"cv.pdf\""), Names{"cv.pdf"}},
        {part("Content-Type: text/plain; name=\"cv.txt\""), Names{}},
        {part("Content-Type: text/html; name=\"cv.html\"\r\nContent-Disposition: inline"), Names{}},
        {part("Content-Type: text/plain; name=\"cv.txt\"\r\nContent-Disposition: Attachment"),
         Names{"cv.txt"}},
        {part("Content-Type: application/pdf"), Names{}},
        {part("Content-Type: image/png; name=a.png", image_small), Names{}},
        {part("Content-Type: image/png; name=a.png", image_large), Names{"a.png"}},
        {part("Content-Type: image/png; name=a.png\r\nContent-Disposition: attachment", "x"),
         Names{"a.png"}},
        // A name of blanks is no name.
        {part("Content-Disposition: attachment; filename=\"   \""), Names{"attachment_2"}},
        {part("Content-Type: application/pdf; name=\"  \""), Names{}},
        // The disposition's filename wins over the type's name.
        {part("Content-Type: application/pdf; name=a.pdf\r\n"
              "Content-Disposition: attachment; filename=b.pdf"),
         Names{"b.pdf"}},
        {part("Content-Disposition: attachment; "
              "filename=\"=?utf-8?q?Zeugnis_=C3=BCbersicht.pdf?=\""),
         Names{"Zeugnis \u00fcbersicht.pdf"}},
        {part("Content-Disposition: attachment; filename*=utf-8''%C3%A9t%C3%A9.pdf"),
         Names{"\u00e9t\u00e9.pdf"}},
        {part("Content-Disposition: attachment; filename=\" cv.pdf \""), Names{"cv.pdf"}},
        // Containers are never listed, their parts are.
        {part("Content-Type: message/rfc822\r\nContent-Disposition: attachment",
              "Content-Type: application/zip; name=z.zip\r\n\r\nzz"),
         Names{"z.zip"}},
        {part("Content-Type: application/pdf; name=1.pdf") +
             part("Content-Type: application/msword; name=2.doc"),
         Names{"1.pdf", "2.doc"}},
    };
    for (const Case& c : cases) EXPECT_EQ(names_of(c.body), c.expected) << c.body.substr(0, 200);
}

TEST(ListAttachments, PointsAtThePartHoldingTheFile) {
    std::string input =
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
        "Content-Disposition: attachment; filename=a.txt\r\nContent-Transfer-Encoding: base64\r\n"
        "\r\nSGVsbG8=\r\n--b--\r\n";
    std::expected<mime::Message, mime::ParseError> m = mime::parse_message(input, false);
    ASSERT_TRUE(m);
    std::vector<Attachment> list = list_attachments(*m);
    ASSERT_EQ(list.size(), 1u);
    // The attachment points at the part inside `m`, so the list is only meaningful while the
    // parsed message lives.
    EXPECT_EQ(list[0].part, &m->parts()->at(0));
}

class UniquePath : public testing::Test {
  protected:
    // Full path of `name` inside the fixture's folder.
    std::string at(std::string_view name) const { return dir_ / name; }
    void touch(std::string_view name) const { dir_.write(name, "x"); }
    // Uses lstat, so a dangling symlink counts as present.
    static bool exists_nofollow(const std::string& path) {
        struct stat info {};
        return lstat(path.c_str(), &info) == 0;
    }

    testing_support::TempDir dir_;
};

TEST_F(UniquePath, SkipsEveryNameInUse) {
    EXPECT_EQ(unique_path(at("cv.pdf")), at("cv.pdf"));
    touch("cv.pdf");
    touch("cv_2.pdf");
    // cv.pdf and cv_2.pdf are taken, so the first free name is cv_3.pdf.
    EXPECT_EQ(unique_path(at("cv.pdf")), at("cv_3.pdf"));

    // The number goes before the last dot, as in a.tar.gz to a.tar_2.gz. A name that starts or
    // ends with its only dot gets the number at the end, as in .env_2 and archive._2.
    const std::pair<std::string_view, std::string_view> names[] = {
        {".env", ".env_2"},
        {"archive.", "archive._2"},
        {"a.tar.gz", "a.tar_2.gz"},
        {"noext", "noext_2"},
        {"x.", "x._2"},
    };
    for (auto [name, second] : names) {
        touch(name);
        EXPECT_EQ(unique_path(at(name)), at(second)) << name;
    }
}

TEST_F(UniquePath, DanglingLinksAndFoldersAreInUse) {
    ASSERT_EQ(symlink(at("missing-target").c_str(), at("cv.pdf").c_str()), 0);
    ASSERT_FALSE(std::filesystem::exists(at("cv.pdf")));  // following the link finds nothing
    // A dangling link and a folder each block their name.
    std::filesystem::create_directory(at("cv_2.pdf"));
    std::string chosen = unique_path(at("cv.pdf"));
    EXPECT_EQ(chosen, at("cv_3.pdf"));
    EXPECT_FALSE(exists_nofollow(chosen));
}

TEST_F(UniquePath, WrittenFilesTakeTheNextFreeName) {
    touch("cv.pdf");
    // cv_2.pdf is a link to a file that does not exist, and writing must not create that target.
    ASSERT_EQ(symlink(at("target").c_str(), at("cv_2.pdf").c_str()), 0);
    auto folder = platform::Folder::open(dir_.path());
    ASSERT_TRUE(folder);
    FreeNames names;
    Result<std::string> written = write_unique_file(*folder, "cv.pdf", "data", names);
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(*written, "cv_3.pdf");
    // The link was not followed: its target was never created.
    EXPECT_FALSE(exists_nofollow(at("target")));
    EXPECT_EQ(testing_support::read_file(at("cv_3.pdf")), "data");

    // The names are those that trying from the start gives, whatever was asked in between;
    // a name taken behind the memory's back is still skipped.
    touch("cv_5.pdf");
    // After cv_3, cv_5 was created outside the memory. So cv_4 is free, the next cv.pdf skips cv_5
    // and gets cv_6, and the second new.txt gets new_2.txt.
    const std::pair<std::string_view, std::string_view> asked[] = {
        {"cv_4.pdf", "cv_4.pdf"}, {"cv.pdf", "cv_6.pdf"},   {"new.txt", "new.txt"},
        {"cv.pdf", "cv_7.pdf"},   {"new.txt", "new_2.txt"},
    };
    for (auto [name, given] : asked) {
        written = write_unique_file(*folder, name, "x", names);
        ASSERT_TRUE(written) << written.error().message;
        EXPECT_EQ(*written, given) << name;
    }
}

TEST_F(UniquePath, OtherFailuresAreReportedNotTakenAsFree) {
    auto folder = platform::Folder::open(dir_.path());
    ASSERT_TRUE(folder);
    FreeNames names;
    // A missing or non-folder parent is reported with the system's message and is not retried
    // under another name.
    Result<std::string> missing_folder = write_unique_file(*folder, "nowhere/cv.pdf", "x", names);
    ASSERT_FALSE(missing_folder);
    EXPECT_EQ(missing_folder.error().message, "No such file or directory (os error 2)");

    touch("file");
    Result<std::string> under_file = write_unique_file(*folder, "file/cv.pdf", "x", names);
    ASSERT_FALSE(under_file);
    EXPECT_EQ(under_file.error().message, "Not a directory (os error 20)");
}

TEST_F(UniquePath, AFileThatCannotBeWrittenInFullIsRemoved) {
    touch("cv.pdf");
    auto folder = platform::Folder::open(dir_.path());
    ASSERT_TRUE(folder);
    FreeNames names;
    Result<std::string> written = write_unique_file(*folder, "cv.pdf", "complete", names);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, "cv_2.pdf");
    EXPECT_EQ(testing_support::read_file(at("cv_2.pdf")), "complete");

    Result<std::string> cut;
    {
        // The size limit lasts only for this block, so the checks below run without it.
        testing_support::FileSizeLimit limit(4);
        cut = write_unique_file(*folder, "cv.pdf", "more than four bytes", names);
    }
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message, "File too large (os error 27)");
    // cv_3.pdf was the name tried, and the partly written file is gone; the earlier files are
    // untouched and exactly two remain.
    EXPECT_FALSE(exists_nofollow(at("cv_3.pdf")));
    EXPECT_EQ(testing_support::read_file(at("cv.pdf")), "x");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 2);
}

}  // namespace
}  // namespace tessivo::attachments
