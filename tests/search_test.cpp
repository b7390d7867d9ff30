/*
 * Tests of the single-message matcher and what it produces. Each case parses raw text, compiles a
 * Criteria with compile_search, and passes the parsed message and its headers to match_message,
 * which gives back a SearchHit or nothing. Table-driven and single cases pin down several
 * behaviours: how sender addresses and names are read, which fields keywords are sought in, the
 * CV, attachment and applicant filters, date formatting, and Drive link extraction. hit_to_json
 * and the packed writer and reader pair are checked for member order and for round trips. Corpus
 * tests run every parseable message under several filters, compare the keyword-set path with a
 * compile that has no set, and share one CompiledSearch across eight threads, expecting the
 * sequential hits.
 */
#include "search.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "detector.hpp"
#include "mime/parser.hpp"

#include "printable.hpp"

namespace tessivo {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// A parsed message that keeps its bytes alive.
struct Parsed {
    explicit Parsed(std::string text) : raw(std::move(text)) {
        auto parsed = mime::parse_message(raw, false);
        // ADD_FAILURE is non-fatal, so the constructor still finishes. A message that fails to
        // parse leaves an empty Message, and the caller's checks then fail visibly instead of
        // stopping.
        if (!parsed) ADD_FAILURE() << "message does not parse";
        message = parsed ? std::move(*parsed) : mime::Message{};
    }
    std::string raw;
    mime::Message message;
    std::string path = {};  // where a corpus message came from
};

// Compiles the criteria afresh on each call. The mailbox "INBOX" and account "acct" passed here
// are read back from the hit in DateAndCopiedTexts. With no date given, the hit's date text is
// empty.
std::optional<SearchHit> run(const Criteria& criteria, const std::string& raw,
                             std::optional<mime::LocalDateTime> date = std::nullopt) {
    Parsed p(raw);
    CompiledSearch search = compile_search(criteria);
    return match_message(search, p.message, p.message.headers, date, "INBOX", "acct");
}

// On no match the missing hit is recorded as a failure, and a default SearchHit is returned, so
// the field comparisons after the call still run.
SearchHit hit_of(const Criteria& criteria, const std::string& raw) {
    std::optional<SearchHit> hit = run(criteria, raw);
    EXPECT_TRUE(hit.has_value());
    return hit.value_or(SearchHit{});
}

// Builds a minimal message with only From and Subject headers and LF line ends, so only the From
// text varies between address cases.
std::string with_from(std::string_view from) {
    return "From: " + std::string(from) + "\nSubject: hello\n\nbody\n";
}

struct AddressCase {
    const char* from;
    const char* email;
    // Prints only the From text, through printable, so a failing case is named by its raw input,
    // including the non-ASCII bytes of the last rows.
    friend void PrintTo(const AddressCase& c, std::ostream* os) {
        *os << testing_support::printable(c.from);
    }
};

class SenderAddressTest : public testing::TestWithParam<AddressCase> {};

TEST_P(SenderAddressTest, Reads) {
    // The address is compared exactly, so lower-casing and trimming must already have happened
    // inside the matcher.
    EXPECT_EQ(hit_of(Criteria{}, with_from(GetParam().from)).sender_email, GetParam().email)
        << GetParam().from;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SenderAddressTest,
    testing::Values(AddressCase{"Jane Doe <Jane.Doe@Example.COM>", "jane.doe@example.com"},
                    AddressCase{"Jane <  jane@x.org  >", "jane@x.org"},
                    AddressCase{"Jane <jane>", "jane"}, AddressCase{"Jane <>", ""},
                    AddressCase{"jane@x.org", "jane@x.org"},
                    AddressCase{"JANE@X.ORG (Jane)", "jane@x.org"},
                    AddressCase{"Jane <a> <b@c.de>", "a"}, AddressCase{"jane@localhost", ""},
                    AddressCase{"x <> jane+cv@mail.x-y.org.", "jane+cv@mail.x-y.org"},
                    AddressCase{"=?utf-8?q?J=C3=B6rg?= <JOERG@X.DE>", "joerg@x.de"},
                    AddressCase{"J\xc3\xb6rg <JOERG@X.DE>", "joerg@x.de"}));

TEST(MatchMessage, NoFromGivesEmptySenderTexts) {
    // With no From header at all, both sender texts are empty strings rather than the fallbacks
    // used elsewhere.
    SearchHit hit = hit_of(Criteria{}, "Subject: x\n\nbody\n");
    EXPECT_EQ(hit.sender_email, "");
    EXPECT_EQ(hit.sender_name, "");
}

TEST(MatchMessage, ExcludedSenderIsTheWholeAddress) {
    Criteria c;
    c.exclude_senders = {"jane@x.org"};
    EXPECT_FALSE(run(c, with_from("Jane <JANE@X.ORG>")).has_value());
    EXPECT_TRUE(run(c, with_from("Jane <jane@x.org.ph>")).has_value());
    c.exclude_senders = {"x.org"};
    EXPECT_TRUE(run(c, with_from("Jane <jane@x.org>")).has_value());
    c.exclude_senders = {"a@x.org", "b@x.org", "jane@x.org", "zed@x.org"};  // sorted, as resolved
    for (const char* excluded : {"A@x.org", "Jane <jane@x.org>", "zed@x.org"})
        EXPECT_FALSE(run(c, with_from(excluded)).has_value()) << excluded;
    EXPECT_TRUE(run(c, with_from("c@x.org")).has_value());
}

TEST(MatchMessage, KeywordsInEveryFieldSortedFields) {
    Criteria c;
    c.keywords = {"welder", "cook", "Welder"};
    // Keywords match without regard to case, yet each is reported in its own spelling and in list
    // order. That is why "welder" and "Welder" both appear. matched_in is sorted, so "body" comes
    // before "subject".
    SearchHit hit = hit_of(c, "Subject: Welder wanted\n\nI am a welder and a cook.\n");
    EXPECT_THAT(hit.matched_keywords, ElementsAre("welder", "cook", "Welder"));
    EXPECT_THAT(hit.matched_in, ElementsAre("body", "subject"));

    // With the body off, "cook", which is only in the body, drops out, while both welder spellings
    // still match the subject.
    c.in_body = false;
    hit = hit_of(c, "Subject: Welder wanted\n\nI am a welder and a cook.\n");
    EXPECT_THAT(hit.matched_keywords, ElementsAre("welder", "Welder"));
    EXPECT_THAT(hit.matched_in, ElementsAre("subject"));

    // With only the body searched, "wanted", which appears only in the subject, finds nothing and
    // the message is refused.
    c.in_subject = false;
    c.in_body = true;
    c.keywords = {"wanted"};
    EXPECT_FALSE(run(c, "Subject: Welder wanted\n\nI am a welder.\n").has_value());
}

TEST(MatchMessage, MatchAllNeedsEveryKeyword) {
    Criteria c;
    c.keywords = {"java", "sql"};
    const std::string raw = "Subject: Java developer\n\nnothing else\n";
    SearchHit hit = hit_of(c, raw);
    // By default one found keyword is enough, and only the found ones are listed: "sql" is absent
    // here.
    EXPECT_THAT(hit.matched_keywords, ElementsAre("java"));
    c.match_all = true;
    EXPECT_FALSE(run(c, raw).has_value());
    // "SQL" in the body satisfies "sql", so match_all passes once both keywords appear somewhere.
    EXPECT_TRUE(run(c, "Subject: Java developer\n\nSQL too\n").has_value());
}

TEST(MatchMessage, NoKeywordsLetEveryMessagePass) {
    // A message of one blank line, with no headers and no body, still passes empty criteria. The
    // applicant name falls back to "Unknown Applicant".
    SearchHit hit = hit_of(Criteria{}, "\n");
    EXPECT_THAT(hit.matched_keywords, IsEmpty());
    EXPECT_THAT(hit.matched_in, IsEmpty());
    EXPECT_EQ(hit.subject, "");
    EXPECT_EQ(hit.applicant_name, "Unknown Applicant");
    EXPECT_FALSE(hit.looks_like_applicant);
}

TEST(MatchMessage, CvFieldIsOnlySearchedWhenItHasText) {
    Criteria c;
    c.keywords = {"welder"};
    c.in_subject = false;
    c.in_body = false;
    c.in_cv = true;
    // The CV field is the only one searched, and this message has no CV text. No field is searched
    // at all, so "welder" in the subject and body does not match.
    EXPECT_FALSE(run(c, "Subject: welder\n\nwelder\n").has_value());
}

// A Drive link in the body and no attachment.
const std::string kDriveOnly =
    "Subject: x\n\nSee https://drive.google.com/file/d/ABCDEFGHIJK/view please\n";
// A multipart message with a PDF part whose file name carries the applicant's name.
const std::string kWithAttachment =
    "Subject: x\nContent-Type: multipart/mixed; boundary=B\n\n"
    "--B\nContent-Type: text/plain\n\nhello\n"
    "--B\nContent-Type: application/pdf; name=\"Maria Santos CV.pdf\"\n\n%PDF\n"
    "--B--\n";

TEST(MatchMessage, AttachmentFilters) {
    Criteria c;
    c.has_cv = true;
    // has_cv accepts a Drive link alone. The link is also listed in drive_links and marks the
    // message as an applicant's.
    SearchHit hit = hit_of(c, kDriveOnly);
    EXPECT_THAT(hit.drive_links, ElementsAre("https://drive.google.com/file/d/ABCDEFGHIJK/view"));
    EXPECT_TRUE(hit.looks_like_applicant);
    EXPECT_FALSE(run(c, "Subject: x\n\nnothing\n").has_value());
    EXPECT_TRUE(run(c, kWithAttachment).has_value());
    c.has_cv = false;
    c.has_attachments = true;
    // has_attachments needs a real attachment; a Drive link alone is refused.
    EXPECT_FALSE(run(c, kDriveOnly).has_value());
    hit = hit_of(c, kWithAttachment);
    EXPECT_THAT(hit.attachments, ElementsAre("Maria Santos CV.pdf"));
    // The applicant name comes from the attachment file name: "Maria Santos CV.pdf" gives "Maria
    // Santos".
    EXPECT_EQ(hit.applicant_name, "Maria Santos");
    EXPECT_TRUE(hit.looks_like_applicant);
}

TEST(MatchMessage, ApplicantsOnly) {
    Criteria c;
    c.applicants_only = true;
    // With applicants_only, an invoice subject and body is refused, while the subject
    // "Application" alone is accepted.
    EXPECT_FALSE(run(c, "Subject: Invoice\n\nHere is the invoice.\n").has_value());
    EXPECT_TRUE(run(c, "Subject: Application\n\nhi\n").has_value());
    // The body is seen only when it is searched.
    c.in_body = false;
    EXPECT_FALSE(run(c, "Subject: Invoice\n\nPlease find attached my CV.\n").has_value());
}

TEST(MatchMessage, SenderNameFallsBackToTheRawFromText) {
    EXPECT_EQ(hit_of(Criteria{}, with_from("Juan Cruz <j@x.org>")).sender_name, "Juan Cruz");
    EXPECT_EQ(hit_of(Criteria{}, with_from("Resume   <r@x.org>")).sender_name,
              "Resume   <r@x.org>");
    SearchHit hit = hit_of(Criteria{}, "From: Juan Cruz <j@x.org>\nSubject: hi\n\n");
    // With no attachment or other source, the applicant name is taken from the sender's display
    // name.
    EXPECT_EQ(hit.applicant_name, "Juan Cruz");
}

TEST(MatchMessage, DateAndCopiedTexts) {
    std::optional<SearchHit> hit =
        run(Criteria{}, "Subject: x\n\n", mime::LocalDateTime{2024, 3, 5, 9, 7, 59});
    ASSERT_TRUE(hit);
    // Formatted as year-month-day hours:minutes, with the seconds dropped. The id stays empty
    // because match_message leaves it to the caller.
    EXPECT_EQ(hit->date, "2024-03-05 09:07");
    EXPECT_EQ(hit->mailbox, "INBOX");
    EXPECT_EQ(hit->account, "acct");
    EXPECT_EQ(hit->id, "");
    hit = run(Criteria{}, "Subject: x\n\n", mime::LocalDateTime{999, 12, 31, 23, 0, 0});
    // The year is not padded to four digits: 999 stays "999".
    EXPECT_EQ(hit->date, "999-12-31 23:00");
    EXPECT_EQ(run(Criteria{}, "Subject: x\n\n")->date, "");
}

std::vector<std::string> links_of(const std::string& raw) {
    Parsed p(raw);
    // The Parsed keeps the raw bytes alive while the links are extracted.
    return extract_drive_links(p.message);
}

TEST(DriveLinks, OneLinkPerFileFirstKept) {
    // Links are deduplicated by file id: /file/d/, open?id= and a docs.google.com document with
    // the same id count as one file, and the first spelling is kept. Scheme and host case do not
    // matter.
    EXPECT_THAT(links_of("\nhttps://drive.google.com/file/d/ABCDEFGHIJK/view and "
                         "https://drive.google.com/open?id=ABCDEFGHIJK and "
                         "http://DOCS.GOOGLE.COM/document/d/ABCDEFGHIJK/edit\n"),
                ElementsAre("https://drive.google.com/file/d/ABCDEFGHIJK/view"));
    // The folder id is the key, so the upper-case host variant without a query is dropped, and the
    // first form keeps its "?usp=x".
    EXPECT_THAT(links_of("\nhttps://drive.google.com/drive/folders/FOLDER12345?usp=x "
                         "HTTPS://Drive.Google.Com/drive/folders/FOLDER12345\n"),
                ElementsAre("https://drive.google.com/drive/folders/FOLDER12345?usp=x"));
    // Ids shorter than ten characters: the whole address is the key.
    EXPECT_THAT(
        links_of("\nhttps://drive.google.com/d/short https://drive.google.com/d/short "
                 "https://drive.google.com/d/short/x\n"),
        ElementsAre("https://drive.google.com/d/short", "https://drive.google.com/d/short/x"));
    // "&id=" counts, "#id=" does not.
    EXPECT_THAT(links_of("\nhttps://docs.google.com/uc?x=1&id=ABCDEFGHIJ "
                         "https://docs.google.com/uc?id=ABCDEFGHIJ "
                         "https://docs.google.com/uc#id=ABCDEFGHIJ\n"),
                ElementsAre("https://docs.google.com/uc?x=1&id=ABCDEFGHIJ",
                            "https://docs.google.com/uc#id=ABCDEFGHIJ"));
}

TEST(DriveLinks, EndsAndHosts) {
    // Trailing sentence punctuation and enclosing brackets, angle brackets and quotes are
    // stripped. Non-ASCII letters stay part of the link, but the ideographic space ends it.
    EXPECT_THAT(links_of("\nSee https://drive.google.com/file/d/AAAAAAAAAA/view.\n"
                         "(https://docs.google.com/document/d/BBBBBBBBBB/edit), "
                         "<https://drive.google.com/file/d/CCCCCCCCCC/view>!; "
                         "https://drive.google.com/file/d/DDDDDDDDDD/view.,!:;.\n"
                         "'https://drive.google.com/file/d/EEEEEEEEEE'\n"
                         "https://drive.google.com/file/d/FFFFFFFFFF/v\u00e9w\u3000x\n"),
                ElementsAre("https://drive.google.com/file/d/AAAAAAAAAA/view",
                            "https://docs.google.com/document/d/BBBBBBBBBB/edit",
                            "https://drive.google.com/file/d/CCCCCCCCCC/view",
                            "https://drive.google.com/file/d/DDDDDDDDDD/view",
                            "https://drive.google.com/file/d/EEEEEEEEEE",
                            "https://drive.google.com/file/d/FFFFFFFFFF/v\u00e9w"));
    // A look-alike host with extra labels, the bare root path, an ftp scheme and a host other than
    // drive or docs all give no link.
    EXPECT_THAT(links_of("\nhttps://drive.google.com.evil.org/file/d/ABCDEFGHIJK "
                         "https://drive.google.com/ ftp://drive.google.com/x "
                         "https://sheets.google.com/d/ABCDEFGHIJK\n"),
                IsEmpty());
}

TEST(DriveLinks, TextPartsThatAreNotAttachmentsHtmlAsMarkup) {
    // Of the parts, these yield links: the plain text, the HTML with &amp; decoded, the base64
    // text/calendar, and the text inside a nested multipart even though that multipart is marked
    // as an attachment. PLAIN00000 is seen again in the HTML and not repeated. The text part
    // marked as an attachment, the one with an unknown charset and the application/json part give
    // nothing. The &#104; form still yields an https link.
    EXPECT_THAT(
        links_of("Content-Type: multipart/mixed; boundary=B\n\n"
                 "--B\nContent-Type: text/plain\n\nhttps://drive.google.com/file/d/PLAIN00000/v\n"
                 "--B\nContent-Type: text/html\n\n<a href=\"https://drive.google.com/open?"
                 "id=PLAIN00000\">x</a><a href=\"https://drive.google.com/open?id=HTML000000"
                 "&amp;usp=sharing\">y</a>\n"
                 "--B\nContent-Type: text/plain\nContent-Disposition: attachment\n\n"
                 "https://drive.google.com/file/d/ATTACHED00/v\n"
                 "--B\nContent-Type: text/plain; charset=x-unknown\n\n"
                 "https://drive.google.com/file/d/UNKNOWN000/v\n"
                 "--B\nContent-Type: application/json\n\n"
                 "https://drive.google.com/file/d/NOTTEXT000/v\n"
                 "--B\nContent-Type: text/calendar\nContent-Transfer-Encoding: base64\n\n"
                 "aHR0cHM6Ly9kcml2ZS5nb29nbGUuY29tL2ZpbGUvZC9DQUxFTkRBUjAwL3YK\n"
                 "--B\nContent-Type: multipart/mixed; boundary=C\n"
                 "Content-Disposition: attachment\n\n"
                 "--C\nContent-Type: text/plain\n\n"
                 "https://drive.google.com/file/d/INNER00000/v &#104;ttps://drive.google.com/"
                 "file/d/ENTITY0000/v\n"
                 "--C--\n"
                 "--B--\n"),
        ElementsAre("https://drive.google.com/file/d/PLAIN00000/v",
                    "https://drive.google.com/open?id=HTML000000&usp=sharing",
                    "https://drive.google.com/file/d/CALENDAR00/v",
                    "https://drive.google.com/file/d/INNER00000/v",
                    "https://drive.google.com/file/d/ENTITY0000/v"));
}

TEST(HitToJson, ThirteenMembersInFieldOrder) {
    SearchHit hit;
    hit.id = "local:ab";
    hit.mailbox = "m";
    hit.account = "a";
    hit.date = "2024-03-05 09:07";
    hit.sender_name = "Jos\u00e9";
    hit.sender_email = "j@x.org";
    hit.subject = "s";
    hit.applicant_name = "Unknown Applicant";
    hit.matched_keywords = {"k", "k"};
    hit.matched_in = {"body"};
    hit.drive_links = {"https://drive.google.com/d/x"};
    hit.looks_like_applicant = true;
    // An ordered_json keeps the members in insertion order, so the key list checks the order
    // hit_to_json writes them in.
    nlohmann::ordered_json j = hit_to_json(hit);
    std::vector<std::string> keys;
    for (const auto& [key, value] : j.items()) keys.push_back(key);
    EXPECT_THAT(keys, ElementsAre("id", "mailbox", "account", "date", "sender_name", "sender_email",
                                  "subject", "applicant_name", "matched_keywords", "matched_in",
                                  "attachments", "drive_links", "looks_like_applicant"));
    EXPECT_EQ(j.dump(),
              "{\"id\":\"local:ab\",\"mailbox\":\"m\",\"account\":\"a\",\"date\":\"2024-03-05 "
              "09:07\",\"sender_name\":\"Jos\u00e9\",\"sender_email\":\"j@x.org\",\"subject\":"
              "\"s\",\"applicant_name\":\"Unknown Applicant\",\"matched_keywords\":[\"k\",\"k\"],"
              "\"matched_in\":[\"body\"],\"attachments\":[],\"drive_links\":[\"https://"
              "drive.google.com/d/x\"],\"looks_like_applicant\":true}");
    // The moving form gives the same object.
    EXPECT_EQ(hit_to_json(SearchHit(hit)), j);
}

// Hits with odd fields: the packed hit read back gives the same JSON object and the same
// printed text as the hit itself.
TEST(PackedHit, ReadBackGivesTheSameJson) {
    SearchHit plain;
    SearchHit odd;
    odd.id = "imap:1:2";
    odd.mailbox = "C:\\Users\\J\u00fcrgen\\INBOX";
    odd.account = "";
    // The explicit length 21 keeps the bytes after the embedded NUL, which a plain literal would
    // cut off.
    odd.sender_name = std::string("Tab\tNul\0Esc\x1b\x7f\xc2\x85 \"q\" \\", 21);
    // These bytes are not valid UTF-8, which is why the dumps below use the replace handler:
    // nlohmann's default dump throws on invalid UTF-8.
    odd.sender_email = "\xff\xfe@broken";
    odd.subject = "\U0001F600 line\nbreak\r";
    odd.applicant_name = std::string(100000, 'a');
    odd.matched_keywords = {"", "caf\u00e9", ""};
    odd.matched_in = {"body", "cv", "subject"};
    odd.attachments = {"a,b.pdf", std::string(1, '\0')};
    odd.looks_like_applicant = true;
    SearchHit links_only;
    links_only.drive_links = {"https://drive.google.com/file/d/abcdefghijk", "x"};
    for (const SearchHit& hit : {plain, odd, links_only}) {
        PackedList list;
        // Two copies per list, so the reader must find where one record ends and the next begins.
        list.add([&](PackedWriter& out) { pack_hit(hit, out); });
        list.add([&](PackedWriter& out) { pack_hit(hit, out); });
        size_t read = 0;
        list.for_each([&](PackedReader& in) {
            ++read;
            const nlohmann::ordered_json again = hit_to_json(unpack_hit(in));
            // done() right after each unpack shows the record was consumed exactly. This holds
            // because each for_each call reads one record.
            EXPECT_TRUE(in.done());
            EXPECT_EQ(again, hit_to_json(hit));
            EXPECT_EQ(again.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                      hit_to_json(hit).dump(-1, ' ', false,
                                            nlohmann::ordered_json::error_handler_t::replace));
        });
        // Both records were visited, neither more nor fewer.
        EXPECT_EQ(read, 2u);
    }
}

// The parseable messages of the corpus, with their bytes.
std::vector<std::unique_ptr<Parsed>> corpus_messages() {
    // Reads every regular file under the corpus email directory in binary mode and keeps only
    // those that parse. Each one is held behind a unique_ptr, so the vector's growth never moves a
    // Parsed away from its bytes. Within one call, the order is that of the directory iteration.
    std::vector<std::unique_ptr<Parsed>> messages;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(TESSIVO_CORPUS_DIR "/email")) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        std::string raw = bytes.str();
        if (!mime::parse_message(raw, false)) continue;
        messages.push_back(std::make_unique<Parsed>(std::move(raw)));
        messages.back()->path = entry.path().string();
    }
    return messages;
}

