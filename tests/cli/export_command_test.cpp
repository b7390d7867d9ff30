// Black-box tests of the export command: the real program files small mailboxes written for
// each test into an export folder.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "../support/mailbox.hpp"
#include "../support/temp_dir.hpp"
#include "pystr.hpp"
#include "run_tool.hpp"

namespace tessivo::testing_support {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

// Jane Doe's application to hr@example.com.
Mail jane(std::string subject = "Application welder",
          std::vector<MailAttachment> attachments = {}) {
    // Each test's applicant has a fixed sender, recipient and body; the default subject holds
    // "welder", the keyword most tests filter on, and tests vary the subject and attachments as
    // they need.
    return Mail{.from = "Jane Doe <jane@example.com>",
                .to = "hr@example.com",
                .subject = std::move(subject),
                .body = "Please find my CV attached.",
                .attachments = std::move(attachments)};
}

// Each test gets a fresh TempDir that run() also passes as HOME, so a "~" in an -o path lands
// inside it, as NoMatchStillCreatesTheFolderAndAnEmptyIndex shows with "~/a//b/".
class ExportCommand : public ::testing::Test {
  protected:
    // Returns the written file's path, which the tests pass straight to --mailbox or use as an
    // output folder.
    std::string write(const std::string& relative, const std::string& content) {
        return dir_.write(relative, content);
    }
    static std::string read(const std::string& path) { return read_file(path); }
    // Every file below `folder`, relative, sorted.
    static std::vector<std::string> files_in(const std::string& folder) {
        // Folders themselves are left out, so an empty folder never shows and a folder appears
        // only through its files; a plain file standing at a folder's name, as in the failure
        // test, does show.
        std::vector<std::string> out;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (!entry.is_directory()) out.push_back(fs::relative(entry.path(), folder).string());
        }
        // Byte order puts capitals before lower case: "WELD_002_attachment_3" precedes
        // "WELD_002_cv.pdf", and "index.csv" follows every "WELD_" or "APP_" entry.
        std::ranges::sort(out);
        return out;
    }
    ToolResult run(std::vector<std::string> args,
                   std::optional<uint64_t> file_size_limit = std::nullopt) {
        // -q goes first, ahead of the --mailbox options and the subcommand, so every run has it
        // among the root options.
        args.insert(args.begin(), "-q");
        // TZ=UTC fixes the dates the summaries and index print, and HOME points into dir_;
        // file_size_limit, when set, caps the bytes a written file may hold, which the failure
        // tests use to make a write fail with "File too large".
        return run_tool(args,
                        {.env = {{"TZ", "UTC"}, {"APPDATA", std::nullopt}, {"HOME", dir_.path()}},
                         .file_size_limit = file_size_limit});
    }
    Json run_json(std::vector<std::string> args) {
        // After run() prepends its own flag the program sees "-q --json ...".
        args.insert(args.begin(), "--json");
        ToolResult r = run(std::move(args));
        // A failed run is only an EXPECT failure: the helper then returns an empty object instead
        // of parsing stdout that is not JSON, so the calling test goes on and its field checks
        // fail on their own.
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r.exit_code == 0 ? Json::parse(r.out) : Json::object();
    }

    TempDir dir_;
};

std::vector<Mail> two_from_jane() {
    // The second message holds two attachments both named "cv.pdf" and one named "...", so its
    // files show the _2 suffix for a repeated name and "attachment_3", named after its position,
    // for the unusable name.
    return {jane("Application welder", {{"CV Jane.pdf", "PDF-1"}}),
            jane("Application welder again", {{"cv.pdf", "A"}, {"cv.pdf", "B"}, {"...", "C"}})};
}

