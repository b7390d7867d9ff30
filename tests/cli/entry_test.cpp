// Black-box tests of the command line: streams, exit codes and the fixed texts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "run_tool.hpp"

namespace tessivo::testing_support {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// One usage-error case: the arguments, and a fragment that must appear somewhere on stderr.
struct UsageCase {
    std::vector<std::string> args;
    std::string err_part;  // must appear on stderr
};

// Lets gtest name a failing parameter by its arguments instead of raw bytes.
void PrintTo(const UsageCase& c, std::ostream* os) {
    for (const std::string& a : c.args) *os << a << ' ';
}

class UsageErrors : public ::testing::TestWithParam<UsageCase> {};

// Every case must exit 2 and print nothing on stdout.
TEST_P(UsageErrors, ExitTwoWithNothingOnStdout) {
    ToolResult r = run_tool(GetParam().args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr(GetParam().err_part));
}

// Notable cases: 18446744073709551616 is 2^64, so --limit is an unsigned 64-bit number.
// -9223372036854775809 is one below -2^63, so --days is signed 64-bit. --limit=-1 fails as a bad
// digit, not as a negative number. Value names are case-sensitive but get a suggestion. --version
// before index does not excuse the missing --out.
INSTANTIATE_TEST_SUITE_P(
    Cli, UsageErrors,
    ::testing::Values(
        UsageCase{{"search", "--json"}, "unexpected argument '--json' found"},
        UsageCase{{"-q", "-q", "mailboxes"}, "'--quiet' cannot be used multiple times"},
        UsageCase{{"--quiet", "--quiet"}, "'--quiet' cannot be used multiple times"},
        UsageCase{{"export", "--out", "x", "--layout", "Flat"},
                  "tip: a similar value exists: 'flat'"},
        UsageCase{{"search", "--match", "ALL"}, "[possible values: any, all]"},
        UsageCase{{"search", "--in", "CV"}, "invalid value 'CV' for '--in <FIELDS>'"},
        UsageCase{{"accounts"}, "Usage: tessivo accounts [OPTIONS] <COMMAND>"},
        UsageCase{{"accounts", "login"}, "<EMAIL>"},
        UsageCase{{"accounts", "add", "--provider", "outlook"},
                  "[possible values: microsoft, google]"},
        UsageCase{{"index"}, "--out <OUT>"}, UsageCase{{"--version", "index"}, "--out <OUT>"},
        UsageCase{{"search", "--since", "2026-02-30"}, "use YYYY-MM-DD, e.g. 2026-10-19"},
        UsageCase{{"search", "--since", "2026/10/19"}, "use YYYY-MM-DD, e.g. 2026-10-19"},
        UsageCase{{"search", "--limit=-1"}, "invalid digit found in string"},
        UsageCase{{"search", "--limit", ""}, "cannot parse integer from empty string"},
        UsageCase{{"search", "--limit", "18446744073709551616"},
                  "number too large to fit in target type"},
        UsageCase{{"search", "--days", "-9223372036854775809"},
                  "number too small to fit in target type"},
        UsageCase{{"search", "--has-cv=yes"}, "unexpected value 'yes'"},
        UsageCase{{"serch"}, "tip: a similar subcommand exists: 'search'"},
        UsageCase{{"search", "\xff"}, "invalid UTF-8"}));

// With no arguments the short help goes to stdout with exit 0, and it is identical to -h.
TEST(Cli, BareCommandPrintsShortHelp) {
    ToolResult r = run_tool({});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(r.out, StartsWith("Find job applications in your Thunderbird mailbox and file "
                                  "them by applicant. Read-only.\n\nUsage: tessivo [OPTIONS] "
                                  "[COMMAND]\n"));
    EXPECT_EQ(r.out, run_tool({"-h"}).out);
}

// --version prints the name and a three-part version with exit 0, even after --json or before a
// subcommand that needs no arguments.
TEST(Cli, VersionWinsOverEverythingParsed) {
    for (auto args : std::vector<std::vector<std::string>>{
             {"--version"}, {"--json", "--version"}, {"--version", "search"}}) {
        ToolResult r = run_tool(args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_THAT(r.out, ::testing::MatchesRegex("tessivo, version [0-9]+\\.[0-9]+\\.[0-9]+\n"));
    }
}

// "help search" and "search --help" print the same text. Each option must appear after the
// previous one: last starts at 0, and every found position must be strictly greater.
TEST(Cli, HelpOfSearchListsFilterOptionsInOrder) {
    ToolResult r = run_tool({"help", "search"});
    ASSERT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, run_tool({"search", "--help"}).out);
    const char* order[] = {"--keyword <KEYWORD>", "--since <SINCE>",
                           "--until <UNTIL>",     "--days <DAYS>",
                           "--match <MATCH>",     "--in <FIELDS>",
                           "--no-cv-text",        "--no-ocr",
                           "--has-attachments",   "--has-cv",
                           "--applicants-only",   "--exclude-sender <EXCLUDE_SENDER>",
                           "--limit <LIMIT>",     "--help"};
    size_t last = 0;
    for (const char* option : order) {
        size_t at = r.out.find(option);
        ASSERT_NE(at, std::string::npos) << option;
        EXPECT_GT(at, last) << option;
        last = at;
    }
    // The help shows the default value and every possible value for --match and --in.
    EXPECT_THAT(r.out, HasSubstr("[default: any] [possible values: any, all]\n"));
    EXPECT_THAT(r.out,
                HasSubstr("[default: both] [possible values: subject, body, cv, both, all]"));
}

// Help describes this build: its OCR engine and a home-folder example path.
TEST(Cli, HelpDescribesThisBuild) {
    // No help text may contain a backslash or a percent sign. Paths and variables are written in
    // home-folder form, like the ~/Downloads example.
    ToolResult r = run_tool({"export", "--help"});
    ASSERT_EQ(r.exit_code, 0);
    EXPECT_THAT(r.out, HasSubstr("  Do not read scanned or photo CVs with Tesseract OCR\n"));
    EXPECT_THAT(r.out, HasSubstr("  Export folder, e.g. ~/Downloads/OPS_oct23\n"));
    for (const ToolResult& help : {r, run_tool({"--help"}), run_tool({"search", "--help"})}) {
        EXPECT_EQ(help.out.find("Windows"), std::string::npos);
        EXPECT_EQ(help.out.find('%'), std::string::npos);
        EXPECT_EQ(help.out.find('\\'), std::string::npos);
    }
}

// Each accounts subcommand appears at the start of its own line, indented two spaces and followed
// by a space.
TEST(Cli, AccountsHelpListsItsCommands) {
    ToolResult r = run_tool({"accounts", "help"});
    EXPECT_EQ(r.exit_code, 0);
    for (const char* name : {"add", "list", "login", "remove", "help"}) {
        EXPECT_THAT(r.out, HasSubstr(std::string("\n  ") + name + " ")) << name;
    }
}

// Through a pipe, TERM alone gives no colour, and NO_COLOR overrides CLICOLOR_FORCE.
// CLICOLOR_FORCE=1 on its own puts escape codes into the piped stderr.
TEST(Cli, NoColourThroughPipes) {
    ToolResult r =
        run_tool({"serch"}, {.env = {{"TERM", "xterm"}, {"CLICOLOR_FORCE", std::nullopt}}});
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
    ToolResult refused = run_tool({"serch"}, {.env = {{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}}});
    EXPECT_EQ(refused.err.find('\x1b'), std::string::npos);
    ToolResult forced =
        run_tool({"serch"}, {.env = {{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", std::nullopt}}});
    EXPECT_NE(forced.err.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace tessivo::testing_support