// Every real message of the corpus goes through the matcher under several filters.
TEST(MatchMessage, EveryCorpusMessage) {
    // Filter 0 is the default, which must accept every message. Filter 1 adds odd keywords and CV
    // search. Filter 2 stacks match_all, has_cv and applicants_only. Filter 3 needs attachments
    // and excludes a sender.
    std::vector<Criteria> filters(4);
    filters[1].keywords = {"the", "From", "a b", ".net", "\u00e9t\u00e9"};
    filters[1].in_cv = true;
    filters[2].keywords = {"the", "mail"};
    filters[2].match_all = true;
    filters[2].has_cv = true;
    filters[2].applicants_only = true;
    filters[3].has_attachments = true;
    filters[3].exclude_senders = {"nobody@example.com"};
    std::vector<CompiledSearch> searches;
    searches.reserve(filters.size());
    for (const Criteria& c : filters) searches.push_back(compile_search(c));

    const auto messages = corpus_messages();
    size_t default_hits = 0;
    for (const auto& parsed : messages) {
        const mime::Message& message = parsed->message;
        for (const CompiledSearch& search : searches) {
            std::optional<SearchHit> hit =
                match_message(search, message, message.headers, std::nullopt, "m", "a");
            if (!hit) continue;
            // Comparing addresses identifies the default filter without keeping a separate index.
            if (&search == &searches[0]) ++default_hits;
            EXPECT_FALSE(hit->applicant_name.empty()) << parsed->path;
            EXPECT_TRUE(std::ranges::is_sorted(hit->matched_in)) << parsed->path;
            // dump must run for every hit, including hits built from malformed corpus text.
            EXPECT_NO_FATAL_FAILURE((void)hit_to_json(*hit).dump()) << parsed->path;
        }
    }
    const size_t parsed = messages.size();
    EXPECT_GT(parsed, 200u);
    EXPECT_EQ(default_hits, parsed);  // no filter refuses a message
}

