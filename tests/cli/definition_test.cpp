/*
 * Unit tests of the command-line definition: parse_args over build_cli turns argument lists into a
 * ParsedCommand, read_cli turns that into a Cli holding the chosen command as a variant, and the
 * helpers parse_date_arg and split_sender_list are called directly.
 */
#include "cli/definition.hpp"

#include <gtest/gtest.h>

namespace tessivo::cli {
namespace {

using std::chrono::day;
using std::chrono::month;
using std::chrono::year;
using std::chrono::year_month_day;

// Parses with the real command tree and a default Style, and records the parser's message as a
// test failure when the arguments are refused.
ParsedCommand parse(std::vector<std::string> args) {
    auto parsed = parse_args(build_cli(), args, "tessivo", Style{});
    if (!parsed) ADD_FAILURE() << parsed.error().text;
    return std::move(*parsed);
}

// Slash dates are day-first, so 05/10/2026 is 5 October. Full and short English month names are
// accepted. Rejected: 30 February, year-first slashes, an empty string, a trailing space, and a
// partial month name.
TEST(ParseDateArg, AcceptsTheFourFormats) {
    const year_month_day oct19{year(2026), month(10), day(19)};
    for (const char* text : {"2026-10-19", "19/10/2026", "19 Oct 2026", "19 october 2026"}) {
        EXPECT_EQ(parse_date_arg(text), oct19) << text;
    }
    EXPECT_EQ(parse_date_arg("05/10/2026"), (year_month_day{year(2026), month(10), day(5)}));
    for (const char* text : {"2026-02-30", "2026/10/19", "", "2026-10-19 ", "19 Octo 2026"}) {
        EXPECT_EQ(parse_date_arg(text), std::nullopt) << text;
    }
}

TEST(ReadCli, RootOptionsAndDefaults) {
    // Repeated --mailbox values collect in order, and an empty --account stays an empty string
    // rather than absent. With no filter options, the Search filter defaults to Any and Both,
    // limit 0, and no days.
    Cli cli = read_cli(parse({"--mailbox", "a", "--mailbox", "b", "--account", "", "search"}));
    EXPECT_EQ(cli.mailbox, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(cli.account, "");
    const auto& filter = std::get<Search>(*cli.command).filter;
    EXPECT_EQ(filter.match_, MatchMode::Any);
    EXPECT_EQ(filter.fields, SearchFields::Both);
    EXPECT_EQ(filter.limit, 0u);
    EXPECT_FALSE(filter.days.has_value());
}

TEST(ReadCli, FilterValuesAsTyped) {
    // Values are kept as typed here: "data, ops" stays one entry, "+5" becomes 5, --days=-3 passes
    // the parser, and the sender keeps its capital letter.
    Cli cli = read_cli(parse({"search", "-k", "data, ops", "--keyword", "nurse", "--limit", "+5",
                              "--days=-3", "--in", "all", "--exclude-sender", "A@x.org"}));
    const auto& filter = std::get<Search>(*cli.command).filter;
    EXPECT_EQ(filter.keyword, (std::vector<std::string>{"data, ops", "nurse"}));
    EXPECT_EQ(filter.limit, 5u);
    EXPECT_EQ(filter.days, -3);
    EXPECT_EQ(filter.fields, SearchFields::All);
    EXPECT_EQ(filter.exclude_sender, (std::vector<std::string>{"A@x.org"}));
}

TEST(ReadCli, ExportOptions) {
    // An empty --prefix is kept as an empty string, while an omitted one is nullopt. The two cases
    // stay distinct.
    Cli cli = read_cli(parse({"export", "-o", "out", "--prefix", "", "--layout", "flat"}));
    const auto& exp = std::get<Export>(*cli.command);
    EXPECT_EQ(exp.out, "out");
    EXPECT_EQ(exp.prefix, "");
    EXPECT_EQ(exp.layout, Layout::Flat);
    EXPECT_FALSE(exp.no_body);
    EXPECT_EQ(std::get<Export>(*read_cli(parse({"export", "-o", "x"})).command).prefix,
              std::nullopt);
}

TEST(ReadCli, RemoveTakesEmailAndYesInEitherOrder) {
    // The positional email and --yes are accepted in either order.
    for (auto args : std::vector<std::vector<std::string>>{
             {"accounts", "remove", "a@b", "--yes"}, {"accounts", "remove", "--yes", "a@b"}}) {
        auto accounts = std::get<Accounts>(*read_cli(parse(args)).command);
        auto remove = std::get<Remove>(accounts.action);
        EXPECT_EQ(remove.email, "a@b");
        EXPECT_TRUE(remove.yes);
    }
}

TEST(SplitSenderList, TrimsLowersAndDropsEmptyPieces) {
    // Pieces are trimmed and lowercased, and empty ones are dropped, so "" and "," both give an
    // empty list.
    EXPECT_EQ(split_sender_list(" Me@Example.COM ,   , hr@example.com"),
              (std::vector<std::string>{"me@example.com", "hr@example.com"}));
    EXPECT_TRUE(split_sender_list("").empty());
    EXPECT_TRUE(split_sender_list(",").empty());
}

}  // namespace
}  // namespace tessivo::cli