TEST_F(ExportCommand, FolderLayoutGivesEveryMessageItsOwnFolderAndReference) {
    // Kept in an "acct" folder: the index row below shows that folder's name in the account
    // column.
    std::string box = write("acct/INBOX", mbox_of(two_from_jane()));
    std::string out = dir_ / "out";
    // With -k welder and no --prefix the references take "WELD" from the keyword (see
    // ReferencePrefixRules).
    ToolResult r = run({"--mailbox", box, "export", "-k", "welder", "-o", out});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The file count includes the summary email.txt: 1 attachment + 1 = 2 for the first message, 3
    // + 1 = 4 for the second.
    EXPECT_EQ(r.out,
              "WELD_001  Jane Doe                       2 files  Application welder\n"
              "WELD_002  Jane Doe                       4 files  Application welder again\n"
              "Exported 2 emails to " +
                  out + "\nIndex: " + out + "/index.csv\n");
    EXPECT_THAT(files_in(out), ElementsAre("WELD_001_Jane Doe/WELD_001_CV Jane.pdf",
                                           "WELD_001_Jane Doe/WELD_001_email.txt",
                                           "WELD_002_Jane Doe/WELD_002_attachment_3",
                                           "WELD_002_Jane Doe/WELD_002_cv.pdf",
                                           "WELD_002_Jane Doe/WELD_002_cv_2.pdf",
                                           "WELD_002_Jane Doe/WELD_002_email.txt", "index.csv"));
    EXPECT_EQ(read(out + "/WELD_001_Jane Doe/WELD_001_CV Jane.pdf"), "PDF-1");
    // cv_2.pdf holds the second attachment's bytes "B": repeated names are numbered in mail order.
    EXPECT_EQ(read(out + "/WELD_002_Jane Doe/WELD_002_cv_2.pdf"), "B");

    std::string csv = read(out + "/index.csv");
    // Read against the header row in NoMatchStillCreatesTheFolderAndAnEmptyIndex: the empty field
    // after "CV Jane.pdf" is drive_links, the folder column is absolute, saved_files are relative
    // to the export folder and joined by "; ", and the check stops at the start of message_id.
    EXPECT_THAT(csv, HasSubstr("\r\nWELD_001,Jane Doe,jane@example.com,Application welder,"
                               "2026-10-05 10:00,CV Jane.pdf,,Jane Doe,welder," +
                               out + "/WELD_001_Jane Doe,WELD_001_Jane Doe/WELD_001_CV Jane.pdf; " +
                               "WELD_001_Jane Doe/WELD_001_email.txt,acct,local:"));

    // A second output folder keeps this run from meeting the first run's files, which would move
    // its names to free ones (see LaterExportsIntoTheSameFolderTakeFreeNames).
    std::string json_out = dir_ / "json";
    Json result = run_json({"--mailbox", box, "export", "-k", "welder", "-o", json_out});
    EXPECT_EQ(result["out"], json_out);
    EXPECT_EQ(result["csv"], json_out + "/index.csv");
    EXPECT_EQ(result["count"], 2);
    const Json& second = result["exported"][1];
    EXPECT_EQ(second["subject"], "Application welder again");
    // attachments keeps the names as they came, repeats and "..." included; saved_files below
    // holds what was written, in attachment order with email.txt last rather than sorted.
    EXPECT_EQ(second["attachments"], Json::array({"cv.pdf", "cv.pdf", "..."}));
    EXPECT_EQ(second["ref"], "WELD_002");
    EXPECT_EQ(second["folder"], json_out + "/WELD_002_Jane Doe");
    EXPECT_EQ(second["saved_files"], Json::array({"WELD_002_Jane Doe/WELD_002_cv.pdf",
                                                  "WELD_002_Jane Doe/WELD_002_cv_2.pdf",
                                                  "WELD_002_Jane Doe/WELD_002_attachment_3",
                                                  "WELD_002_Jane Doe/WELD_002_email.txt"}));
    // ordered_json keeps the keys in the order the program wrote them, so this pins the field
    // order of each exported entry.
    std::vector<std::string> keys;
    for (const auto& [key, value] : second.items()) keys.push_back(key);
    EXPECT_THAT(keys, ElementsAre("id", "mailbox", "account", "date", "sender_name", "sender_email",
                                  "subject", "applicant_name", "matched_keywords", "matched_in",
                                  "attachments", "drive_links", "looks_like_applicant", "ref",
                                  "folder", "saved_files"));
}

