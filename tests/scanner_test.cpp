// The shared scan over its two sources: an IMAP folder played by a scripted server and mbox
// files. Both get the same date filter, matcher and limit; only the mbox road drops duplicates
// and reads separator dates; the IMAP road reports progress every 100th message and ends at
// the first message it cannot fetch.

#include "scanner.hpp"

#include "imap_folder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "support/mailbox.hpp"
#include "support/scripted_folder.hpp"
#include "support/scripted_stream.hpp"
#include "support/temp_dir.hpp"

namespace tessivo {
namespace {

using testing_support::Mail;
using testing_support::mbox_of;
using testing_support::open_folder;
using testing_support::ScriptedServer;
using testing_support::TempDir;

std::string imap_message(int n, std::string_view date = "Mon, 01 Jun 2026 10:00:00 +0000") {
    std::string headers = fmt::format(
        "From: A{0} <a{0}@example.net>\r\nSubject: analyst {0}\r\n"
        "Message-ID: <same@example.net>\r\n",
        n);
    if (!date.empty()) headers += fmt::format("Date: {}\r\n", date);
    return headers + "\r\nbody\r\n";
}

// How a scripted folder answers its fetches.
struct FolderScript {
    std::optional<uint64_t> cut_at = {};  // the reply of this UID's body stops mid-literal
    std::optional<uint64_t> refuse = {};  // this UID's body fetch is answered NO
    bool reverse_batches = false;         // each write's commands answered last first
    size_t literal_pad = 0;               // bytes of padding added to every body
};

// The tagged and untagged reply to one "Axxxx UID FETCH n (BODY.PEEK[...])" line.
std::string fetch_reply(std::string_view tag, uint64_t uid, bool header, const std::string& body,
                        const FolderScript& script, bool& cut) {
    if (!header && script.refuse == uid) return fmt::format("{} NO no such message\r\n", tag);
    std::string bytes = header ? body.substr(0, body.find("\r\n\r\n") + 4) : body;
    if (!header) bytes.append(script.literal_pad, 'x');
    const char* section = header ? "HEADER" : "";
    if (!header && script.cut_at == uid) {
        cut = true;
        return fmt::format("* 1 FETCH (BODY[] {{{}}}\r\n{}", bytes.size() + 10, bytes);
    }
    return fmt::format("* {0} FETCH (UID {0} BODY[{1}] {{{2}}}\r\n{3})\r\n{4} OK\r\n", uid, section,
                       bytes.size(), bytes, tag);
}

// A signed-in session on a folder with UIDs 1..count whose server answers each fetch as it is
// asked (UID n holds bodies[(n - 1) % size]).
std::shared_ptr<ScriptedServer> folder_server(int count, std::vector<std::string> bodies,
                                              FolderScript script = {}) {
    std::string replies = "* OK\r\n+\r\nA0001 OK\r\n* OK [UIDVALIDITY 0042]\r\nA0002 OK\r\n";
    replies += "* SEARCH";
    for (int uid = 1; uid <= count; ++uid) replies += fmt::format(" {}", uid);
    replies += "\r\nA0003 OK\r\n";
    auto server = std::make_shared<ScriptedServer>();
    server->replies = std::move(replies);
    auto cut = std::make_shared<bool>(false);
    auto batch = std::make_shared<std::vector<std::string>>();
    server->respond = [bodies = std::move(bodies), script, cut,
                       batch](std::string_view line) -> std::string {
        if (*cut || line.find(' ') == std::string_view::npos) return "";
        const std::string_view tag = line.substr(0, line.find(' '));
        const std::string_view rest = line.substr(tag.size() + 1);
        if (rest == "LOGOUT") return fmt::format("{} OK\r\n", tag);
        if (!rest.starts_with("UID FETCH ")) return "";
        const uint64_t uid = std::stoull(std::string(rest.substr(10)));
        const bool header = rest.ends_with("[HEADER])");
        std::string reply =
            fetch_reply(tag, uid, header, bodies[(uid - 1) % bodies.size()], script, *cut);
        if (!script.reverse_batches) return reply;
        // Held back until the batch's last line, then sent last first.
        batch->insert(batch->begin(), std::move(reply));
        return "";
    };
    server->after_write = [batch] {
        std::string all;
        for (const std::string& reply : *batch) all += reply;
        batch->clear();
        return all;
    };
    return server;
}

// A progress report copied out of the callback (its texts are views only during the call).
struct Reported {
    std::string kind;  // "mailbox", "folder" or "step"
    std::vector<uint64_t> numbers;
    std::vector<std::string> texts;
};

Reported copy(const ScanProgress& progress) {
    if (const auto* m = std::get_if<MailboxOpened>(&progress)) {
        return {"mailbox",
                {m->slots},
                {std::string(m->display), std::string(m->label), std::string(m->file_name)}};
    }
    if (const auto* f = std::get_if<FolderOpened>(&progress)) {
        return {"folder", {f->messages}, {std::string(f->mailbox)}};
    }
    const auto& p = std::get<FolderProgress>(progress);
    return {"step", {p.checked, p.total, p.matches}, {}};
}

struct Collected {
    std::vector<SearchHit> hits;
    std::vector<Reported> progress;
    Result<void> result;
};

Collected run_scan(MessageSource& source, const Criteria& criteria, uint64_t stop_after = 0,
                   size_t workers = 1) {
    Collected out;
    HitStep step = [&](SearchHit&& hit, const mime::Message&) {
        out.hits.push_back(std::move(hit));
        return stop_after > 0 && out.hits.size() >= stop_after ? Step::Stop : Step::GoOn;
    };
    ProgressStep progress = [&](const ScanProgress& p) { out.progress.push_back(copy(p)); };
    out.result = scan_messages(source, criteria, step, progress, workers);
    return out;
}

TEST(ImapFolderSource, NewestFirstKeysAndProgress) {
    auto server = folder_server(250, {imap_message(1)});
    ImapFolderSource source(open_folder(server), "jobs@example.org", "Jobs");
    Criteria criteria;
    criteria.keywords = {"analyst"};
    Collected run = run_scan(source, criteria);
    ASSERT_TRUE(run.result) << run.result.error().message;
    // No duplicate suppression on this road: one Message-ID, 250 hits.
    ASSERT_EQ(run.hits.size(), 250u);
    EXPECT_EQ(run.hits.front().id, "imap:0042:250");
    EXPECT_EQ(run.hits.back().id, "imap:0042:1");
    EXPECT_EQ(run.hits.front().mailbox, "jobs@example.org");
    EXPECT_EQ(run.hits.front().account, "Jobs");
    ASSERT_EQ(run.progress.size(), 3u);
    EXPECT_EQ(run.progress[0].kind, "folder");
    EXPECT_EQ(run.progress[0].numbers, std::vector<uint64_t>{250});
    EXPECT_EQ(run.progress[0].texts, std::vector<std::string>{"jobs@example.org"});
    // Reported before the 100th and 200th message are fetched: 99 and 199 hits so far.
    EXPECT_EQ(run.progress[1].kind, "step");
    EXPECT_EQ(run.progress[1].numbers, (std::vector<uint64_t>{100, 250, 99}));
    EXPECT_EQ(run.progress[2].numbers, (std::vector<uint64_t>{200, 250, 199}));
}

TEST(ImapFolderSource, DatesLimitAndStop) {
    const std::vector<std::string> bodies = {
        imap_message(1, "Mon, 01 Jun 2026 10:00:00 +0000"),
        imap_message(2, ""),  // no Date header: no fallback on this road
        imap_message(3, "Fri, 05 Jun 2026 10:00:00 +0000"),
        imap_message(4, "Wed, 03 Jun 2026 10:00:00 +0000"),
    };
    struct Case {
        const char* what;
        std::optional<std::chrono::year_month_day> since;
        uint64_t limit;
        uint64_t stop_after;
        std::vector<std::string> ids;
    };
    using std::chrono::June;
    using std::chrono::year;
    const Case cases[] = {
        {"everything, undated included",
         std::nullopt,
         0,
         0,
         {"imap:0042:4", "imap:0042:3", "imap:0042:2", "imap:0042:1"}},
        {"since the 2nd: undated and older skipped",
         year(2026) / June / 2,
         0,
         0,
         {"imap:0042:4", "imap:0042:3"}},
        {"limit 3", std::nullopt, 3, 0, {"imap:0042:4", "imap:0042:3", "imap:0042:2"}},
        {"the step stops", std::nullopt, 0, 1, {"imap:0042:4"}},
    };
    for (const Case& c : cases) {
        auto server = folder_server(4, bodies);
        {
            ImapFolderSource source(open_folder(server), "jobs@example.org", "Jobs");
            Criteria criteria;
            criteria.since = c.since;
            criteria.limit = c.limit;
            Collected run = run_scan(source, criteria, c.stop_after);
            ASSERT_TRUE(run.result) << c.what;
            std::vector<std::string> ids;
            ids.reserve(run.hits.size());
            for (const SearchHit& hit : run.hits) ids.push_back(hit.id);
            EXPECT_EQ(ids, c.ids) << c.what;
        }
        // The session ends with LOGOUT however the scan ended.
        EXPECT_NE(server->written.find("LOGOUT"), std::string::npos) << c.what;
        EXPECT_EQ(server->written.find("STORE"), std::string::npos);
    }
}

TEST(ImapFolderSource, FetchFailureEndsTheScan) {
    auto server = folder_server(3, {imap_message(1)}, {.cut_at = 2});
    ImapFolderSource source(open_folder(server), "jobs@example.org", "Jobs");
    Collected run = run_scan(source, Criteria{});
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().message, accounts::kImapConnectionFailed);
    ASSERT_EQ(run.hits.size(), 1u);
    EXPECT_EQ(run.hits[0].id, "imap:0042:3");
}

std::vector<std::string> ids_of(const std::vector<SearchHit>& hits) {
    std::vector<std::string> ids;
    ids.reserve(hits.size());
    for (const SearchHit& hit : hits) ids.push_back(hit.id);
    return ids;
}

std::vector<std::string> imap_ids(std::initializer_list<int> uids) {
    std::vector<std::string> ids;
    for (int uid : uids) ids.push_back(fmt::format("imap:0042:{}", uid));
    return ids;
}

// Many fetches in flight, on one worker and on four, give what fetching one message after the
// other gives: the same hits in the same order, and the same first failure after them. A
// server that sends more than the bytes in flight out of order is refused by that bound.
TEST(ImapFolderSource, FetchesInFlightKeepTheOrderAndTheFirstFailure) {
    struct Case {
        const char* what;
        FolderScript script;
        ImapFetchBounds bounds;
        std::vector<std::string> ids;
        std::optional<std::string> error;
    };
    const std::string failed(accounts::kImapConnectionFailed);
    const Case cases[] = {
        {"in order", {}, {}, imap_ids({10, 9, 8, 7, 6, 5, 4, 3, 2, 1}), std::nullopt},
        {"one UID refused in the middle of the window",
         {.refuse = 6},
         {},
         imap_ids({10, 9, 8, 7}),
         "Could not fetch message UID 6."},
        {"cut in the middle of the window",
         {.cut_at = 4},
         {},
         imap_ids({10, 9, 8, 7, 6, 5}),
         failed},
        {"answered out of order",
         {.reverse_batches = true, .literal_pad = 100'000},
         {},
         imap_ids({10, 9, 8, 7, 6, 5, 4, 3, 2, 1}),
         std::nullopt},
        {"out of order past the bytes in flight",
         {.reverse_batches = true, .literal_pad = 100'000},
         {.bytes = 250'000},
         {},
         "The IMAP server sent its replies too far out of order to hold them in memory; the scan "
         "was stopped."},
        {"each message larger than the bytes in flight is read alone",
         {.literal_pad = 300'000},
         {.messages = 4, .bytes = 100'000},
         imap_ids({10, 9, 8, 7, 6, 5, 4, 3, 2, 1}),
         std::nullopt},
        {"a window of one",
         {.refuse = 3},
         {.messages = 1},
         imap_ids({10, 9, 8, 7, 6, 5, 4}),
         "Could not fetch message UID 3."},
    };
    for (const Case& c : cases) {
        for (const size_t workers : {size_t{1}, size_t{4}}) {
            auto server = folder_server(10, {imap_message(1)}, c.script);
            {
                ImapFolderSource source(open_folder(server), "jobs@example.org", "Jobs", c.bounds);
                Collected run = run_scan(source, Criteria{}, 0, workers);
                EXPECT_EQ(ids_of(run.hits), c.ids) << c.what << ", workers " << workers;
                if (c.error) {
                    ASSERT_FALSE(run.result) << c.what;
                    EXPECT_EQ(run.result.error().message, *c.error) << c.what;
                } else {
                    EXPECT_TRUE(run.result) << c.what << ": " << run.result.error().message;
                }
            }
            // Bodies are only ever peeked at.
            EXPECT_EQ(server->written.find("BODY[]"), std::string::npos) << c.what;
        }
    }
}

// The commands in flight never pass the window, and the scan asks for nothing past --limit
// but what was in flight when the limit was reached.
TEST(ImapFolderSource, WindowAndLimitBoundTheCommandsSent) {
    for (const size_t workers : {size_t{1}, size_t{4}}) {
        auto server = folder_server(300, {imap_message(1)});
        ScriptedServer* raw = server.get();
        auto ends = std::make_shared<std::vector<size_t>>();
        auto most = std::make_shared<size_t>(0);
        auto answer = server->respond;
        server->respond = [raw, ends, most, answer](std::string_view line) {
            std::string reply = answer(line);
            if (line.find("UID FETCH") == std::string_view::npos) return reply;
            const auto unread = static_cast<size_t>(
                std::ranges::count_if(*ends, [raw](size_t end) { return end > raw->position; }));
            *most = std::max(*most, unread + 1);
            ends->push_back(raw->replies.size() + reply.size());
            return reply;
        };
        {
            ImapFolderSource source(open_folder(server), "jobs@example.org", "Jobs",
                                    {.messages = 16});
            Criteria criteria;
            criteria.limit = 20;
            Collected run = run_scan(source, criteria, 0, workers);
            ASSERT_TRUE(run.result);
            EXPECT_EQ(run.hits.size(), 20u);
        }
        EXPECT_LE(*most, 16u) << workers;
        EXPECT_LE(ends->size(), 20u + 16u) << workers;
        EXPECT_TRUE(server->written.ends_with("LOGOUT\r\n"));
    }
}

// With a date range the header blocks come first; only the messages whose header block passes
// (or does not settle the date) have their bodies fetched.
TEST(ImapFolderSource, HeaderBlocksBeforeBodiesWithADateRange) {
    const std::vector<std::string> bodies = {
        imap_message(1, "Mon, 01 Jun 2026 10:00:00 +0000"),
        imap_message(2, ""),
        imap_message(3, "Fri, 05 Jun 2026 10:00:00 +0000"),
        imap_message(4, "Wed, 03 Jun 2026 10:00:00 +0000"),
    };
    for (const size_t workers : {size_t{1}, size_t{4}}) {
        auto server = folder_server(8, bodies);
        {
            ImapFolderSource source(open_folder(server), "jobs@example.org", "Jobs");
            Criteria criteria;
            criteria.since = std::chrono::year(2026) / std::chrono::June / 2;
            Collected run = run_scan(source, criteria, 0, workers);
            ASSERT_TRUE(run.result);
            EXPECT_EQ(ids_of(run.hits), imap_ids({8, 7, 4, 3}));
        }
        const std::string& sent = server->written;
        size_t headers = 0;
        size_t whole = 0;
        for (size_t at = sent.find("BODY.PEEK[HEADER]"); at != std::string::npos;
             at = sent.find("BODY.PEEK[HEADER]", at + 1)) {
            ++headers;
        }
        for (size_t at = sent.find("BODY.PEEK[])"); at != std::string::npos;
             at = sent.find("BODY.PEEK[])", at + 1)) {
            ++whole;
        }
        EXPECT_EQ(headers, 8u);
        EXPECT_EQ(whole, 4u);
    }
}

TEST(MboxSource, DuplicatesSeparatorDatesAndLimitAcrossFiles) {
    TempDir dir;
    Mail first{.subject = "analyst one", .message_id = "<a@x>"};
    Mail same_id{.subject = "analyst two", .message_id = "<a@x>"};
    Mail undated{.subject = "analyst three", .date = ""};
    Mail deleted{.subject = "analyst deleted", .status = "0009"};
    const std::string one = dir.write("one/INBOX", mbox_of({first, same_id, undated, deleted}));
    const std::string two = dir.write("two/INBOX", mbox_of({first, undated}));
    const std::vector<MailboxPath> both = {{one, "one/INBOX"}, {two, "two/INBOX"}};
    struct Case {
        const char* what;
        uint64_t limit;
        std::vector<std::string> subjects;
        size_t mailboxes_opened;
    };
    const Case cases[] = {
        // The same message in the second file and the one sharing a Message-ID are dropped;
        // the undated message gets its separator line's date.
        {"no limit", 0, {"analyst one", "analyst three"}, 2},
        {"limit 1 never opens the second file", 1, {"analyst one"}, 1},
    };
    for (const Case& c : cases) {
        for (const size_t workers : {size_t{1}, size_t{3}}) {
            MboxSource source(both);
            Criteria criteria;
            criteria.keywords = {"analyst"};
            criteria.limit = c.limit;
            Collected run = run_scan(source, criteria, 0, workers);
            ASSERT_TRUE(run.result) << c.what;
            std::vector<std::string> subjects;
            subjects.reserve(run.hits.size());
            for (const SearchHit& hit : run.hits) subjects.push_back(hit.subject);
            EXPECT_EQ(subjects, c.subjects) << c.what;
            EXPECT_EQ(run.progress.size(), c.mailboxes_opened) << c.what;
            EXPECT_EQ(run.progress[0].kind, "mailbox");
            EXPECT_EQ(run.progress[0].numbers, std::vector<uint64_t>{4});  // deleted slot included
            EXPECT_EQ(run.progress[0].texts,
                      (std::vector<std::string>{"one/INBOX", "one", "INBOX"}));
        }
    }
    MboxSource source({{one, "one/INBOX"}});
    Criteria criteria;
    criteria.keywords = {"three"};
    Collected run = run_scan(source, criteria);
    ASSERT_EQ(run.hits.size(), 1u);
    EXPECT_EQ(run.hits[0].date, "2026-10-05 10:00");
    EXPECT_TRUE(run.hits[0].id.starts_with("local:"));
}

TEST(MboxSource, MissingFileAfterOthers) {
    TempDir dir;
    const std::string one = dir.write("INBOX", mbox_of({Mail{}}));
    for (const size_t workers : {size_t{1}, size_t{4}}) {
        MboxSource source({{one, "INBOX"}, {dir / "gone", "gone"}});
        Collected run = run_scan(source, Criteria{}, 0, workers);
        ASSERT_FALSE(run.result);
        EXPECT_EQ(run.result.error().message, "Mailbox not found: gone");
        EXPECT_EQ(run.hits.size(), 1u);
    }
}

// Thousands of slots of mixed sizes, so that the parts read at once finish out of order:
// hits, duplicates (by Message-ID and by content), deleted and undated slots, and slots so
// large that whole parts of the file hold no slot's start.
std::string busy_mailbox() {
    std::vector<Mail> mails;
    for (int i = 0; i < 2000; ++i) {
        Mail mail;
        mail.subject = fmt::format("{} {}", i % 3 == 0 ? "analyst" : "note", i);
        if (i % 11 == 0) mail.message_id = fmt::format("<m{}@x>", i % 7);
        if (i % 13 == 0) mail.status = "0009";
        if (i % 17 == 0) mail.date = "";
        if (i % 1000 == 7) mail.body = std::string(size_t{9} << 19, 'x') + " analyst\n";
        if (i % 29 == 0) mail.body = "same body, same message\n", mail.subject = "analyst same";
        mails.push_back(std::move(mail));
    }
    return mbox_of(mails);
}

// A large slot without a hit, then thousands of small slots that all match: the workers take
// stretches sized for the sparse part, which then hold far more hits than a stretch keeps
// waiting.
std::string dense_mailbox() {
    std::vector<Mail> mails;
    Mail bulk;
    bulk.subject = "note";
    bulk.body = std::string(size_t{6} << 20, 'x') + "\n";
    mails.push_back(bulk);
    for (int i = 0; i < 4000; ++i) {
        Mail mail;
        mail.subject = fmt::format("analyst {}", i);
        mail.body = "x\n";
        if (i % 7 == 0) mail.message_id = fmt::format("<d{}@x>", i % 50);
        mails.push_back(std::move(mail));
        if (i == 2000) mails.push_back(bulk);
    }
    return mbox_of(mails);
}

TEST(MboxSource, ManyWorkersGiveWhatOneGivesOnTheCallingThread) {
    TempDir dir;
    const std::string path = dir.write("INBOX", busy_mailbox());
    struct Case {
        uint64_t limit;
        uint64_t stop_after;
    };
    for (const Case c : {Case{0, 0}, Case{1, 0}, Case{37, 0}, Case{0, 5}}) {
        std::vector<std::vector<std::string>> runs;
        for (const size_t workers : {size_t{1}, size_t{2}, size_t{8}}) {
            MboxSource source({{path, "INBOX"}});
            Criteria criteria;
            criteria.keywords = {"analyst"};
            criteria.limit = c.limit;
            const std::thread::id caller = std::this_thread::get_id();
            bool elsewhere = false;
            std::vector<std::string> seen;
            HitStep step = [&](SearchHit&& hit, const mime::Message& message) {
                elsewhere = elsewhere || std::this_thread::get_id() != caller;
                seen.push_back(fmt::format("{} {} {} {}", hit.id, hit.subject, hit.date,
                                           message.headers.size()));
                return c.stop_after > 0 && seen.size() >= c.stop_after ? Step::Stop : Step::GoOn;
            };
            ASSERT_TRUE(scan_messages(source, criteria, step, {}, workers));
            EXPECT_FALSE(elsewhere) << workers;
            runs.push_back(std::move(seen));
        }
        const size_t expected = c.limit > 0 ? c.limit : c.stop_after > 0 ? c.stop_after : 0;
        if (expected > 0) {
            EXPECT_EQ(runs[0].size(), expected);
        } else {
            EXPECT_GT(runs[0].size(), 500u);
        }
        EXPECT_EQ(runs[1], runs[0]) << c.limit << " " << c.stop_after;
        EXPECT_EQ(runs[2], runs[0]) << c.limit << " " << c.stop_after;
    }
}

TEST(MboxSource, ManyWorkersGiveWhatOneGivesWhenEverySmallMessageMatches) {
    TempDir dir;
    const std::string path = dir.write("INBOX", dense_mailbox());
    struct Case {
        uint64_t limit;
        uint64_t stop_after;
        size_t hits;
    };
    // 4,000 matching messages, of which 522 repeat an earlier Message-ID.
    for (const Case c : {Case{0, 0, 3478}, Case{1000, 0, 1000}, Case{0, 2500, 2500}}) {
        std::vector<std::vector<std::string>> runs;
        for (const size_t workers : {size_t{1}, size_t{8}}) {
            MboxSource source({{path, "INBOX"}});
            Criteria criteria;
            criteria.keywords = {"analyst"};
            criteria.limit = c.limit;
            std::vector<std::string> seen;
            HitStep step = [&](SearchHit&& hit, const mime::Message&) {
                seen.push_back(fmt::format("{} {}", hit.id, hit.subject));
                return c.stop_after > 0 && seen.size() >= c.stop_after ? Step::Stop : Step::GoOn;
            };
            ASSERT_TRUE(scan_messages(source, criteria, step, {}, workers));
            runs.push_back(std::move(seen));
        }
        EXPECT_EQ(runs[0].size(), c.hits);
        EXPECT_EQ(runs[1], runs[0]) << c.limit << " " << c.stop_after;
    }
}

// The set of seen keys, through its growth: every key put in is found, no other key is.
TEST(KeyDigests, FindsWhatWasPutInAndNothingElse) {
    KeyDigests seen;
    for (int i = 0; i < 5000; ++i) seen.insert(KeyDigests::digest(fmt::format("local:{}", i)));
    seen.insert(KeyDigests::digest("local:1"));
    EXPECT_EQ(seen.size(), 5000u);
    size_t wrong = 0;
    for (int i = 0; i < 10000; ++i) {
        const bool found = seen.contains(KeyDigests::digest(fmt::format("local:{}", i)));
        wrong += found == (i < 5000) ? 0u : 1u;
        wrong += seen.contains(KeyDigests::digest(fmt::format("mid:{}", i))) ? 1u : 0u;
    }
    EXPECT_EQ(wrong, 0u);
    // The digest no slot can hold.
    EXPECT_FALSE(seen.contains(KeyDigests::Digest{}));
    seen.insert(KeyDigests::Digest{});
    EXPECT_TRUE(seen.contains(KeyDigests::Digest{}));
    EXPECT_EQ(seen.size(), 5001u);
}

}  // namespace
}  // namespace tessivo