// Filters with enough keywords for the one-pass set, common enough to hit the corpus, with
// duplicates, prefixes of each other, phrases and role words of the applicant test.
std::vector<Criteria> many_keyword_filters() {
    // Repeats ("the" twice), case variants, phrases, a leading-dot word and non-ASCII text all go
    // through the set path.
    const std::vector<std::string> words = {
        "the",  "The",           "mail",         "message",      "a b",     "from",
        "to",   "http",          "html",         "you",          "subject", "re",
        "the",  "test",          "data",         "engineer",     "manager", "python",
        ".net", "\u00e9t\u00e9", "content type", "content-type", "is",      "on"};
    std::vector<Criteria> filters(4);
    for (Criteria& c : filters) c.keywords = words;
    filters[1].match_all = true;
    // match_all with a repeated keyword: the list is replaced, not extended.
    filters[1].keywords = {"the", "to", "the", "a"};
    filters[2].in_cv = true;
    filters[2].cv_ocr = false;
    filters[2].applicants_only = true;
    filters[3].in_subject = false;
    filters[3].has_attachments = true;
    return filters;
}

// Each message's hit under `search` as JSON text ("" for no match), in corpus order.
std::vector<std::string> hits_of(const CompiledSearch& search,
                                 const std::vector<std::unique_ptr<Parsed>>& messages) {
    // The hit as JSON text makes the comparison cover every field, and "" stands for no match, so
    // missed and extra hits both show up position by position.
    std::vector<std::string> out;
    out.reserve(messages.size());
    for (const auto& p : messages) {
        std::optional<SearchHit> hit =
            match_message(search, p->message, p->message.headers, std::nullopt, "m", "a");
        out.push_back(hit ? hit_to_json(std::move(*hit)).dump() : std::string());
    }
    return out;
}