TEST_F(ExportCommand, FlatLayoutNamesEveryFileAfterItsMessage) {
    // Without -k the prefix is "APP"; the index row below shows the first subject written behind
    // an apostrophe.
    std::vector<Mail> mails = two_from_jane();
    mails[0].subject = "=2+3 welder";  // a spreadsheet would run it
    std::string box = write("INBOX", mbox_of(mails));
    std::string out = dir_ / "flat";
    // In the flat layout every file sits directly in the export folder, its name starting with
    // reference and sender, and each entry's folder is the export folder itself.
    Json result = run_json({"--mailbox", box, "export", "--layout", "flat", "-o", out});
    EXPECT_THAT(
        files_in(out),
        ElementsAre("APP_001_Jane Doe_CV Jane.pdf", "APP_001_Jane Doe_email.txt",
                    "APP_002_Jane Doe_attachment_3", "APP_002_Jane Doe_cv.pdf",
                    "APP_002_Jane Doe_cv_2.pdf", "APP_002_Jane Doe_email.txt", "index.csv"));
    EXPECT_EQ(result["exported"][0]["folder"], out);
    EXPECT_EQ(result["exported"][0]["saved_files"],
              Json::array({"APP_001_Jane Doe_CV Jane.pdf", "APP_001_Jane Doe_email.txt"}));
    EXPECT_THAT(read(out + "/index.csv"), HasSubstr("\r\nAPP_001,Jane Doe,jane@example.com,'=2+3 "
                                                    "welder,"));
}

TEST_F(ExportCommand, NoBodyWritesOnlyTheAttachments) {
    std::string box = write("INBOX", mbox_of(two_from_jane()));
    std::string out = dir_ / "out";
    // --no-body drops email.txt, so the first message counts 1 file; --limit 1 stops after the
    // first match.
    ToolResult r = run({"--mailbox", box, "export", "--no-body", "-o", out, "--limit", "1"});
    EXPECT_THAT(r.out, HasSubstr("APP_001  Jane Doe                       1 files  Application "
                                 "welder\nExported 1 emails"));
    EXPECT_THAT(files_in(out), ElementsAre("APP_001_Jane Doe/APP_001_CV Jane.pdf", "index.csv"));
}

// The summary's exact bytes; folded header values keep their line breaks, whatever line ends the
// mailbox uses, and each becomes one CR LF.
TEST_F(ExportCommand, SummaryTextBytes) {
    Mail mail = jane("Application welder", {{"CV Jane.pdf", "PDF"}});
    // A folded To header: the LF plus space fold comes out as CR LF plus space in the summary.
    mail.to = "hr@example.com,\n boss@example.com";
    // The line break inside the body becomes a space in the summary, and the "." after the second
    // link is not part of the listed Drive link.
    mail.body =
        "Please see https://drive.google.com/file/d/AAAAAAAAAAAA/view and\n"
        "https://docs.google.com/document/d/BBBBBBBBBBBB/edit.";
    // Keywords are listed in the order of the -k options; "please" is matched by "Please" in the
    // body.
    const std::string expected =
        "Ref: WELD_001\r\n"
        "From: Jane Doe <jane@example.com>\r\n"
        "To: hr@example.com,\r\n boss@example.com\r\n"
        "Date: Mon, 05 Oct 2026 10:00:00 +0000\r\n"
        "Subject: Application welder\r\n"
        "Matched keywords: welder, please\r\n"
        "Attachments: CV Jane.pdf\r\n"
        "Drive links:\r\n"
        "  https://drive.google.com/file/d/AAAAAAAAAAAA/view\r\n"
        "  https://docs.google.com/document/d/BBBBBBBBBBBB/edit\r\n"
        "\r\n"
        "Please see https://drive.google.com/file/d/AAAAAAAAAAAA/view and "
        "https://docs.google.com/document/d/BBBBBBBBBBBB/edit.";
    // The same message written with LF and with CR LF line ends must give identical summary bytes.
    for (bool crlf : {false, true}) {
        // Each pass has its own mailbox and output folder, so the second pass does not find the
        // first pass's files and take free names.
        std::string box = write(crlf ? "crlf/INBOX" : "lf/INBOX",
                                mbox_of({mail}, crlf ? LineEnds::CrLf : LineEnds::Lf));
        std::string out = dir_ / (crlf ? "crlf/out" : "lf/out");
        ToolResult r = run({"--mailbox", box, "export", "-k", "welder", "-k", "please", "-o", out});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(read(out + "/WELD_001_Jane Doe/WELD_001_email.txt"), expected) << crlf;
    }

    // Empty To, no attachments, no links and no -k: every summary line is still present, with
    // "(none)" for attachments and empty values elsewhere.
    Mail bare = jane();
    bare.from = "Bo Brown <bo@example.com>";
    bare.to = "";
    bare.body = "Hello";
    std::string box = write("bare/INBOX", mbox_of({bare}));
    // With no -k the reference is APP_001 and the folder takes the sender's display name.
    ASSERT_EQ(run({"--mailbox", box, "export", "-o", dir_ / "bare/out"}).exit_code, 0);
    EXPECT_THAT(read(dir_ / "bare/out/APP_001_Bo Brown/APP_001_email.txt"),
                HasSubstr("\r\nTo: \r\n"
                          "Date: Mon, 05 Oct 2026 10:00:00 +0000\r\n"
                          "Subject: Application welder\r\n"
                          "Matched keywords: \r\n"
                          "Attachments: (none)\r\n"
                          "Drive links:\r\n"
                          "\r\n"
                          "Hello"));
}

