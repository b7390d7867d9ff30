// Black-box tests of the mailbox commands on small mailboxes written for each test.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "../support/mailbox.hpp"
#include "../support/temp_dir.hpp"
#include "run_tool.hpp"

namespace tessivo::testing_support {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

// Every test gets its own TempDir, and every run sets HOME to it, sets TZ to UTC and passes
// APPDATA as nullopt. Dates print in UTC, and mailbox discovery without --mailbox sees only the
// profile folders a test writes under that folder.
class Commands : public ::testing::Test {
  protected:
    // Returns the path from TempDir::write, and tests pass it on unchanged as a --mailbox or -o
    // value.
    std::string write(const std::string& name, const std::string& content) {
        return dir_.write(name, content);
    }
    // The sinks say where the tool's standard output and error go. Pipe captures the text into
    // ToolResult; the Full and Closed cases in OutputStreamsThatCannotBeWritten expect writes
    // there to fail with ENOSPC and EBADF texts.
    ToolResult run(std::vector<std::string> args, Sink out = Sink::Pipe, Sink err = Sink::Pipe) {
        return run_tool(args,
                        {.env = {{"TZ", "UTC"}, {"APPDATA", std::nullopt}, {"HOME", dir_.path()}},
                         .out = out,
                         .err = err});
    }

