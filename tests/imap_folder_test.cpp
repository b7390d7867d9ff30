// The IMAP folder as a scan source against servers that answer badly: records for UIDs nobody
// asked for, second copies, UIDs after the literal in another order, UIDs listed twice (one
// message each), replies past the bytes in flight (a record of many pieces included), and a limit
// reached while large messages are still on their way.

#include "imap_folder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/scripted_folder.hpp"
#include "support/scripted_stream.hpp"

namespace tessivo {
namespace {

using testing_support::open_folder;
using testing_support::ScriptedServer;

// UID n's message: its subject names n, so that a body on the wrong UID shows.
std::string message_of(uint64_t uid, std::size_t pad) {
    return fmt::format(
        "From: A <a@example.net>\r\nSubject: analyst {}\r\n"
        "Date: Mon, 01 Jun 2026 10:00:00 +0000\r\n\r\nbody\r\n{}",
        uid, std::string(pad, 'x'));
}

std::string fetch_record(uint64_t uid, bool header, const std::string& bytes, bool uid_last) {
    const char* section = header ? "HEADER" : "";
    if (uid_last) {
        return fmt::format("* {0} FETCH (BODY[{1}] {{{2}}}\r\n{3} UID {0})\r\n", uid, section,
                           bytes.size(), bytes);
    }
    return fmt::format("* {0} FETCH (UID {0} BODY[{1}] {{{2}}}\r\n{3})\r\n", uid, section,
                       bytes.size(), bytes);
}

constexpr std::size_t kLargeBytes = std::size_t{4} << 20;

// How the scripted server strays from a plain answer.
struct Misbehaviour {
    std::optional<uint64_t> stray_before = {};  // a record for UID 9999 before this UID's
    std::optional<uint64_t> twice = {};         // this UID's record is sent twice
    // A record of empty literals, each followed by a line of 1 MB, before this UID's record.
    std::optional<uint64_t> pieces_before = {};
    bool reverse_batches = false;  // each write's commands answered last first
    bool uid_last = false;         // the UID item follows the literal
    std::size_t pad = 0;           // bytes added to every body
    // Each command's tagged reply comes after the next command's record (as Dovecot, answering
    // the fetches side by side, may send it); the last of a write's, after them all.
    bool tag_after_next = false;
    std::optional<uint64_t> large = {};  // this UID's body is 4 MiB larger
    bool listed_twice = false;           // the SEARCH reply names every UID again, newest first
};

std::shared_ptr<ScriptedServer> folder_server(int count, Misbehaviour how) {
    std::string replies = "* OK\r\n+\r\nA0001 OK\r\n* OK [UIDVALIDITY 0042]\r\nA0002 OK\r\n";
    replies += "* SEARCH";
    for (int uid = 1; uid <= count; ++uid) replies += fmt::format(" {}", uid);
    if (how.listed_twice) {
        replies += "\r\n* SEARCH";
        for (int uid = count; uid >= 1; --uid) replies += fmt::format(" {}", uid);
    }
    replies += "\r\nA0003 OK\r\n";
    auto server = std::make_shared<ScriptedServer>();
    server->replies = std::move(replies);
    auto batch = std::make_shared<std::vector<std::string>>();
    auto late_tag = std::make_shared<std::string>();
    server->respond = [how, batch, late_tag](std::string_view line) -> std::string {
        if (line.find(' ') == std::string_view::npos) return "";  // the sign-in's response
        const std::string_view tag = line.substr(0, line.find(' '));
        const std::string_view rest = line.substr(tag.size() + 1);
        if (rest == "LOGOUT") return fmt::format("{} OK\r\n", tag);
        if (!rest.starts_with("UID FETCH ")) return "";
        const uint64_t uid = std::stoull(std::string(rest.substr(10)));
        const bool header = rest.ends_with("[HEADER])");
        std::string bytes = message_of(uid, how.pad + (how.large == uid ? kLargeBytes : 0));
        if (header) bytes = bytes.substr(0, bytes.find("\r\n\r\n") + 4);
        std::string reply;
        if (how.stray_before == uid) {
            reply += fetch_record(9999, header, message_of(9999, 0), how.uid_last);
        }
        if (how.pieces_before == uid) {
            reply += fmt::format("* {} FETCH (X {{0}}\r\n", uid);
            for (int i = 0; i < 8; ++i) reply += std::string(1'000'000, 'x') + " {0}\r\n";
            reply += ")\r\n";
        }
        reply += fetch_record(uid, header, bytes, how.uid_last);
        if (how.twice == uid) reply += fetch_record(uid, header, message_of(7777, 0), false);
        if (how.tag_after_next) {
            reply += std::exchange(*late_tag, fmt::format("{} OK\r\n", tag));
            return reply;
        }
        reply += fmt::format("{} OK\r\n", tag);
        if (!how.reverse_batches) return reply;
        batch->insert(batch->begin(), std::move(reply));
        return "";
    };
    server->after_write = [batch, late_tag] {
        std::string all = std::exchange(*late_tag, {});
        for (const std::string& reply : *batch) all += reply;
        batch->clear();
        return all;
    };
    return server;
}

struct Scanned {
    std::vector<SearchHit> hits;
    Result<void> result;
};

Scanned scan(const std::shared_ptr<ScriptedServer>& server, const Criteria& criteria,
             size_t workers, ImapFetchBounds bounds = {}) {
    Scanned out;
    ImapFolderSource source(open_folder(server), "jobs@example.org", "Jobs", bounds);
    HitStep step = [&](SearchHit&& hit, const mime::Message&) {
        out.hits.push_back(std::move(hit));
        return Step::GoOn;
    };
    out.result = scan_messages(source, criteria, step, {}, workers);
    return out;
}

// Every message comes out under its own UID with its own subject, whatever else the server
// sends, with and without the header blocks that a date range fetches first.
TEST(ImapFolderRecords, EachHitCarriesItsOwnMessage) {
    struct Case {
        const char* what;
        Misbehaviour how;
    };
    const Case cases[] = {
        {"in order", {}},
        {"a record for a UID nobody asked for", {.stray_before = 300}},
        {"a stray record with the UID after the literal", {.stray_before = 250, .uid_last = true}},
        {"one record sent twice", {.twice = 290}},
        {"the UID after the literal, answered out of order",
         {.reverse_batches = true, .uid_last = true}},
        {"every UID listed twice", {.listed_twice = true}},
    };
    for (const Case& c : cases) {
        for (const bool dated : {false, true}) {
            for (const size_t workers : {size_t{1}, size_t{4}}) {
                const std::string what =
                    fmt::format("{}{}, workers {}", c.what, dated ? ", --since" : "", workers);
                Criteria criteria;
                criteria.keywords = {"analyst"};
                if (dated) criteria.since = std::chrono::year(2026) / std::chrono::May / 1;
                auto server = folder_server(300, c.how);
                Scanned run = scan(server, criteria, workers);
                ASSERT_TRUE(run.result) << what << ": " << run.result.error().message;
                ASSERT_EQ(run.hits.size(), 300u) << what;
                for (size_t i = 0; i < run.hits.size(); ++i) {
                    const uint64_t uid = 300 - i;
                    EXPECT_EQ(run.hits[i].id, fmt::format("imap:0042:{}", uid)) << what;
                    EXPECT_EQ(run.hits[i].subject, fmt::format("analyst {}", uid)) << what;
                }
            }
        }
    }
}

// A scan that ends while large messages are in flight (the limit reached, a message refused)
// reads none of their replies: LOGOUT is written and the connection closed as it is.
TEST(ImapFolderRecords, EndingWithLargeMessagesInFlightReadsNoMore) {
    constexpr std::size_t kPad = 256 << 10;
    struct Case {
        const char* what;
        uint64_t limit;
        size_t hits;
    };
    const Case cases[] = {
        {"limit 1", 1, 1},
        {"limit 3", 3, 3},
    };
    // On one worker nothing is read ahead of the matching, so the bytes read are exact.
    for (const Case& c : cases) {
        auto server = folder_server(200, {.pad = kPad});
        Criteria criteria;
        criteria.limit = c.limit;
        Scanned run = scan(server, criteria, 1);
        ASSERT_TRUE(run.result) << c.what;
        EXPECT_EQ(run.hits.size(), c.hits) << c.what;
        // 128 messages were asked for at once; only those handed on were read.
        EXPECT_NE(server->written.find("UID FETCH 73 "), std::string::npos) << c.what;
        EXPECT_LT(server->position, (c.hits + 1) * kPad) << c.what;
        EXPECT_TRUE(server->written.ends_with(" LOGOUT\r\n")) << c.what;
    }
}

// Replies out of order past the bytes in flight end the scan with a sentence that says so, not
// with the network failure, and read no more than those bytes: whole messages or a record that
// grows by many small pieces alike.
TEST(ImapFolderRecords, OutOfOrderPastTheBytesInFlight) {
    struct Case {
        const char* what;
        int count;
        Misbehaviour how;
        uint64_t bytes;
    };
    const Case cases[] = {
        {"messages answered last first", 10, {.reverse_batches = true, .pad = 100'000}, 250'000},
        {"empty literals, each followed by a line of 1 MB",
         2,
         {.pieces_before = 2, .reverse_batches = true, .pad = 300'000},
         uint64_t{1} << 20},
    };
    for (const Case& c : cases) {
        auto server = folder_server(c.count, c.how);
        Scanned run = scan(server, Criteria{}, 1, {.bytes = c.bytes});
        ASSERT_FALSE(run.result) << c.what;
        EXPECT_EQ(run.result.error().message,
                  "The IMAP server sent its replies too far out of order to hold them in memory; "
                  "the scan was stopped.")
            << c.what;
        EXPECT_TRUE(run.hits.empty()) << c.what;
        // What the client took from the server: the bytes in flight and one buffer of the
        // reader besides the replies before the fetches.
        EXPECT_LE(server->position, c.bytes + accounts::kImapBufferBytes + 1024) << c.what;
    }
}

// A message larger than the bytes in flight is read whatever order its record and the tagged
// replies take: records that came whole and wait only for their tagged replies, which the
// server sends after the large one, do not stop it, on one worker or eight.
TEST(ImapFolderRecords, LargeMessageAfterRecordsAwaitingTheirTaggedReplies) {
    struct Case {
        const char* what;
        uint64_t large;
    };
    const Case cases[] = {
        {"the newest message large", 6},
        {"the second newest large, after the newest's record", 5},
        {"an older one large", 2},
    };
    for (const Case& c : cases) {
        for (const size_t workers : {size_t{1}, size_t{8}}) {
            const std::string what = fmt::format("{}, workers {}", c.what, workers);
            auto server = folder_server(6, {.tag_after_next = true, .large = c.large});
            Criteria criteria;
            criteria.keywords = {"analyst"};
            Scanned run = scan(server, criteria, workers, {.bytes = uint64_t{1} << 20});
            ASSERT_TRUE(run.result) << what << ": " << run.result.error().message;
            ASSERT_EQ(run.hits.size(), 6u) << what;
            for (size_t i = 0; i < run.hits.size(); ++i) {
                EXPECT_EQ(run.hits[i].subject, fmt::format("analyst {}", 6 - i)) << what;
            }
        }
    }
}

}  // namespace
}  // namespace tessivo