TEST_F(ExportCommand, NoMatchStillCreatesTheFolderAndAnEmptyIndex) {
    std::string box = write("INBOX", mbox_of({jane()}));
    // -o "~/a//b/" is reported as this path: "~" becomes HOME, which run() sets to dir_, and the
    // doubled and trailing slashes are dropped.
    const std::string shown = dir_ / "a/b";
    ToolResult r = run({"--mailbox", box, "export", "-k", "zebra", "-o", "~/a//b/"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // With no match stdout has no message lines, only the totals.
    EXPECT_EQ(r.out, "Exported 0 emails to " + shown + "\nIndex: " + shown + "/index.csv\n");
    // The index holds only its header row, whose column order the CSV checks in the other tests
    // rely on.
    EXPECT_EQ(read(shown + "/index.csv"),
              "\xEF\xBB\xBFref,sender_name,sender_email,subject,date,attachments,drive_links,"
              "applicant_name,matched_keywords,folder,saved_files,account,message_id\r\n");

    // A second run into the same folder: index.csv is taken, so this run's index is index_2.csv,
    // while "out" is still the shown path.
    Json result = run_json({"--mailbox", box, "export", "-k", "zebra", "-o", "~/a//b/"});
    EXPECT_EQ(result["out"], shown);
    EXPECT_EQ(result["csv"], shown + "/index_2.csv");
    EXPECT_EQ(result["count"], 0);
    EXPECT_EQ(result["exported"], Json::array());
    EXPECT_EQ(result["criteria"]["keywords"], Json::array({"zebra"}));
}

TEST_F(ExportCommand, LaterExportsIntoTheSameFolderTakeFreeNames) {
    std::string box = write("INBOX", mbox_of({jane("Application welder", {{"cv.pdf", "new"}})}));
    std::string out = dir_ / "out";
    // The first run files APP_001_cv.pdf, APP_001_email.txt and index.csv.
    ASSERT_EQ(run({"--mailbox", box, "export", "-o", out}).exit_code, 0);
    const std::string folder = out + "/APP_001_Jane Doe/";
    // Marker content: any later run that overwrote these files would show in the reads at the end.
    write("out/APP_001_Jane Doe/APP_001_cv.pdf", "first run");
    write("out/APP_001_Jane Doe/APP_001_email.txt", "first run");
    write("out/index.csv", "first run");

    // References restart at APP_001 in each run and only file names move to free ones: the second
    // run takes _2 names and index_2.csv, the third _3 names and index_3.csv.
    ToolResult second = run({"--mailbox", box, "export", "-o", out});
    ASSERT_EQ(second.exit_code, 0) << second.err;
    EXPECT_THAT(second.out, HasSubstr("\nIndex: " + out + "/index_2.csv\n"));
    Json third = run_json({"--mailbox", box, "export", "-o", out});
    EXPECT_EQ(third["csv"], out + "/index_3.csv");
    EXPECT_EQ(third["exported"][0]["ref"], "APP_001");
    EXPECT_EQ(
        third["exported"][0]["saved_files"],
        Json::array({"APP_001_Jane Doe/APP_001_cv_3.pdf", "APP_001_Jane Doe/APP_001_email_3.txt"}));
    // The first run's files keep the marker, and the second run's copy of the attachment sits at
    // _2.
    for (const char* name : {"APP_001_cv.pdf", "APP_001_email.txt"}) {
        EXPECT_EQ(read(folder + name), "first run");
    }
    EXPECT_EQ(read(out + "/index.csv"), "first run");
    EXPECT_EQ(read(folder + "APP_001_cv_2.pdf"), "new");
}

TEST_F(ExportCommand, ReferencePrefixRules) {
    // --prefix keeps letters and digits in upper case ("ops-2023!" gives OPS2023), at most 12 of
    // them; one that cleans to nothing gives APP, while an empty --prefix falls back to the first
    // keyword, of which the first four letters are used ("3d design" gives DDES) or fewer ("qa"
    // gives QA); a keyword without ASCII letters, or no option at all, gives APP.
    struct Case {
        std::vector<std::string> options;
        std::string ref;
    } cases[] = {
        {{"--prefix", "ops-2023!"}, "OPS2023_001"},
        {{"--prefix", "abcdefghijklmnopqrst"}, "ABCDEFGHIJKL_001"},
        {{"--prefix=---", "-k", "welder"}, "APP_001"},
        {{"--prefix=", "-k", "welder"}, "WELD_001"},
        {{"-k", "welder", "-k", "qa"}, "WELD_001"},
        {{"-k", "qa"}, "QA_001"},
        {{"-k", "3d design"}, "DDES_001"},
        {{"-k", "üïçøé"}, "APP_001"},
        {{}, "APP_001"},
    };
    // One subject holds every case's keyword, the last as an encoded word, so each case finds the
    // message.
    std::string box = write("INBOX", mbox_of({jane("welder qa 3d design "
                                                   "=?utf-8?q?=C3=BC=C3=AF=C3=A7=C3=B8=C3=A9?=")}));
    int n = 0;
    for (const Case& c : cases) {
        // Each case gets its own numbered output folder, so no case meets another's files.
        std::vector<std::string> args = {"--mailbox", box, "export", "-o",
                                         dir_ / std::to_string(++n)};
        args.insert(args.end(), c.options.begin(), c.options.end());
        Json result = run_json(args);
        EXPECT_EQ(result["exported"][0]["ref"], c.ref) << c.ref;
    }
}

TEST_F(ExportCommand, FailuresPrintNothingOnStandardOutput) {
    std::string box = write("INBOX", mbox_of({jane()}));
    std::string out = dir_ / "out";

    // An invalid --days fails as a usage error with exit code 2, before the export folder is made.
    ToolResult usage = run({"--mailbox", box, "export", "-o", out, "--days", "-1"});
    EXPECT_EQ(usage.exit_code, 2);
    EXPECT_THAT(usage.err, HasSubstr("Usage: tessivo export [OPTIONS]"));
    EXPECT_FALSE(fs::exists(out));

    // The folder comes first: the missing mailbox is never looked at.
    std::string file = write("file", "x");
    // An -o below a regular file fails with the OS error and exit code 1.
    ToolResult not_a_folder = run({"--mailbox", "nowhere", "export", "-o", file + "/out"});
    EXPECT_EQ(not_a_folder.exit_code, 1);
    EXPECT_EQ(not_a_folder.err, "Error: Not a directory (os error 20)\n");

    // The first mailbox is filed before the missing second one fails the command: its summary
    // stays and no index.csv is written.
    ToolResult scan = run({"--mailbox", box, "--mailbox", "nowhere", "export", "-o", out});
    EXPECT_EQ(scan.exit_code, 1);
    EXPECT_EQ(scan.err, "Error: Mailbox not found: nowhere\n");
    EXPECT_THAT(files_in(out), ElementsAre("APP_001_Jane Doe/APP_001_email.txt"));

    // The third message's folder name is taken by a file.
    std::vector<Mail> four;
    // Four messages that differ only by sender, so their folders run from APP_001_Ann One to
    // APP_004_Di Four.
    for (const char* from : {"Ann One <a@example.com>", "Bo Two <b@example.com>",
                             "Cy Three <c@example.com>", "Di Four <d@example.com>"}) {
        four.push_back(jane());
        four.back().from = from;
    }
    std::string three = write("three/INBOX", mbox_of(four));
    // A plain file at the third message's folder name.
    write("filed/APP_003_Cy Three", "in the way");
    ToolResult filing = run({"--mailbox", three, "export", "-o", dir_ / "filed"});
    EXPECT_EQ(filing.exit_code, 1);
    EXPECT_EQ(filing.err, "Error: Not a directory (os error 20)\n");
    // The first two messages are filed, the third fails and the fourth is never filed; the
    // blocking file is listed because files_in keeps non-folders.
    EXPECT_THAT(files_in(dir_ / "filed"),
                ElementsAre("APP_001_Ann One/APP_001_email.txt", "APP_002_Bo Two/APP_002_email.txt",
                            "APP_003_Cy Three"));

    // The index cannot be written in full, as on a full disk: the cut file is removed.
    std::string small = dir_.make_folder("small");
    // With no match only the index is written, and its header row alone is longer than the 100
    // bytes allowed.
    ToolResult index = run({"--mailbox", box, "export", "-k", "zebra", "-o", small}, 100);
    EXPECT_EQ(index.exit_code, 1);
    EXPECT_EQ(index.err, "Error: Could not save index.csv: File too large (os error 27)\n");
    EXPECT_TRUE(fs::is_empty(small));

    // None of the five failing runs printed anything on stdout.
    for (const ToolResult* r : {&usage, &not_a_folder, &scan, &filing, &index}) {
        EXPECT_EQ(r->out, "");
    }
}

// An attachment cut short by a full disk is removed before the failure is reported; what was
// filed before it stays.
TEST_F(ExportCommand, AttachmentCutShortIsRemoved) {
    // The first message's attachment is small; the second's 40000 bytes are twice the 20000-byte
    // limit set below.
    std::string box =
        write("INBOX",
              mbox_of({jane("Application welder", {{"cv.pdf", "small"}}),
                       jane("Application welder again", {{"big.pdf", std::string(40000, 'b')}})}));
    std::string out = dir_ / "out";
    ToolResult r = run({"--mailbox", box, "export", "-o", out}, 20000);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "Error: Could not save APP_002_Jane Doe/APP_002_big.pdf: File too large (os error "
              "27)\n");
    // Only the first message's files remain: no summary is filed for the second message, and its
    // folder is left empty.
    EXPECT_THAT(files_in(out), ElementsAre("APP_001_Jane Doe/APP_001_cv.pdf",
                                           "APP_001_Jane Doe/APP_001_email.txt"));
    EXPECT_TRUE(fs::is_empty(out + "/APP_002_Jane Doe"));
}

// Files are made relative to the open export folder, so a folder whose path is close to the
// system's limit still takes its files and index.
TEST_F(ExportCommand, DeepExportFolder) {
    std::string box = write("INBOX", mbox_of({jane()}));
    std::string deep = dir_.path();
    while (deep.size() < 4084 - 251) deep += "/" + std::string(240, 'd');
    deep += "/" + std::string(4084 - deep.size() - 1, 'e');
    ASSERT_EQ(deep.size(), 4084u);
    // The run must succeed although this folder plus "/APP_001_Jane Doe/APP_001_email.txt" comes
    // to 4119 bytes.
    ToolResult r = run({"--mailbox", box, "export", "-o", deep});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out,
                HasSubstr("Exported 1 emails to " + deep + "\nIndex: " + deep + "/index.csv\n"));
    std::vector<std::string> names;  // the paths below the folder are too long to be opened
    for (const auto& entry : fs::directory_iterator(deep)) {
        names.push_back(entry.path().filename().string());
    }
    std::ranges::sort(names);
    EXPECT_THAT(names, ElementsAre("APP_001_Jane Doe", "index.csv"));
}