    // Serves both as the place for test files and as HOME, so the mailboxes listing finds only
    // what a test writes here.
    TempDir dir_;
};

// The text layout pads or cuts the sender name to 28 characters. "Maximilian Alexander
// Longname-Smith" becomes "Maximilian Alexander Longnam" (10+1+9+1+7). The 113-character subject
// is cut to its first 70 characters, all 's'. The message with an empty Date header still gets a
// date and time. Its body and subject both match, so in= names both fields. The Lunch message is
// not listed, and the order follows the mailbox.
TEST_F(Commands, SearchTextLinesAndProgress) {
    Mail long_name{.from = "Maximilian Alexander Longname-Smith <max@example.com>",
                   .subject = std::string(100, 's') + " data analyst"};
    Mail undated{.from = "Bo <bo@example.com>", .date = "", .body = "data analyst role\n"};
    Mail other{.subject = "Lunch"};
    std::string box = write("box/INBOX", mbox_of({long_name, other, undated}));
    ToolResult r = run({"--mailbox", box, "search", "-k", "data analyst"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out,
              "2026-10-05 10:00  Maximilian Alexander Longnam <max@example.com>  " +
                  std::string(70, 's') +
                  "\n    keywords=data analyst in=subject attachments=0 drive_links=0\n"
                  "2026-10-05 10:00  Bo                           <bo@example.com>  Application "
                  "data analyst\n"
                  "    keywords=data analyst in=body,subject attachments=0 drive_links=0\n"
                  "2 matching emails\n");
    // Progress goes to stderr only: an Indexing line with the full path and a count line naming
    // the mailbox as box/INBOX.
    EXPECT_EQ(r.err, "Indexing " + box + " \u2026\n3 messages in box/INBOX\n");
    // -q removes every stderr line, progress included.
    EXPECT_EQ(run({"-q", "--mailbox", box, "search", "-k", "data analyst"}).err, "");
}

// Even with no match, the JSON keeps its shape: count 0, an empty emails array, and the keyword
// criteria echoed as a list. Text mode still prints the count line.
TEST_F(Commands, SearchJsonWithoutMatches) {
    std::string box = write("INBOX", mbox_of({Mail{}}));
    ToolResult r = run({"--json", "-q", "--mailbox", box, "search", "-k", "zebra"});
    ASSERT_EQ(r.exit_code, 0);
    Json result = Json::parse(r.out);
    EXPECT_EQ(result["count"], 0);
    EXPECT_EQ(result["emails"], Json::array());
    EXPECT_EQ(result["criteria"]["keywords"], Json::array({"zebra"}));
    EXPECT_EQ(run({"-q", "--mailbox", box, "search", "-k", "zebra"}).out, "0 matching emails\n");
}

// Four candidates in one, plus a byte-identical copy of plain in two. The message with status 0009
// is left out. same_id differs from first only by spaces around its Message-ID, so it counts as
// the same message. The copy of plain in two repeats the one in one. That leaves count 2.
TEST_F(Commands, DeletedAndDuplicateMessagesAreNotListedTwice) {
    Mail deleted{.subject = "deleted data analyst", .status = "0009"};
    Mail first{.subject = "first data analyst", .message_id = "<a@x>"};
    Mail same_id{.subject = "second data analyst", .message_id = " <a@x> "};
    Mail plain{.subject = "plain data analyst"};
    std::string one = write("one", mbox_of({deleted, first, same_id, plain}));
    std::string two = write("two", mbox_of({plain}));  // the same bytes: the same local key
    ToolResult r =
        run({"--json", "-q", "--mailbox", one, "--mailbox", two, "search", "-k", "data analyst"});
    Json result = Json::parse(r.out);
    ASSERT_EQ(result["count"], 2);
    EXPECT_EQ(result["emails"][0]["subject"], "first data analyst");
    EXPECT_EQ(result["emails"][1]["subject"], "plain data analyst");
    // Of the two copies of plain, the one kept comes from the mailbox named first.
    EXPECT_EQ(result["emails"][1]["mailbox"], one);
}

// Mail{} matches "data analyst" too, as the default subject in SearchTextLinesAndProgress shows,
// so a/INBOX alone holds two hits. With --limit 1 the scan stops there, and b/INBOX never appears
// in the progress output.
TEST_F(Commands, LimitStopsBeforeTheNextMailbox) {
    std::string one = write("a/INBOX", mbox_of({Mail{}, Mail{.subject = "data analyst 2"}}));
    std::string two = write("b/INBOX", mbox_of({Mail{}}));
    ToolResult r =
        run({"--mailbox", one, "--mailbox", two, "search", "-k", "data analyst", "--limit", "1"});
    EXPECT_THAT(r.out, HasSubstr("1 matching emails\n"));
    EXPECT_EQ(r.err.find("b/INBOX"), std::string::npos);
}

// The first mailbox has a match, but the missing second one ends the run with exit 1 and an empty
// stdout. No partial result is printed.
TEST_F(Commands, MissingMailboxEndsTheCommandAfterTheOnesBefore) {
    std::string box = write("INBOX", mbox_of({Mail{}}));
    ToolResult r = run({"--mailbox", box, "--mailbox", "nowhere/INBOX", "search"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("Error: Mailbox not found: nowhere/INBOX\n"));
}

// A bare date given to --until covers that whole day: 23:59 on the 19th is in, and 00:00 on the
// 20th is out. The box is assembled by hand. late's separator line is swapped for another, and
// undated's separator starts with "From - junk", so undated has no Date header and no readable
// separator date. It is left out under a date bound.
TEST_F(Commands, UntilIncludesItsWholeDay) {
    Mail late{.subject = "late", .date = "Mon, 19 Oct 2026 23:59:00 +0000"};
    Mail next{.subject = "next", .date = "Tue, 20 Oct 2026 00:00:00 +0000"};
    Mail undated{.subject = "undated", .date = ""};
    std::string box =
        write("INBOX", "From - Mon Oct  5 10:00:00 2026\n" + mbox_of({late, next}).substr(32) +
                           mbox_of({undated}).replace(0, 31, "From - junk"));
    Json result =
        Json::parse(run({"--json", "-q", "--mailbox", box, "search", "--until", "2026-10-19"}).out);
    ASSERT_EQ(result["count"], 1);
    EXPECT_EQ(result["emails"][0]["subject"], "late");
}

// Every case is a usage error: exit 2 and nothing on stdout. The first case shows the whole
// message: usage line, help hint, blank line, then Error. In the last case -k is split at the
// comma, so the message counts the 40000-character piece, not the 40007-character argument.
TEST_F(Commands, FilterChecksAreUsageErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"links", "--days", "-1"},
         "Usage: tessivo links [OPTIONS]\nTry 'tessivo links --help' for help.\n\nError: --days "
         "must be zero or more (0 means today).\n"},
        {{"search", "--days", "-1", "--since", "2026-01-01"},
         "Error: Use either --days or --since, not both"},
        {{"index", "-o", "x.csv", "--in", "all", "--no-cv-text"},
         "Error: --in cv/--in all needs CV reading, which --no-cv-text turns off.\n"},
        {{"search", "-k", "nurse, " + std::string(40000, 'a')},
         "\n\nError: A keyword may have at most 1000 characters; one has 40000.\n"},
    };
    // The cases run one by one, so a failing case still lets the later ones report.
    for (const Case& c : cases) {
        ToolResult r = run(c.args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_THAT(r.err, HasSubstr(c.message));
    }
}

// Keywords up to the bound work whatever their characters: letters with several case forms,
// letters outside the Basic Multilingual Plane, and many words.
TEST_F(Commands, LongKeywordsUpToTheBound) {
    // Builds a keyword of exactly 1000 characters. "k " repeats until 1000 bytes, resize(999) ends
    // it with the k at index 998, and the appended s turns that last word into "ks": 500 words in
    // all.
    std::string many_words;
    while (many_words.size() < 999) many_words += "k ";
    many_words.resize(999);
    many_words += "s";
    std::string double_struck;  // U+1D538, four bytes each
    // 1000 characters here are 4000 bytes, yet the keyword passes. The bound counts characters,
    // not bytes.
    for (int i = 0; i < 1000; ++i) double_struck += "\xF0\x9D\x94\xB8";
    std::string sigma_iota;  // U+1F88, three bytes and three case forms each
    for (int i = 0; i < 1000; ++i) sigma_iota += "\xE1\xBE\x88";
    for (const std::string& keyword : {many_words, double_struck, sigma_iota}) {
        // Each pass rewrites INBOX with one message whose body holds the keyword between x and y.
        // A count of 1 means the keyword matched.
        std::string box = write("INBOX", mbox_of({Mail{.body = "x " + keyword + " y\n"}}));
        ToolResult r = run({"-q", "--json", "--mailbox", box, "search", "-k", keyword});
        // Only 200 characters of stderr are shown, because a failure message may quote the
        // keyword.
        ASSERT_EQ(r.exit_code, 0) << r.err.substr(0, 200);
        EXPECT_EQ(Json::parse(r.out)["count"], 1);
    }
}

// A message quotes at most a few hundred characters of what the user typed.
TEST_F(Commands, MessagesQuoteOnlyTheEndsOfLongInput) {
    // 40002 characters, starting with v and ending with w. The expected fragments end in "xxxw",
    // so a shortened quote keeps the input's end.
    const std::string long_value = "v" + std::string(40000, 'x') + "w";
    // Two 200-character folder names under the temp dir that do not exist. This is a runtime
    // failure (exit 1), not a usage error, and the message ends with the path's tail.
    const std::string long_path = dir_ / (std::string(200, 'd') + "/" + std::string(200, 'e'));
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string message_end;
    } cases[] = {
        {{"search", "--in", long_value}, 2, "xxxw' for '--in <FIELDS>'"},
        {{"search", "--since", long_value}, 2, "xxxw' for '--since <SINCE>': use YYYY-MM-DD"},
        {{long_value}, 2, "xxxw'"},
        {{"search", "-k", std::string(5000, 'k')}, 2, "one has 5000."},
        {{"--mailbox", long_path, "search"}, 1, "eeee\n"},
    };
    for (const Case& c : cases) {
        ToolResult r = run(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_THAT(r.err, HasSubstr(c.message_end));
        // Whatever the input size, stderr stays under 700 bytes. A 40002-character value must be
        // shortened when quoted.
        EXPECT_LT(r.err.size(), 700u) << r.err.substr(0, 100);
    }
}

// Huge --days values, including 2147483647 (the 32-bit signed maximum) and 3000000000 beyond it,
// give no since criterion. Every message passes, so count is 1. --days 0 still sets a since date,
// today's.
TEST_F(Commands, DaysBeyondTheCalendarSetNoLowerBound) {
    std::string box = write("INBOX", mbox_of({Mail{}}));
    for (const char* days : {"3000000000", "2147483647", "1000000000"}) {
        Json result =
            Json::parse(run({"--json", "-q", "--mailbox", box, "search", "--days", days}).out);
        EXPECT_EQ(result["criteria"]["since"], nullptr) << days;
        EXPECT_EQ(result["count"], 1) << days;
    }
    Json today = Json::parse(run({"--json", "-q", "--mailbox", box, "search", "--days", "0"}).out);
    EXPECT_TRUE(today["criteria"]["since"].is_string());
}

// Japanese mail splits subjects and names into ISO-2022-JP words; they come out decoded, as
// CPython's email package shows them, and keywords find them.
TEST_F(Commands, JapaneseSubjectsAndNamesAreDecoded) {
    // The From value has two encoded words separated by a space. The subject has two separated by
    // a folded line break. In the expected name and subject nothing stands between the texts of
    // adjacent encoded words, so both the space and the fold disappear.
    Mail japanese{
        .from =
            "=?ISO-2022-JP?B?GyRCOzNFRBsoQg==?= =?ISO-2022-JP?B?GyRCQkBPOhsoQg==?= "
            "<taro@example.jp>",
        .subject =
            "Re: =?ISO-2022-JP?B?GyRCMX5KZz1xTmAbKEI=?=\n =?ISO-2022-JP?B?GyRCJE5Bd0lVGyhC?= "
            "(2)"};
    std::string box = write("INBOX", mbox_of({japanese}));
    // The keyword is the decoded start of the subject, so matching runs on decoded text, not on
    // the encoded header.
    ToolResult r =
        run({"-q", "--json", "--mailbox", box, "search", "-k", "\u5fdc\u52df\u66f8\u985e"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    Json result = Json::parse(r.out);
    ASSERT_EQ(result["count"], 1);
    EXPECT_EQ(result["emails"][0]["sender_name"], "\u5c71\u7530\u592a\u90ce");
    EXPECT_EQ(result["emails"][0]["subject"], "Re: \u5fdc\u52df\u66f8\u985e\u306e\u9001\u4ed8 (2)");
}

// The mailbox path holds ESC and BEL. The error still quotes the path, but ESC is replaced by
// U+FFFD (bytes EF BF BD).
TEST_F(Commands, ErrorsCannotCarryTerminalControls) {
    ToolResult r = run({"--mailbox", "no\x1b]0;x\x07where", "search"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
    EXPECT_THAT(r.err, HasSubstr("no\xEF\xBF\xBD]0;x"));
}

// With no --mailbox and an empty HOME, discovery finds nothing. That is exit 1 with this fixed
// text, not a usage error.
TEST_F(Commands, NoMailboxFound) {
    ToolResult r = run({"search"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error: No Thunderbird INBOX found. Pass --mailbox PATH.\n");
}

TEST_F(Commands, TextLinesCannotCarryTerminalControls) {
    std::string box =
        write("INBOX", mbox_of({Mail{.subject = "=?utf-8?q?data_analyst_=1B]0;x=07?="}}));
    ToolResult text = run({"-q", "--mailbox", box, "search", "-k", "data analyst"});
    EXPECT_EQ(text.out.find('\x1b'), std::string::npos);
    EXPECT_THAT(text.out, HasSubstr("data analyst \xEF\xBF\xBD]0;x\xEF\xBF\xBD"));
    ToolResult json = run({"-q", "--json", "--mailbox", box, "search", "-k", "data analyst"});
    EXPECT_THAT(json.out, HasSubstr("data analyst \\u001b]0;x\\u0007"));
}

// The CSV starts with the UTF-8 byte order mark and ends each line with CRLF. The first column of
// the row is empty, matching ref "" in the JSON. The name beginning with = gets a leading
// apostrophe. The subject, holding a comma and quotes, is wrapped in quotes with the inner quotes
// doubled.
TEST_F(Commands, IndexWritesTheCsvAndReportsIt) {
    Mail formula{.from = "=cmd <eve@example.com>", .subject = "data analyst, \"senior\""};
    std::string box = write("INBOX", mbox_of({formula}));
    std::string out = dir_ / "new/folder/index.csv";
    write("new/folder/index.csv", std::string(10000, 'x'));  // replaced, even though longer
    ToolResult r = run({"-q", "--mailbox", box, "index", "-k", "data analyst", "-o", out});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The report line always says "rows", even for 1.
    EXPECT_EQ(r.out, "Wrote 1 rows to " + out + "\n");
    std::string csv = read_file(out);
    EXPECT_EQ(csv.substr(0, 3), "\xEF\xBB\xBF");
    EXPECT_THAT(csv, HasSubstr("\r\n,'=cmd,eve@example.com,\"data analyst, \"\"senior\"\"\","
                               "2026-10-05 10:00,,,"));
    EXPECT_EQ(csv.substr(csv.size() - 2), "\r\n");

    // Without -k the same message still fills a row. The JSON names the CSV path, and this
    // message's ID is a local: key.
    Json result = Json::parse(run({"-q", "--json", "--mailbox", box, "index", "-o", out}).out);
    EXPECT_EQ(result["csv"], out);
    EXPECT_EQ(result["rows"][0]["ref"], "");
    EXPECT_EQ(result["rows"][0]["message_id"].get<std::string>().substr(0, 6), "local:");
}

// -o pointing at the mailbox being read fails with exit 1 and leaves the mailbox bytes as they
// were.
TEST_F(Commands, IndexNeverReplacesAMailboxItReads) {
    std::string content = mbox_of({Mail{}});
    std::string box = write("INBOX", content);
    ToolResult r = run({"-q", "--mailbox", box, "index", "-o", box});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(box), content);
}

// The output path is an existing folder, so writing fails with the system's error text. Afterwards
// the temp dir holds only INBOX and taken, with no partial or temporary file left behind.
TEST_F(Commands, IndexIntoAFolderFailsAfterTheScanAndKeepsNothing) {
    std::string box = write("INBOX", mbox_of({Mail{}}));
    dir_.make_folder("taken");
    ToolResult r = run({"-q", "--mailbox", box, "index", "-o", dir_ / "taken"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("(os error"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 2);
}

// The output path is what the user named: a link leads to the file that is replaced, a private
// file stays private, and a device is written into, never replaced by a file.
TEST_F(Commands, IndexOutputFollowsLinksKeepsModesAndWritesIntoDevices) {
    // A 0600 file named through a symlink: after the run the link is still a link, the target
    // holds the new CSV, and its mode is still 0600.
    std::string box = write("INBOX", mbox_of({Mail{}}));
    std::string target = write("private/index.csv", "old");
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    fs::create_symlink(target, dir_ / "link.csv");
    ToolResult linked = run({"-q", "--mailbox", box, "index", "-o", dir_ / "link.csv"});
    ASSERT_EQ(linked.exit_code, 0) << linked.err;
    EXPECT_TRUE(fs::is_symlink(dir_ / "link.csv"));
    EXPECT_THAT(read_file(target), HasSubstr("Application data analyst"));
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // /dev/full makes the write fail with ENOSPC, and the device stays a character device.
    // /dev/null takes the CSV and the run reports success.
    ToolResult full = run({"-q", "--mailbox", box, "index", "-o", "/dev/full"});
    EXPECT_EQ(full.exit_code, 1);
    EXPECT_EQ(full.out, "");
    EXPECT_EQ(full.err, "Error: No space left on device (os error 28)\n");
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
    ToolResult null = run({"-q", "--mailbox", box, "index", "-o", "/dev/null"});
    EXPECT_EQ(null.exit_code, 0);
    EXPECT_EQ(null.out, "Wrote 1 rows to /dev/null\n");
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

// Without -k, "none" is still a hit. With --limit 1 it uses up the limit and gives zero links.
// Unlimited, "two" gives one row per link, and the comma and full stop after the URLs are not part
// of the printed links.
TEST_F(Commands, LinksOneRowPerLinkAndHitsCountTowardTheLimit) {
    Mail none{.subject = "no link data analyst"};
    Mail two{.subject = "links",
             .body =
                 "CV: https://drive.google.com/file/d/AAAAAAAAAAAA/view, and "
                 "https://docs.google.com/document/d/BBBBBBBBBBBB/edit.\n"};
    std::string box = write("INBOX", mbox_of({none, two}));
    EXPECT_EQ(run({"-q", "--mailbox", box, "links", "--limit", "1"}).out, "0 Drive links\n");
    ToolResult r = run({"-q", "--mailbox", box, "links"});
    EXPECT_EQ(r.out,
              "2026-10-05 10:00  Ann Example                  "
              "https://drive.google.com/file/d/AAAAAAAAAAAA/view\n"
              "2026-10-05 10:00  Ann Example                  "
              "https://docs.google.com/document/d/BBBBBBBBBBBB/edit\n"
              "2 Drive links\n");
}

// A result that cannot be written is a failure with the system's text; progress and messages on
// standard error are written as far as they can be, and their loss changes nothing else.
TEST_F(Commands, OutputStreamsThatCannotBeWritten) {
    // index runs with -q, so its one stdout line is the "Wrote" report. Its failure on a full
    // stdout is checked at the end: the CSV was still written.
    std::string box = write("INBOX", mbox_of({Mail{}}));
    const std::vector<std::string> search = {"--mailbox", box, "search", "-k", "data analyst"};
    std::vector<std::string> json_search = search;
    json_search.insert(json_search.begin(), "--json");
    const std::vector<std::string> index = {"-q",    "--mailbox", box,
                                            "index", "-o",        dir_ / "index.csv"};
    const std::vector<std::string> missing = {"--mailbox", dir_ / "missing", "search"};
    struct Case {
        std::vector<std::string> args;
        Sink out, err;
        int exit_code;
        std::string err_text;  // when standard error is the pipe
    } cases[] = {
        {search, Sink::Full, Sink::Pipe, 1, "Error: No space left on device (os error 28)\n"},
        {json_search, Sink::Closed, Sink::Pipe, 1, "Error: Bad file descriptor (os error 9)\n"},
        {index, Sink::Full, Sink::Pipe, 1, "Error: No space left on device (os error 28)\n"},
        {{"--version"},
         Sink::Full,
         Sink::Pipe,
         1,
         "Error: No space left on device (os error 28)\n"},
        {{"search", "--help"},
         Sink::Closed,
         Sink::Pipe,
         1,
         "Error: Bad file descriptor (os error 9)\n"},
        {{}, Sink::Full, Sink::Pipe, 0, ""},  // the bare command's help is a courtesy
        {search, Sink::Pipe, Sink::Full, 0, ""},
        {search, Sink::Pipe, Sink::Closed, 0, ""},
        {missing, Sink::Pipe, Sink::Closed, 1, ""},
        {{"search", "--days", "-1"}, Sink::Pipe, Sink::Full, 2, ""},
    };
    for (const Case& c : cases) {
        ToolResult r = run(c.args, c.out, c.err);
        // Labels a failure with the arguments and the numeric sink values, since the cases differ
        // mostly in sinks.
        const std::string shown = fmt::format("{} ({}, {})", fmt::join(c.args, " "),
                                              static_cast<int>(c.out), static_cast<int>(c.err));
        EXPECT_EQ(r.exit_code, c.exit_code) << shown;
        // With stderr piped and no expected text, no Error may appear. With expected text, stderr
        // must end with it. When stderr is broken, a successful run must still deliver its result
        // on stdout.
        if (c.err == Sink::Pipe && c.err_text.empty()) {
            EXPECT_EQ(r.err.find("Error"), std::string::npos) << shown;
        } else if (c.err == Sink::Pipe) {
            EXPECT_THAT(r.err, EndsWith(c.err_text)) << shown;
        } else if (c.exit_code == 0) {
            EXPECT_THAT(r.out, HasSubstr("1 matching emails\n")) << shown;
        }
    }
    EXPECT_THAT(read_file(dir_ / "index.csv"), HasSubstr("Application data analyst"));
}

// The listing names each inbox by its account folder. Sizes are shown in units of 1,000,000 bytes
// with one decimal: 3,000,000 bytes is 3.0 MB and 1,250,000 is 1.2 MB. An INBOX.lock beside an
// inbox adds LOCKED. The JSON keeps the same order and values.
TEST_F(Commands, MailboxesListsTheProfilesInboxes) {
    write(".thunderbird/p1/ImapMail/imap.example.com/INBOX", std::string(1'250'000, 'x'));
    write(".thunderbird/p1/Mail/Local Folders/INBOX", std::string(3'000'000, 'x'));
    write(".thunderbird/p1/Mail/Local Folders/INBOX.lock", "");
    ToolResult r = run({"mailboxes"});
    ASSERT_EQ(r.exit_code, 0);
    std::string home = dir_.path();
    EXPECT_EQ(r.out, "Local Folders                      3.0 MB  LOCKED " + home +
                         "/.thunderbird/p1/Mail/Local Folders/INBOX\n"
                         "imap.example.com                   1.2 MB  " +
                         home + "/.thunderbird/p1/ImapMail/imap.example.com/INBOX\n");
    Json result = Json::parse(run({"--json", "mailboxes"}).out);
    EXPECT_EQ(result["mailboxes"][1]["size_mb"], 1.2);
    EXPECT_EQ(result["mailboxes"][0]["locked"], true);
}

// The listing and the scan agree on what a lock is: anything under the lock's name, a link that
// leads nowhere included.
TEST_F(Commands, ListingAndScanAgreeOnLocks) {
    // The lock is a symlink whose target does not exist. The listing still says LOCKED, and search
    // without --mailbox finds this inbox and refuses it with exit 1.
    std::string box = write(".thunderbird/p1/Mail/Local Folders/INBOX", mbox_of({Mail{}}));
    fs::create_symlink(dir_ / "nowhere", box + ".lock");
    EXPECT_THAT(run({"mailboxes"}).out, HasSubstr("LOCKED " + box + "\n"));
    ToolResult scan = run({"search"});
    EXPECT_EQ(scan.exit_code, 1);
    EXPECT_THAT(scan.err, HasSubstr("Error: Thunderbird mailbox is currently locked."));
}

// No profiles under HOME: the text listing is empty, and the JSON is an empty list printed with
// two-space indentation.
TEST_F(Commands, MailboxesWithoutProfiles) {
    EXPECT_EQ(run({"mailboxes"}).out, "");
    EXPECT_EQ(run({"--json", "mailboxes"}).out, "{\n  \"mailboxes\": []\n}\n");
}

}  // namespace
}  // namespace tessivo::testing_support