TEST(MatchMessage, ManyKeywordsGiveTheSameHitsWithOrWithoutTheSet) {
    const auto messages = corpus_messages();
    ASSERT_GT(messages.size(), 200u);
    for (const Criteria& c : many_keyword_filters()) {
        CompiledSearch with_set = compile_search(c);
        // The bound of 1 keeps any set from being built, so this compile uses the path without the
        // set.
        CompiledSearch without = compile_search(c, 1);  // no set fits in one byte
        // Both assertions make sure each side really took its path; otherwise the comparison would
        // check a path against itself.
        ASSERT_TRUE(with_set.keyword_set.set.has_value());
        ASSERT_FALSE(without.keyword_set.set.has_value());
        const std::vector<std::string> expected = hits_of(without, messages);
        EXPECT_EQ(hits_of(with_set, messages), expected);
        // At least one hit is required, so the equality is not met trivially by two lists of empty
        // strings.
        EXPECT_GT(std::ranges::count_if(expected, [](const std::string& h) { return !h.empty(); }),
                  0);
    }
}

// Run by the lead under ThreadSanitizer as well: the matcher shares one CompiledSearch, with
// its patterns still uncompiled when the threads start, between eight threads.
TEST(MatcherConcurrency, EightThreadsGiveTheSequentialHits) {
    const auto messages = corpus_messages();
    for (const Criteria& c : many_keyword_filters()) {
        // The expected hits come from a separate compile, so the shared search is first used by
        // the threads themselves.
        const std::vector<std::string> expected = hits_of(compile_search(c), messages);
        const CompiledSearch shared = compile_search(c);
        constexpr size_t kThreads = 8;
        std::vector<std::vector<std::string>> got(kThreads);
        std::vector<std::thread> threads;
        threads.reserve(kThreads);
        for (size_t t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                // Each thread starts elsewhere in the corpus, so first uses collide.
                std::vector<std::string>& out = got[t];
                out.resize(messages.size());
                for (size_t k = 0; k < messages.size(); ++k) {
                    // Each thread starts at offset t·n/8 and wraps: with 240 messages, thread 3
                    // starts at message 90. Results go to out[i], so every thread's list is in
                    // corpus order and compares directly to the expected list.
                    const size_t i = (k + t * messages.size() / kThreads) % messages.size();
                    const Parsed& p = *messages[i];
                    std::optional<SearchHit> hit =
                        match_message(shared, p.message, p.message.headers, std::nullopt, "m", "a");
                    out[i] = hit ? hit_to_json(std::move(*hit)).dump() : std::string();
                }
            });
        }
        // All threads are joined before comparing, so every write to got is complete and visible.
        for (std::thread& thread : threads) thread.join();
        for (size_t t = 0; t < kThreads; ++t) EXPECT_EQ(got[t], expected) << "thread " << t;
    }
}