TEST_F(ExportCommand, PlantedSymbolicLinksAreNeverFollowed) {
    std::string box = write("INBOX", mbox_of({jane("Application welder", {{"cv.pdf", "new"}})}));
    const std::string elsewhere = dir_.make_folder("elsewhere");
    const std::string victim = write("victim.pdf", "keep");

    // In place of the message's folder: a link to a folder, and a dangling one.
    int n = 0;
    // A link to an existing empty folder and a dangling link, each tried in its own output folder.
    for (const std::string& link_target : {elsewhere, dir_ / "ghost"}) {
        std::string out = dir_.make_folder("refused-" + std::to_string(++n));
        fs::create_directory_symlink(link_target, out + "/APP_001_Jane Doe");
        ToolResult r = run({"--mailbox", box, "export", "-o", out});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        // Both links are refused with exit code 1; the error names the folder relative to the
        // export folder.
        EXPECT_EQ(r.err, "Error: Refusing to write outside the export folder: APP_001_Jane Doe\n");
    }
    // Nothing was written through the first link, and the second link's target was never created.
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_FALSE(fs::exists(dir_ / "ghost"));

    // In place of the files: links to a file and to nowhere are passed over for free names.
    std::string out = dir_.make_folder("out/APP_001_Jane Doe");
    fs::create_symlink(victim, out + "/APP_001_cv.pdf");
    fs::create_symlink(dir_ / "ghost.txt", out + "/APP_001_email.txt");
    // The links count as taken names: the files go to the free _2 names and the links are left as
    // they are.
    Json folder = run_json({"--mailbox", box, "export", "-o", dir_ / "out"});
    EXPECT_EQ(
        folder["exported"][0]["saved_files"],
        Json::array({"APP_001_Jane Doe/APP_001_cv_2.pdf", "APP_001_Jane Doe/APP_001_email_2.txt"}));
    std::string flat_out = dir_.make_folder("flat");
    fs::create_symlink(victim, flat_out + "/APP_001_Jane Doe_cv.pdf");
    // The same in the flat layout, with the link at the flat attachment name.
    Json flat = run_json({"--mailbox", box, "export", "--layout", "flat", "-o", flat_out});
    EXPECT_EQ(flat["exported"][0]["saved_files"][0], "APP_001_Jane Doe_cv_2.pdf");
    EXPECT_EQ(read(victim), "keep");
    EXPECT_FALSE(fs::exists(dir_ / "ghost.txt"));
}

