/*
 * Tests the mime date helpers. parse_rfc2822_date turns header text into raw fields plus an
 * optional zone in seconds. message_date takes the first Date header, checks its fields and
 * converts them to local time. The separator functions read the asctime-style date of a mailbox
 * From line. Conversion depends on the TZ variable, so every conversion test takes a ZoneGuard
 * first, while the pure parse tests need none.
 */
#include "mime/date.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace tessivo::mime {
namespace {

// Expected zone values for offsets whose size in seconds passes the int64 range, which the parser
// clamps to these limits.
constexpr int64_t kMax = INT64_MAX;
constexpr int64_t kMin = INT64_MIN;

// Sets TZ for one test and puts the previous zone back afterwards.
class ZoneGuard {
  public:
    // The old value is copied into a string before setenv, because the pointer getenv returns may
    // not survive the change. tzset makes the C library reread TZ so later local-time conversions
    // use the new zone.
    explicit ZoneGuard(const char* zone) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    // Restores the saved zone, or removes TZ if there was none, and calls tzset again so the next
    // test sees the original zone.
    ~ZoneGuard() {
        if (old_) {
            setenv("TZ", old_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

  private:
    std::optional<std::string> old_;
};

// The {:04} width pads short years, so year 99 prints as 0099, while 10000 keeps all five digits.
std::string show(const std::optional<LocalDateTime>& d) {
    if (!d) return "none";
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", d->year, d->month, d->day, d->hour,
                       d->minute, d->second);
}

// Wraps the text as the only header, named Date, so each case goes through the same header lookup
// a real message would.
std::optional<LocalDateTime> date_of(std::string_view value,
                                     std::optional<LocalDateTime> fallback = std::nullopt) {
    std::vector<HeaderField> headers{{"Date", Bytes(value)}};
    return message_date(headers, fallback);
}

struct ParseCase {
    std::string_view text;
    std::optional<ParsedDate> expected;
};

// Arguments follow ParsedDate's field order: year, month, day, hour, minute, second, then the zone
// offset in seconds, left empty when the date is to be read as local.
ParsedDate pd(int64_t y, int64_t mo, int64_t d, int64_t h, int64_t mi, int64_t s,
              std::optional<int64_t> zone) {
    return ParsedDate{y, mo, d, h, mi, s, zone};
}

// The parser itself does no range checks: 31 Feb, hour 24 and zone +2400 come back as written and
// are rejected only by message_date. Two-digit years below 69 get 2000 added and 69 to 99 get
// 1900, so 68 gives 2068 and 69 gives 1969, while three digits such as 124 stay. In the case with
// year word x, the zone word takes the year's place, and the negative value gets 2000 added like
// -5 does.
TEST(ParseRfc2822Date, ReadsLikeEmailUtils) {
    const auto none = std::nullopt;
    // Offsets are hours times 3600 plus minutes times 60, so +0530 is 19800 and +0099 is 5940. For
    // +256204778801521530 the hours 2562047788015215 give 9223372036854774000 and 30 minutes add
    // 1800, which is kMax minus 7. The same hours with 99 minutes, or one hour more, pass the
    // limit and clamp. Digits too long for 64 bits leave no zone at all, and as a year they fail
    // the whole parse.
    const ParseCase cases[] = {
        {"Mon, 1 Jan 2024 10:00:00 +0100", pd(2024, 1, 1, 10, 0, 0, 3600)},
        {"Mon, 1 Jan 2024 10:00:00 -0000", pd(2024, 1, 1, 10, 0, 0, none)},
        {"Mon, 1 Jan 2024 10:00:00 +0000", pd(2024, 1, 1, 10, 0, 0, 0)},
        {"Mon, 1 Jan 2024 10:00:00 GMT", pd(2024, 1, 1, 10, 0, 0, 0)},
        {"1 Jan 2024 10:00", pd(2024, 1, 1, 10, 0, 0, none)},
        {"Mon, 1 Jan 2024 10:00:00 CEST", pd(2024, 1, 1, 10, 0, 0, none)},
        {"Monday, 01-Jan-24 10:00:00 GMT", pd(2024, 1, 1, 10, 0, 0, 0)},
        {"Jan 1 2024 10:00:00 GMT", pd(2024, 1, 1, 10, 0, 0, 0)},
        {"Mon, 1 Jan 2024 10.00.00 GMT", pd(2024, 1, 1, 10, 0, 0, 0)},
        {"1 Jan 2024 1.2", pd(2024, 1, 1, 1, 2, 0, none)},
        {"1 Jan 2024 10:00:00+0100", pd(2024, 1, 1, 10, 0, 0, 3600)},
        {"1 Jan 24 10:00 GMT", pd(2024, 1, 1, 10, 0, 0, 0)},
        {"1 Jan 68 10:00", pd(2068, 1, 1, 10, 0, 0, none)},
        {"1 Jan 69 10:00", pd(1969, 1, 1, 10, 0, 0, none)},
        {"1 Jan 99 10:00", pd(1999, 1, 1, 10, 0, 0, none)},
        {"1 Jan 124 10:00", pd(124, 1, 1, 10, 0, 0, none)},
        // The year and zone words exchange places; a negative year counts as two digits.
        {"1 Jan abc 10:00 -5", pd(1995, 1, 1, 10, 0, 0, none)},
        {"1 Jan +0100 10:00 2024", pd(2024, 1, 1, 10, 0, 0, 3600)},
        {"1 Jan 2024, 10:00:00, +0100", pd(2024, 1, 1, 10, 0, 0, 3600)},
        {"Fri,1 Jan 2024 10:00", pd(2024, 1, 1, 10, 0, 0, none)},
        {"Mon,1-Jan-2024 10:00 +0100", pd(2024, 1, 1, 10, 0, 0, 3600)},
        {"Mon, 1 January 2024 10:00", pd(2024, 1, 1, 10, 0, 0, none)},
        {"1 mAy 2024 10:00", pd(2024, 5, 1, 10, 0, 0, none)},
        {"1 Jan 2024 \u0661\u0660:\u0660\u0660", pd(2024, 1, 1, 10, 0, 0, none)},
        {"1 Jan 2024 10:00:00 +0100 extra words", pd(2024, 1, 1, 10, 0, 0, 3600)},
        {"31 Feb 2024 10:00:00 GMT", pd(2024, 2, 31, 10, 0, 0, 0)},
        {"1 Jan 2024 24:00:00 GMT", pd(2024, 1, 1, 24, 0, 0, 0)},
        {"1 Jan 2024 10:00 +2400", pd(2024, 1, 1, 10, 0, 0, 86400)},
        {"1 Jan 2024 10:00 +2359", pd(2024, 1, 1, 10, 0, 0, 86340)},
        {"1 Jan 2024 10:00 +0530", pd(2024, 1, 1, 10, 0, 0, 19800)},
        {"1 Jan 2024 10:00 EST", pd(2024, 1, 1, 10, 0, 0, -18000)},
        {"1 Jan 2024 10:00 +0099", pd(2024, 1, 1, 10, 0, 0, 5940)},
        {"1 Jan 2024 10:00 +1_00", pd(2024, 1, 1, 10, 0, 0, 3600)},
        // Full Unicode upper-casing: the ligature st and the long s.
        {"1 Jan 2024 10:00 E\ufb06", pd(2024, 1, 1, 10, 0, 0, -18000)},
        {"1 Jan 2024 10:00 e\u017ft", pd(2024, 1, 1, 10, 0, 0, -18000)},
        {"1 Jan 2024 10:00 -", pd(2024, 1, 1, 10, 0, 0, none)},
        // Zones too large for seconds saturate instead of overflowing.
        {"1 Jan 2024 10:00 +9223372036854775807", pd(2024, 1, 1, 10, 0, 0, kMax)},
        {"1 Jan 2024 10:00 -9223372036854775807", pd(2024, 1, 1, 10, 0, 0, kMin)},
        {"1 Jan 2024 10:00 +256204778801521600", pd(2024, 1, 1, 10, 0, 0, kMax)},
        {"1 Jan 2024 10:00 +256204778801521599", pd(2024, 1, 1, 10, 0, 0, kMax)},
        {"1 Jan 2024 10:00 -256204778801521599", pd(2024, 1, 1, 10, 0, 0, kMin)},
        {"1 Jan 2024 10:00 +256204778801521530", pd(2024, 1, 1, 10, 0, 0, kMax - 7)},
        {"1 Jan 2024 10:00 +99999999999999999999", pd(2024, 1, 1, 10, 0, 0, none)},
        {"9223372036854775807 Jan x 9223372036854775807:-9223372036854775807:9223372036854775807 "
         "-9223372036854775807",
         pd(-9223372036854775807 + 2000, 1, kMax, kMax, -kMax, kMax, none)},
        {"Mon 1 Jan 2024", none},
        {"2024-01-01 10:00:00", none},
        {"1 Jan -5 10:00", none},
        {"10:00 1 Jan 2024 +0100", none},
        {"1 Jan 2024 1:2:3:4", none},
        {"1 Jan 2024 1.2.3.4", none},
        {"1 Jan 2024 10", none},
        {"1 Foo 2024 10:00", none},
        {"a-b-c d e", none},
        {"1 Jan 99999999999999999999 10:00", none},
        {"", none},
        {"   ", none},
    };
    for (const ParseCase& c : cases) {
        const auto got = parse_rfc2822_date(c.text);
        // ASSERT ends the test here, so *c.expected is never read when the expected value is empty
        // but the parse succeeded.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.text;
        if (got) {
            EXPECT_EQ(*got, *c.expected) << c.text;
        }
    }
}

struct DateCase {
    const char* zone;
    std::string_view header;
    std::string_view expected;
};

TEST(MessageDate, ConvertsZonedDatesToLocalTime) {
    // Worked examples: in UTC, 10:00 +0100 becomes 09:00. In Asia/Kolkata, 00:00 -0500 is 05:00
    // UTC plus 5:30, giving 10:30. 10:00 +2359 subtracts 23:59 and lands on 10:01 the day before.
    // At Berlin's October change, 02:30 +0100 and 02:30 +0200 are different instants, 01:30 and
    // 00:30 UTC, yet both show as 02:30 local.
    const DateCase cases[] = {
        {"UTC", "Mon, 1 Jan 2024 10:00:00 +0100", "2024-01-01 09:00:00"},
        {"Europe/Berlin", "Mon, 1 Jan 2024 10:00:00 +0100", "2024-01-01 10:00:00"},
        {"America/New_York", "Mon, 1 Jan 2024 10:00:00 +0100", "2024-01-01 04:00:00"},
        {"America/New_York", "Mon, 1 Jan 2024 10:00:00 GMT", "2024-01-01 05:00:00"},
        {"America/New_York", "Mon, 1 Jan 2024 10:00:00 +0000", "2024-01-01 05:00:00"},
        {"Asia/Kolkata", "1 Jan 2024 00:00 -0500", "2024-01-01 10:30:00"},
        // Without a zone, or with '-0000', the date is already local.
        {"America/New_York", "Mon, 1 Jan 2024 10:00:00 -0000", "2024-01-01 10:00:00"},
        {"America/New_York", "Mon, 1 Jan 2024 10:00:00 CEST", "2024-01-01 10:00:00"},
        {"America/New_York", "1 Jan 2024 10:00", "2024-01-01 10:00:00"},
        // Daylight saving starts and ends.
        {"Europe/Berlin", "31 Mar 2024 00:59:59 +0000", "2024-03-31 01:59:59"},
        {"Europe/Berlin", "31 Mar 2024 01:00:00 +0000", "2024-03-31 03:00:00"},
        {"Europe/Berlin", "27 Oct 2024 00:59:59 +0000", "2024-10-27 02:59:59"},
        {"Europe/Berlin", "27 Oct 2024 01:00:00 +0000", "2024-10-27 02:00:00"},
        {"Europe/Berlin", "Sun, 27 Oct 2024 02:30:00 +0100", "2024-10-27 02:30:00"},
        {"Europe/Berlin", "Sun, 27 Oct 2024 02:30:00 +0200", "2024-10-27 02:30:00"},
        {"Europe/Berlin", "1 Jul 2024 12:00 EDT", "2024-07-01 18:00:00"},
        {"America/New_York", "10 Mar 2024 06:59:59 +0000", "2024-03-10 01:59:59"},
        {"America/New_York", "10 Mar 2024 07:00:00 +0000", "2024-03-10 03:00:00"},
        {"America/New_York", "3 Nov 2024 05:59:59 +0000", "2024-11-03 01:59:59"},
        {"America/New_York", "3 Nov 2024 06:00:00 +0000", "2024-11-03 01:00:00"},
        // Leap day, and the ends of the year range carried one day beyond.
        {"UTC", "29 Feb 2024 23:30 -0100", "2024-03-01 00:30:00"},
        {"UTC", "1 Jan 100 00:30 +0100", "0099-12-31 23:30:00"},
        {"UTC", "1 Jan 0001 00:30 +0100", "2000-12-31 23:30:00"},
        {"UTC", "31 Dec 9999 23:30 -0100", "10000-01-01 00:30:00"},
        {"UTC", "1 Jan 2024 10:00 +2359", "2023-12-31 10:01:00"},
        {"UTC", "1 Jan 2024 10:00 -2359", "2024-01-02 09:59:00"},
    };
    for (const DateCase& c : cases) {
        // A fresh guard per case sets that case's zone and puts the previous one back at the end
        // of each iteration.
        ZoneGuard zone(c.zone);
        EXPECT_EQ(show(date_of(c.header)), c.expected) << c.zone << " " << c.header;
    }
}

TEST(MessageDate, UnusableDatesGiveTheFallback) {
    ZoneGuard zone("UTC");
    const LocalDateTime fallback{2000, 2, 3, 4, 5, 6};
    // Fields are checked before conversion. A day past the month's end (29 Feb 2023, 31 Feb), hour
    // 24, minute or second 60, a negative hour, day 0, year 10000 and a zone of a full day all
    // fail. A zone of +2359, and a converted result that reaches year 10000, are still accepted in
    // the test above.
    const std::string_view unusable[] = {
        "",
        "   ",
        "Mon 1 Jan 2024",
        "2024-01-01 10:00:00",
        "31 Feb 2024 10:00:00 GMT",
        "29 Feb 2023 10:00:00 GMT",
        "1 Jan 2024 24:00:00 GMT",
        "1 Jan 2024 10:60:00 GMT",
        "1 Jan 2024 10:00:60 GMT",
        "1 Jan 2024 -1:00:00 GMT",
        "1 Jan 10000 10:00:00 GMT",
        "0 Jan 2024 10:00",
        "1 Jan 2024 10:00 +2400",
        "1 Jan 2024 10:00 -2400",
        "1 Jan 2024 10:00 +9223372036854775807",
        "1 Jan 2024 10:00 -9223372036854775807",
        "9223372036854775807 Jan 2024 10:00",
        "1 Jan 9223372036854775807 10:00",
        "1 Jan 2024 9223372036854775807:00",
        "1 Jan 2024 -9223372036854775807:-9223372036854775807:-9223372036854775807",
    };
    for (std::string_view text : unusable) {
        // Both calls are checked, so each input must give the fallback when one is passed and an
        // empty result when none is.
        EXPECT_EQ(show(date_of(text, fallback)), show(fallback)) << text;
        EXPECT_EQ(date_of(text), std::nullopt) << text;
    }
    // The raw byte 0xE4 becomes U+FFFD, an unreadable zone, so the date is local.
    EXPECT_EQ(show(date_of("1 Jan 2024 10:00 \xe4", fallback)), "2024-01-01 10:00:00");
}

// The name match ignores case, so DATE is the first Date header, and its unparsable value yields
// the fallback even though a valid Date follows. Once it is erased the later header decides. Dates
// does not match, and with no headers and no fallback the result stays empty.
TEST(MessageDate, OnlyTheFirstDateHeaderCounts) {
    ZoneGuard zone("UTC");
    const LocalDateTime fallback{2000, 1, 1, 0, 0, 0};
    std::vector<HeaderField> headers{{"Subject", Bytes("x")},
                                     {"DATE", Bytes("not a date")},
                                     {"Date", Bytes("1 Jan 2024 10:00 GMT")}};
    EXPECT_EQ(message_date(headers, fallback), fallback);
    headers.erase(headers.begin() + 1);
    EXPECT_EQ(show(message_date(headers, fallback)), "2024-01-01 10:00:00");
    std::vector<HeaderField> without{{"Dates", Bytes("1 Jan 2024 10:00 GMT")}};
    EXPECT_EQ(message_date(without, fallback), fallback);
    EXPECT_EQ(message_date({}, std::nullopt), std::nullopt);
}

TEST(SeparatorDate, ReadsTheFirstFittingWindow) {
    // The line is searched for a window of asctime shape, and that window is parsed and
    // range-checked. A day padded with a blank or with a zero both work. Year 0000, day 0, day 32,
    // 30 Feb, hour 24 and second 60 leave the result empty, as does a one-digit hour that breaks
    // the shape.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"From - Tue Mar  5 09:07:02 2024", "2024-03-05 09:07:02"},
        {"From - Tue Mar 05 09:07:02 2024", "2024-03-05 09:07:02"},
        {"From sender@example.com Thu Feb 29 23:59:59 2024 extra", "2024-02-29 23:59:59"},
        {"Tue Mar  5 09:07:02 2024", "2024-03-05 09:07:02"},
        // The weekday is not compared with the date.
        {"From - Mon Mar  5 09:07:02 2024", "2024-03-05 09:07:02"},
        {"From - Tue Feb 30 09:07:02 2024", "none"},
        {"From - Tue Mar  5 09:07:60 2024", "none"},
        {"From - Tue Mar  5 24:07:02 2024", "none"},
        {"From - Tue Mar  5 09:07:02 0000", "none"},
        {"From - Tue Mar 32 09:07:02 2024", "none"},
        {"From - Tue Mar  0 09:07:02 2024", "none"},
        // A window that fits the shape but names no day or month ends the search.
        {"From - Xyz Mar  5 09:07:02 2024 Tue Mar  5 09:07:02 2024", "none"},
        {"From - Tue Mrz  5 09:07:02 2024", "none"},
        {"From - Tue Mar  5 9:07:02 2024", "none"},
        {"Tue Mar  5 09:07:02 202", "none"},
        {"", "none"},
    };
    for (const auto& [line, expected] : cases) {
        EXPECT_EQ(show(separator_line_date(line)), expected) << line;
    }
}

TEST(SeparatorDate, ShapeOfTheFirst24Bytes) {
    // Only the character layout of the first 24 bytes is compared. TUE and tue fail while Xyz
    // passes, so the letter case pattern counts but the words don't. A two-byte non-breaking space
    // shifts every later column and fails.
    const std::pair<std::string_view, bool> cases[] = {
        {"Tue Mar  5 09:07:02 2024", true},
        {"Xyz Abc 05 00:00:00 0000 and more", true},  // the shape only, not the values
        {"Tue Mar  5 09:07:02 202", false},           // too short
        {"TUE Mar  5 09:07:02 2024", false},
        {"tue Mar  5 09:07:02 2024", false},
        {"Tue Mar 5  09:07:02 2024", false},
        {"Tue Mar  5 09.07:02 2024", false},
        {"Tue Mar \xC2\xA0"
         "5 09:07:02 2024",
         false},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(has_separator_date_shape(text), expected) << text;
    }
}

// parse_separator_date needs the three-letter month, a full hh:mm:ss time, a year that fits in 64
// bits and a day of at most two digits.
TEST(SeparatorDate, ParsesOnlyWellFormedFields) {
    EXPECT_EQ(show(parse_separator_date("Tue Mar  5 09:07:02 2024")), "2024-03-05 09:07:02");
    EXPECT_EQ(parse_separator_date("Tue March 5 09:07:02 2024"), std::nullopt);
    EXPECT_EQ(parse_separator_date("Tue Mar 5 09:07 2024"), std::nullopt);
    EXPECT_EQ(parse_separator_date("Tue Mar 5 09:07:02 99999999999999999999"), std::nullopt);
    EXPECT_EQ(parse_separator_date("Tue Mar 005 09:07:02 2024"), std::nullopt);
}

// Comparison runs year first, then month, day and time, so the last second of a day sorts before
// the next midnight, and 31 Dec before the following 1 Jan.
TEST(LocalDateTime, OrdersByDateThenTime) {
    EXPECT_LT((LocalDateTime{2024, 1, 1, 23, 59, 59}), (LocalDateTime{2024, 1, 2, 0, 0, 0}));
    EXPECT_LT((LocalDateTime{2023, 12, 31, 0, 0, 0}), (LocalDateTime{2024, 1, 1, 0, 0, 0}));
}

}  // namespace
}  // namespace tessivo::mime