TEST(MatcherConcurrency, KeywordRolesFromEightThreads) {
    std::vector<std::string> keywords;
    keywords.reserve(51);
    for (int i = 0; i < 50; ++i) keywords.push_back(fmt::format("role{}", i));
    keywords.push_back("data analyst");
    // Fifty single words plus one phrase, built once and then read from all eight threads.
    const KeywordRoles roles(keywords);
    const std::string text = "work experience 2019 - 2021, a data analyst and role7";
    std::vector<std::thread> threads;
    // A vector of int rather than bool, so each thread writes its own element, with no bits shared
    // inside one word.
    std::vector<int> found(8, 0);
    threads.reserve(found.size());
    for (size_t t = 0; t < found.size(); ++t) {
        threads.emplace_back([&, t] {
            // Thread t looks for role0, role6, … role42, each surrounded by other words.
            const std::string folded = fmt::format("x role{} y", t * 6);
            // The whole expression must hold: the thread's role word is found, the bare "role"
            // matches no keyword, and cv_signals finds exactly three signals in the fixed text.
            found[t] = roles.any_matches(pyre::CheckedText(folded)) &&
                       !roles.any_matches(pyre::CheckedText(std::string_view("role"))) &&
                       cv_signals(text, roles).size() == 3;
        });
    }
    for (std::thread& thread : threads) thread.join();
    // Each thread stored 1, so every check held from every thread.
    EXPECT_THAT(found, testing::Each(1));
}

}  // namespace
}  // namespace tessivo