// 180 characters of four-byte UTF-8 and a long attachment name exceed the 255 bytes that a
// Linux file name may have.
TEST_F(ExportCommand, LongNamesAreCutToWhatTheFileSystemTakes) {
    std::string applicant = "Ann Bo";
    // "Ann Bo" plus 200 four-byte characters makes an 806-byte name.
    for (int i = 0; i < 200; ++i) applicant += "\xF0\x9D\x94\xB8";  // U+1D538
    std::string long_cv;
    // 200 two-byte characters: 400 bytes before ".pdf".
    for (int i = 0; i < 200; ++i) long_cv += "\xC3\xA9";  // é
    Mail mail = jane("Application welder", {{long_cv + ".pdf", "PDF"}});
    // substr(17) keeps filename_param's output from its 18th character, and the replace below
    // turns each '%' into '=' to fit the =?utf-8?q? encoded word.
    mail.from = "=?utf-8?q?" + filename_param(applicant).substr(17) + "?= <a@example.com>";
    std::ranges::replace(mail.from, '%', '=');
    std::string box = write("INBOX", mbox_of({mail}));
    for (const char* layout : {"folder", "flat"}) {
        std::string out = dir_ / layout;
        Json result = run_json({"--mailbox", box, "export", "--layout", layout, "-o", out});
        ASSERT_EQ(result["count"], 1) << layout;
        const Json& entry = result["exported"][0];
        // The JSON keeps the full decoded name; only the names on disk are cut.
        EXPECT_EQ(entry["applicant_name"], applicant);
        const Json& saved = entry["saved_files"];
        ASSERT_EQ(saved.size(), 2u);
        // The cut attachment name still ends in a whole é and the .pdf extension.
        EXPECT_TRUE(saved[0].get<std::string>().ends_with("\xC3\xA9.pdf")) << saved[0];
        EXPECT_TRUE(saved[1].get<std::string>().ends_with("_email.txt")) << saved[1];
        for (const Json& file : saved) {
            const std::string path = file.get<std::string>();
            EXPECT_TRUE(fs::is_regular_file(fs::path(out) / path)) << path;
            // The reference, the ASCII part of the name and at least one whole four-byte character
            // survive the cut.
            EXPECT_TRUE(path.starts_with("APP_001_Ann Bo\xF0\x9D\x94\xB8")) << path;
            for (const auto& component : fs::path(path)) {
                // Each path component, folder and file alike, stays within 240 bytes, under the
                // 255 Linux allows, and is cut between characters, never inside one.
                EXPECT_LE(component.string().size(), 240u) << path;
                EXPECT_TRUE(pystr::is_valid_utf8(component.string())) << path;
            }
        }
    }
}

}  // namespace
}  // namespace tessivo::testing_support
