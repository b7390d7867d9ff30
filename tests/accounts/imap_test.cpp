// The IMAP client against scripted servers: records and literals, tags, sign-in, the folder
// list, the UID list and the fetch, and the odd or hostile replies a server can send.

#include "accounts/imap.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <map>
#include <numeric>

#include "../support/fake_environment.hpp"
#include "../support/scripted_stream.hpp"
#include "mime/message.hpp"
#include "platform/listener.hpp"

// The sanitizers' allocator interface (g++ ships no header for it). Weak: a build without a
// sanitizer links, and the tests that measure the heap skip.
extern "C" {
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
int __sanitizer_install_malloc_and_free_hooks(void (*on_malloc)(const volatile void*, size_t),
                                              void (*on_free)(const volatile void*))
    __attribute__((weak));
size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
}

namespace tessivo::accounts {
namespace {

using testing_support::ScriptedServer;
using testing_support::ScriptedStream;

const std::string kFailed(kImapConnectionFailed);

std::shared_ptr<ScriptedServer> server_with(std::string replies, std::size_t chunk = 4096) {
    auto server = std::make_shared<ScriptedServer>();
    server->replies = std::move(replies);
    server->chunk = chunk;
    return server;
}

ImapConnection connection_to(const std::shared_ptr<ScriptedServer>& server) {
    return ImapConnection(std::make_unique<ScriptedStream>(server));
}

// A link whose every connection plays `server`; the environment allows plain IMAP only when
// told to.
ImapLink scripted_link(const std::shared_ptr<ScriptedServer>& server,
                       std::map<std::string, std::string, std::less<>> variables = {}) {
    ImapLink link;
    link.env = testing_support::fake_environment(std::move(variables));
    link.connect =
        [server](std::string_view, uint16_t,
                 const platform::StreamSettings&) -> Result<std::unique_ptr<platform::ByteStream>> {
        ++server->connects;
        return std::make_unique<ScriptedStream>(server);
    };
    return link;
}

MailAccount oauth_account() {
    MailAccount account;
    account.account_id = "abc";
    account.label = "Jobs";
    account.server = "imap.example.org";
    account.username = "jobs@example.org";
    account.auth_type = "oauth_ms";
    return account;
}

// The server's side of a sign-in with XOAUTH2 (tag A0001).
const std::string kSignedIn = "* OK ready\r\n+ \r\nA0001 OK signed in\r\n";

// --- Records, tags and replies ---

TEST(ImapRecord, LinesAndLiteralsAcrossChunks) {
    struct Case {
        std::string bytes;
        std::string record;
    };
    const Case cases[] = {
        {"* 1 FETCH (BODY[] {5}\r\nhello)\r\n", "* 1 FETCH (BODY[] {5}\r\nhello)"},
        {"* 1 FETCH (BODY[] {5+}\r\nhello)\r\n", "* 1 FETCH (BODY[] {5+}\r\nhello)"},
        {"* 1 X {+3}\r\nabc\r\n", "* 1 X {+3}\r\nabc"},
        // Two literals in one record; a literal may hold line ends of its own.
        {"* A {2}\r\n\r\n B {3}\r\na\nb)\r\n", "* A {2}\r\n\r\n B {3}\r\na\nb)"},
        {"* OK lf only\n", "* OK lf only"},
        {"* OK {abc}\r\n", "* OK {abc}"},
        {"* OK {}\r\n", "* OK {}"},
        {"* OK { 5}\r\n", "* OK { 5}"},
        {"* OK {5} x\r\n", "* OK {5} x"},
        {"* OK {-5}\r\n", "* OK {-5}"},
        {"* OK {+}\r\n", "* OK {+}"},
        {"* OK {\xff}\r\n", "* OK {\xff}"},
        {"* OK last line without end", "* OK last line without end"},
    };
    for (const Case& c : cases) {
        for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
            auto server = server_with(c.bytes, chunk);
            ImapConnection connection = connection_to(server);
            auto record = connection.read_response_record();
            ASSERT_TRUE(record) << c.bytes;
            EXPECT_EQ(*record, c.record) << c.bytes << " chunk " << chunk;
        }
    }
}

TEST(ImapRecord, HostileAndCutReplies) {
    struct Case {
        const char* what;
        std::string bytes;
        bool stall;
    };
    const Case cases[] = {
        {"nothing at all", "", false},
        {"closed in a literal", "* 1 FETCH (BODY[] {10}\r\nhello", false},
        {"closed right after the announcement", "* 1 FETCH (BODY[] {10}\r\n", false},
        {"closed after the literal, before its line", "* 1 X {2}\r\nab", false},
        {"stalled in a line", "* OK no end", true},
        {"stalled in a literal", "* X {100}\r\nabc", true},
        // Announcements are never allocated up front: these fail at once.
        {"a literal over the cap", "* X {268435457}\r\n", false},
        {"a literal of 2^64 - 1", "* X {18446744073709551615}\r\n", false},
        {"a literal of a terabyte", "* X {1099511627776}\r\nabc", false},
        // Digits past 64 bits announce a literal too large to read, not a plain line: refused
        // at once, not read on while the server waits for nothing more.
        {"a literal of 2^64", "* X {18446744073709551616}\r\n", true},
        {"a literal of twenty nines", "* 1 FETCH (BODY[] {99999999999999999999}\r\nabc", true},
        {"a literal of forty digits", "* X {+0000000000000000000099999999999999999999+}\r\n", true},
    };
    for (const Case& c : cases) {
        auto server = server_with(c.bytes);
        server->stall_at_end = c.stall;
        ImapConnection connection = connection_to(server);
        auto record = connection.read_response_record();
        ASSERT_FALSE(record) << c.what;
        EXPECT_EQ(record.error().message, kFailed) << c.what;
        EXPECT_EQ(record.error().kind, ImapErrorKind::General);
        EXPECT_TRUE(connection.broken()) << c.what;
    }
}

// Literals larger than the reader's buffer are read straight into their record.
TEST(ImapRecord, LargeLiteralArrivesWhole) {
    std::string body;
    for (int i = 0; body.size() < (std::size_t{3} << 20); ++i)
        body += fmt::format("line {}\r\n", i);
    const std::string head = fmt::format("* 1 FETCH (BODY[] {{{}}}\r\n", body.size());
    for (std::size_t chunk : {std::size_t{4096}, std::size_t{10000}, std::size_t{1} << 22}) {
        auto server = server_with(head + body + ")\r\n", chunk);
        auto record = connection_to(server).read_response_record();
        ASSERT_TRUE(record) << chunk;
        EXPECT_TRUE(*record == head + body + ")") << chunk;
    }
}

// An announced literal is allocated once, at its size: growing by doubling would hold up to
// twice a message and copy it on the way.
TEST(ImapRecord, LiteralIsReservedOnce) {
    const std::size_t size = (std::size_t{3} << 20) + 1;
    const std::string head = fmt::format("* 1 FETCH (BODY[] {{{}}}\r\n", size);
    const std::string tail = " FLAGS (\\Seen))";
    for (std::size_t chunk : {std::size_t{4096}, std::size_t{1} << 22}) {
        auto server =
            server_with(fmt::format("{}{}{}\r\n", head, std::string(size, 'x'), tail), chunk);
        auto record = connection_to(server).read_response_record();
        ASSERT_TRUE(record) << chunk;
        EXPECT_EQ(record->size(), head.size() + size + tail.size());
        EXPECT_LE(record->capacity() - record->size(), 512u) << chunk;
    }
}

// A record grows only into the room it is given: when its next piece would not fit, nothing
// more is taken from the server and the record read so far waits, holding no more than the room
// (a short first line is read whatever the room); once there is room it is read on to the bytes
// it would have been. Without a room, a record never takes more memory than its limit allows.
TEST(ImapRecord, RecordGrowsOnlyIntoItsRoom) {
    constexpr uint64_t kMiB = uint64_t{1} << 20;
    const std::string megabyte(1'000'000, 'x');
    std::string pieces = "* 1 FETCH (X {0}\r\n";
    for (int i = 0; i < 8; ++i) pieces += megabyte + " {0}\r\n";
    pieces += ")\r\n";
    const std::string large(2'000'000, 'm');
    const auto message = [](const std::string& body) {
        return fmt::format("* 1 FETCH (BODY[] {{{}}}\r\n{})\r\n", body.size(), body);
    };
    struct Case {
        const char* what;
        std::string bytes;
        uint64_t room;
        bool waits;
    };
    const Case cases[] = {
        {"empty literals, each followed by a line of 1 MB", pieces, kMiB, true},
        {"a literal larger than the room", message(large), kMiB, true},
        {"a line past the room after a literal",
         "* 1 FETCH (BODY[] {5}\r\nhello " + large + ")\r\n", kMiB, true},
        {"a first line past the room", "* OK " + large + "\r\n", kMiB, true},
        {"a literal with no room", "* 1 FETCH (BODY[] {5}\r\nhello)\r\n", 0, true},
        {"a short line with no room", "A0002 OK done\r\n", 0, false},
        {"a message within the room", message(megabyte), kMiB, false},
    };
    for (const Case& c : cases) {
        const std::string whole = c.bytes.substr(0, c.bytes.size() - 2);
        const uint64_t held_at_most = std::max<uint64_t>(c.room, kImapBufferBytes);
        for (std::size_t chunk : {std::size_t{4096}, std::size_t{1} << 22}) {
            const std::string what = fmt::format("{}, chunk {}", c.what, chunk);
            auto server = server_with(c.bytes + "A0001 OK\r\n", chunk);
            ImapConnection connection = connection_to(server);
            const RecordRoom room = [&c] { return c.room; };
            auto first = connection.read_response_record(kMaxImapReplyBytes, room);
            ASSERT_TRUE(first) << what;
            ASSERT_EQ(!*first, c.waits) << what;
            std::string record;
            if (c.waits) {
                EXPECT_LE(connection.waiting_bytes(), held_at_most) << what;
                // Taken from the server: what the record holds and at most one buffer more.
                const std::size_t taken = server->position;
                EXPECT_LE(taken, held_at_most + kImapBufferBytes) << what;
                auto again = connection.read_response_record(kMaxImapReplyBytes, room);
                ASSERT_TRUE(again && !*again) << what;
                EXPECT_EQ(server->position, taken) << what;
                auto rest = connection.read_response_record();
                ASSERT_TRUE(rest) << what;
                record = std::move(*rest);
            } else {
                record = std::move(**first);
                EXPECT_LE(record.capacity(), held_at_most) << what;
            }
            EXPECT_TRUE(record == whole) << what;
            EXPECT_EQ(connection.waiting_bytes(), 0u) << what;
            auto tagged = connection.read_response_record();
            ASSERT_TRUE(tagged) << what;
            EXPECT_EQ(*tagged, "A0001 OK") << what;

            auto exact =
                connection_to(server_with(c.bytes, chunk)).read_response_record(whole.size());
            ASSERT_TRUE(exact) << what;
            EXPECT_TRUE(*exact == whole) << what;
            // Its limit and a line end, not twice what it holds.
            EXPECT_LE(exact->capacity(), whole.size() + 2) << what;
        }
    }
}

// The most heap in use at any allocation while `run` runs, above what was in use before it
// started; none without a sanitizer to count it. Every thread's allocations count.
struct HeapWatch {
    std::atomic<bool> armed = false;
    std::atomic<std::size_t> peak = 0;
};
HeapWatch& heap_watch() {
    static HeapWatch watch;
    return watch;
}
void note_allocation(const volatile void* /*block*/, size_t /*size*/) {
    HeapWatch& watch = heap_watch();
    if (!watch.armed.load(std::memory_order_relaxed)) return;
    const std::size_t now = __sanitizer_get_current_allocated_bytes();
    std::size_t seen = watch.peak.load();
    while (now > seen && !watch.peak.compare_exchange_weak(seen, now)) {
    }
}
void note_free(const volatile void* /*block*/) {}
template <class Run>
std::optional<std::size_t> peak_heap_during(const Run& run) {
    if (__sanitizer_install_malloc_and_free_hooks == nullptr ||
        __sanitizer_get_current_allocated_bytes == nullptr) {
        return std::nullopt;
    }
    static const bool installed =
        __sanitizer_install_malloc_and_free_hooks(note_allocation, note_free) != 0;
    if (!installed) return std::nullopt;
    HeapWatch& watch = heap_watch();
    const std::size_t before = __sanitizer_get_current_allocated_bytes();
    watch.peak = before;
    watch.armed = true;
    run();
    watch.armed = false;
    return watch.peak.load() - before;
}

// The room bounds the heap, not only what the record holds after it grows: a record that must
// grow past a large literal (a long line after it, another literal) is never copied into a new
// block while the old one lives unless both fit the room.
TEST(ImapRecord, GrowingRecordStaysWithinItsRoomOnTheHeap) {
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    const auto literal_then = [](std::size_t literal, const std::string& after) {
        return fmt::format("* 1 FETCH (BODY[] {{{}}}\r\n{}{})\r\n", literal,
                           std::string(literal, 'x'), after);
    };
    std::string lines = "* 1 FETCH (X {0}\r\n";
    for (int i = 0; i < 12; ++i) lines += std::string(kMiB, 'y') + " {0}\r\n";
    lines += ")\r\n";
    struct Case {
        const char* what;
        std::string bytes;
        std::size_t room;
        bool waits;
    };
    const Case cases[] = {
        {"a line of 1 KB after a literal of 8 MiB, room 10 MiB",
         literal_then(8 * kMiB, std::string(1000, 'z')), 10 * kMiB, true},
        {"the same, room 20 MiB", literal_then(8 * kMiB, std::string(1000, 'z')), 20 * kMiB, false},
        {"a second literal after one of 8 MiB, room 12 MiB",
         literal_then(8 * kMiB, " BODY[HEADER] {10}\r\n0123456789"), 12 * kMiB, true},
        {"lines of 1 MiB, room 10 MiB", lines, 10 * kMiB, true},
        {"lines of 1 MiB, room 40 MiB", lines, 40 * kMiB, false},
    };
    for (const Case& c : cases) {
        auto server = server_with(c.bytes + "A0001 OK\r\n", 1 << 20);
        ImapConnection connection = connection_to(server);
        const RecordRoom room = [&c] { return c.room; };
        ImapResult<std::optional<std::string>> record = std::nullopt;
        const std::optional<std::size_t> peak = peak_heap_during(
            [&] { record = connection.read_response_record(kMaxImapReplyBytes, room); });
        if (!peak) GTEST_SKIP() << "needs a sanitizer's allocator to count the heap";
        ASSERT_TRUE(record) << c.what;
        EXPECT_EQ(!*record, c.waits) << c.what;
        EXPECT_LE(*peak, c.room + kImapBufferBytes) << c.what;
        if (!c.waits) {
            EXPECT_TRUE(**record == c.bytes.substr(0, c.bytes.size() - 2)) << c.what;
        }
    }
}

TEST(ImapRecord, LineCap) {
    // A line of exactly the cap is read; one byte more is a connection failure.
    std::string line(kMaxImapLineBytes - 2, 'a');
    {
        auto server = server_with(line + "\r\n", 1 << 20);
        auto record = connection_to(server).read_response_record();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->size(), line.size());
    }
    auto server = server_with(line + "a\r\n", 1 << 20);
    auto record = connection_to(server).read_response_record();
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().message, kFailed);
}

TEST(ImapRecord, RecordCapCountsLiterals) {
    auto server = server_with("* X {10}\r\n0123456789\r\n* Y {10}\r\n0123456789\r\n");
    ImapConnection connection = connection_to(server);
    EXPECT_TRUE(connection.read_response_record(20));
    EXPECT_FALSE(connection.read_response_record(19));
}

TEST(ImapCommand, TagsStatusAndRecords) {
    auto server = server_with(
        "* 3 EXISTS\r\n+ go on\r\na0001 OK wrong case\r\nA0001 ok Done\r\n"
        "A0002 NO [ALERT] no\r\n"
        "* 1 FETCH (BODY[] {23}\r\nA0003 OK fake, inside\r\n)\r\nA0003 BAD\r\n");
    ImapConnection connection = connection_to(server);
    auto first = connection.command("NOOP");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, "OK");
    EXPECT_EQ(first->records,
              (std::vector<std::string>{"* 3 EXISTS", "+ go on", "a0001 OK wrong case"}));
    auto second = connection.command("CHECK");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, "NO");
    EXPECT_TRUE(second->records.empty());
    // A literal that holds a line looking like the tagged reply stays inside its record.
    auto third = connection.command("FETCH");
    ASSERT_TRUE(third);
    EXPECT_EQ(third->status, "BAD");
    ASSERT_EQ(third->records.size(), 1u);
    EXPECT_EQ(server->written, "A0001 NOOP\r\nA0002 CHECK\r\nA0003 FETCH\r\n");
}

TEST(ImapCommand, TagsGrowPastFourDigits) {
    std::string replies;
    for (int i = 1; i <= 10000; ++i) replies += fmt::format("A{:04} OK\r\n", i);
    auto server = server_with(replies);
    ImapConnection connection = connection_to(server);
    for (int i = 1; i <= 10000; ++i) ASSERT_TRUE(connection.command("NOOP"));
    EXPECT_TRUE(server->written.ends_with("A9999 NOOP\r\nA10000 NOOP\r\n"));
}

TEST(ImapCommand, BrokenConnectionSendsNothingMore) {
    auto server = server_with("* 1 FETCH (BODY[] {99}\r\ncut");
    ImapConnection connection = connection_to(server);
    ASSERT_FALSE(connection.command("UID FETCH 1 (BODY.PEEK[])"));
    const std::string sent = server->written;
    auto again = connection.command("NOOP");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, kFailed);
    EXPECT_EQ(server->written, sent);
}

// A server that floods untagged lines during the sign-in cannot keep the client reading.
class EndlessStream final : public platform::ByteStream {
  public:
    Result<std::size_t> read_some(std::span<char> buffer) override {
        std::fill(buffer.begin(), buffer.end(), 'x');
        buffer.back() = '\n';
        sent_ += buffer.size();
        return buffer.size();
    }
    Result<void> write_all(std::string_view) override { return {}; }
    std::size_t sent_ = 0;
};

TEST(ImapCommand, SignInFloodIsCapped) {
    auto stream = std::make_unique<EndlessStream>();
    EndlessStream* flood = stream.get();
    ImapConnection connection(std::move(stream));
    auto accepted = connection.authenticate_xoauth2(
        "user=a\x01"
        "auth=Bearer t\x01\x01");
    ASSERT_FALSE(accepted);
    EXPECT_EQ(accepted.error().message, kFailed);
    EXPECT_LE(flood->sent_, kMaxImapReplyBytes + kImapBufferBytes);
}

// Records of empty literals cost a dozen bytes on the wire but a reserved record each in
// memory: the reply's budget counts what they hold, and the count of its untagged records is
// bounded too, so such a flood ends long before it could hold gigabytes.
class EmptyLiteralFlood final : public platform::ByteStream {
  public:
    Result<std::size_t> read_some(std::span<char> buffer) override {
        static constexpr std::string_view kRecord = "* X {0}\r\n\r\n";
        std::size_t n = 0;
        while (buffer.size() - n >= kRecord.size()) {
            std::copy(kRecord.begin(), kRecord.end(),
                      buffer.begin() + static_cast<std::ptrdiff_t>(n));
            n += kRecord.size();
        }
        sent_ += n;
        return n;
    }
    Result<void> write_all(std::string_view) override { return {}; }
    std::size_t sent_ = 0;
};

TEST(ImapCommand, FloodOfEmptyLiteralsIsCappedByMemoryHeld) {
    auto stream = std::make_unique<EmptyLiteralFlood>();
    EmptyLiteralFlood* flood = stream.get();
    ImapConnection connection(std::move(stream));
    auto reply = connection.command("NOOP");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message, kImapServerStalled);
    EXPECT_LE(flood->sent_, kMaxImapReplyBytes / 16);
}

// A server played by a function of the read's number: the bytes it sends for that read and how
// long it makes the client wait for them, on a clock of the test's own.
class TimedStream final : public platform::ByteStream {
  public:
    struct Read {
        std::string bytes;
        std::chrono::milliseconds wait;
    };
    TimedStream(std::function<Read(std::size_t n)> play,
                std::shared_ptr<std::chrono::steady_clock::time_point> clock)
        : play_(std::move(play)), clock_(std::move(clock)) {}
    Result<std::size_t> read_some(std::span<char> buffer) override {
        if (pending_.empty()) {
            Read read = play_(reads_++);
            *clock_ += read.wait;
            pending_ = std::move(read.bytes);
            if (pending_.empty()) return 0;
        }
        const std::size_t n = std::min(buffer.size(), pending_.size());
        std::copy_n(pending_.data(), n, buffer.data());
        pending_.erase(0, n);
        sent_ += n;
        return n;
    }
    Result<void> write_all(std::string_view) override { return {}; }
    std::size_t sent_ = 0;

  private:
    std::function<Read(std::size_t)> play_;
    std::shared_ptr<std::chrono::steady_clock::time_point> clock_;
    std::string pending_;
    std::size_t reads_ = 0;
};

// A reply must keep coming: its waits are bounded by a base allowance plus what its bytes earn
// at the floor rate, and its untagged records by a count; a slow but steady server and one that
// sends a long list both pass.
TEST(ImapCommand, RepliesThatNeverComeToAnEnd) {
    using std::chrono::milliseconds;
    using Read = TimedStream::Read;
    const std::string stalled(kImapServerStalled);
    const std::string big(1 << 20, 'x');
    struct Case {
        const char* what;
        std::function<Read(std::size_t)> play;
        std::optional<std::string> error;  // else the reply is read
    };
    const Case cases[] = {
        {"a byte every five seconds",
         [](std::size_t n) {
             const std::string reply = "* OK still here\r\nA0001 OK\r\n";
             return Read{n < reply.size() ? reply.substr(n, 1) : "", milliseconds(5'000)};
         },
         stalled},
        {"a line that never ends, a byte a second",
         [](std::size_t) {
             return Read{"x", milliseconds(1'000)};
         },
         stalled},
        {"untagged lines without end, at once",
         [](std::size_t) {
             return Read{"* 1 EXISTS\r\n", milliseconds(0)};
         },
         stalled},
        {"a megabyte literal at 2 KiB/s, under the 4 KiB/s floor",
         [&big](std::size_t n) {
             if (n == 0) return Read{"* 1 FETCH (BODY[] {1048576}\r\n", milliseconds(0)};
             return Read{big.substr(0, 2'048), milliseconds(1'000)};
         },
         stalled},
        {"a 5 MiB message over a 256 kbit/s link",
         [&big](std::size_t n) {
             if (n == 0) return Read{"* 1 FETCH (BODY[] {5242880}\r\n", milliseconds(0)};
             if (n <= 160) return Read{big.substr(0, 32'768), milliseconds(1'000)};
             return Read{")\r\nA0001 OK\r\n", milliseconds(0)};
         },
         std::nullopt},
        {"50 seconds of silence, then the answer",
         [](std::size_t n) {
             return Read{n == 0 ? "A0001 OK\r\n" : "", milliseconds(n == 0 ? 50'000 : 0)};
         },
         std::nullopt},
        {"99,999 untagged lines, then the answer",
         [](std::size_t n) {
             return Read{n < 99'999 ? "* LIST () \"/\" a\r\n" : "A0001 OK\r\n", milliseconds(0)};
         },
         std::nullopt},
    };
    for (const Case& c : cases) {
        auto clock = std::make_shared<std::chrono::steady_clock::time_point>();
        auto stream = std::make_unique<TimedStream>(c.play, clock);
        TimedStream* server = stream.get();
        ImapReplyLimits limits;
        limits.now = [clock] { return *clock; };
        ImapConnection connection(std::move(stream), limits);
        auto reply = connection.command("NOOP");
        if (c.error) {
            ASSERT_FALSE(reply) << c.what;
            EXPECT_EQ(reply.error().message, *c.error) << c.what;
            EXPECT_TRUE(connection.broken()) << c.what;
            // Ended by the bound, not by a cap on bytes: little was read.
            EXPECT_LE(server->sent_, std::size_t{2} << 20) << c.what;
        } else {
            ASSERT_TRUE(reply) << c.what << ": " << reply.error().message;
            EXPECT_EQ(reply->status, "OK") << c.what;
        }
    }
}

// The allowance is per reply: a tagged reply starts the next one afresh.
TEST(ImapCommand, EachReplyHasItsOwnAllowance) {
    auto clock = std::make_shared<std::chrono::steady_clock::time_point>();
    auto stream = std::make_unique<TimedStream>(
        [](std::size_t n) {
            return TimedStream::Read{fmt::format("A{:04} OK\r\n", n + 1),
                                     std::chrono::milliseconds(40'000)};
        },
        clock);
    ImapReplyLimits limits;
    limits.now = [clock] { return *clock; };
    ImapConnection connection(std::move(stream), limits);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(connection.command("NOOP")) << i;
}

// --- Sign-in ---

TEST(ImapOpen, RefusalsBeforeAnyConnection) {
    struct Case {
        const char* what;
        std::optional<std::string> plaintext;
        MailAccount account;
        ImapErrorKind kind;
        std::string message;
    };
    const std::string blocked =
        "Unencrypted IMAP connections are blocked. Turn SSL/TLS on (port 993). Plain IMAP is "
        "only available for local development with TESSIVO_ALLOW_PLAINTEXT_IMAP=1 set, and "
        "must never be used for real mailboxes.";
    MailAccount plain = oauth_account();
    plain.use_ssl = false;
    MailAccount plain_empty = plain;
    plain_empty.server.clear();
    plain_empty.username.clear();
    plain_empty.auth_type = "password";
    MailAccount no_user = oauth_account();
    no_user.username = " \t";
    MailAccount password = oauth_account();
    password.auth_type = "password";
    MailAccount line_break = password;
    line_break.password = "secret\r\nA9 DELETE INBOX";
    MailAccount nul = password;
    nul.password = std::string("a\0b", 3);
    const Case cases[] = {
        {"plain, switch unset", std::nullopt, plain, ImapErrorKind::General, blocked},
        {"plain, switch true", "true", plain, ImapErrorKind::General, blocked},
        {"plain, switch blank 1", " 1", plain, ImapErrorKind::General, blocked},
        {"plain, switch 1 blank", "1 ", plain, ImapErrorKind::General, blocked},
        {"plain, switch 01", "01", plain, ImapErrorKind::General, blocked},
        // The switch is looked at first, even when the rest is missing too.
        {"plain and empty", std::nullopt, plain_empty, ImapErrorKind::General, blocked},
        {"no username", std::nullopt, no_user, ImapErrorKind::General,
         "Server and username are required."},
        {"password account without one", std::nullopt, password, ImapErrorKind::General,
         "Server, username, and password are required."},
        {"password with a line break", std::nullopt, line_break, ImapErrorKind::Authentication,
         "The username or password holds a line break or NUL character, which IMAP cannot "
         "send."},
        {"password with NUL", std::nullopt, nul, ImapErrorKind::Authentication,
         "The username or password holds a line break or NUL character, which IMAP cannot "
         "send."},
    };
    for (const Case& c : cases) {
        auto server = server_with(kSignedIn);
        std::map<std::string, std::string, std::less<>> variables;
        if (c.plaintext) variables.emplace("TESSIVO_ALLOW_PLAINTEXT_IMAP", *c.plaintext);
        auto session = imap_open(c.account, "token", scripted_link(server, variables));
        ASSERT_FALSE(session) << c.what;
        EXPECT_EQ(session.error().kind, c.kind) << c.what;
        EXPECT_EQ(session.error().message, c.message) << c.what;
        EXPECT_EQ(server->connects, 0) << c.what;
    }
}

TEST(ImapOpen, PlainTextOnlyWithTheSwitchExactlyOne) {
    MailAccount plain = oauth_account();
    plain.use_ssl = false;
    auto server = server_with(kSignedIn + "* BYE\r\nA0002 OK\r\n");
    std::optional<bool> tls;
    ImapLink link = scripted_link(server, {{"TESSIVO_ALLOW_PLAINTEXT_IMAP", "1"}});
    link.connect = [&](std::string_view, uint16_t, const platform::StreamSettings& settings)
        -> Result<std::unique_ptr<platform::ByteStream>> {
        tls = settings.use_tls;
        return std::make_unique<ScriptedStream>(server);
    };
    ASSERT_TRUE(imap_open(plain, "token", link));
    EXPECT_EQ(tls, false);
}

TEST(ImapOpen, GreetingsAndSignIns) {
    struct Case {
        const char* what;
        std::string auth_type;
        std::string replies;
        std::optional<ImapError> error;
        std::string written;  // everything sent, LOGOUT included
    };
    const std::string xoauth =
        "A0001 AUTHENTICATE XOAUTH2\r\n"
        "dXNlcj1qb2JzQGV4YW1wbGUub3JnAWF1dGg9QmVhcmVyIHRva2VuAQE=\r\n";
    const ImapError refused{
        ImapErrorKind::Authentication,
        "The mail server rejected this sign-in. Sign in again to renew access."};
    const Case cases[] = {
        {"OK greeting, XOAUTH2 accepted", "oauth_ms", kSignedIn + "* BYE\r\nA0002 OK\r\n",
         std::nullopt, xoauth + "A0002 LOGOUT\r\n"},
        {"PREAUTH greeting still signs in", "oauth_google",
         "* PREAUTH hi\r\n* CAPABILITY IMAP4rev1\r\n+\r\nA0001 OK\r\nA0002 OK\r\n", std::nullopt,
         xoauth + "A0002 LOGOUT\r\n"},
        {"BYE greeting", "oauth_ms", "* BYE go away\r\n",
         ImapError{ImapErrorKind::General, kFailed}, ""},
        {"lower-case greeting", "oauth_ms", "* ok\r\n", ImapError{ImapErrorKind::General, kFailed},
         ""},
        {"no greeting", "oauth_ms", "", ImapError{ImapErrorKind::General, kFailed}, ""},
        {"error challenge then NO", "oauth_ms",
         "* OK\r\n+ \r\n+ eyJzdGF0dXMiOiI0MDAifQ==\r\nA0001 NO [AUTHENTICATIONFAILED] no\r\n",
         refused, xoauth + "\r\n"},
        {"tagged reply too short to say OK", "oauth_ms", "* OK\r\n+\r\nA0001 O\r\n", refused,
         xoauth},
        {"closed during the sign-in", "oauth_ms", "* OK\r\n+\r\n",
         ImapError{ImapErrorKind::General, kFailed}, xoauth},
        {"LOGIN accepted", "password", "* OK\r\nA0001 OK\r\nA0002 OK\r\n", std::nullopt,
         "A0001 LOGIN \"jobs@example.org\" \"p\\\"w\\\\\"\r\nA0002 LOGOUT\r\n"},
        {"LOGIN refused", "password", "* OK\r\nA0001 NO\r\n",
         ImapError{ImapErrorKind::Authentication,
                   "The mail server rejected the username or password."},
         "A0001 LOGIN \"jobs@example.org\" \"p\\\"w\\\\\"\r\n"},
    };
    for (const Case& c : cases) {
        auto server = server_with(c.replies, 2);
        MailAccount account = oauth_account();
        account.auth_type = c.auth_type;
        account.password = "p\"w\\";
        {
            auto session = imap_open(account, " token ", scripted_link(server));
            if (c.error) {
                ASSERT_FALSE(session) << c.what;
                EXPECT_EQ(session.error().kind, c.error->kind) << c.what;
                EXPECT_EQ(session.error().message, c.error->message) << c.what;
            } else {
                ASSERT_TRUE(session) << c.what << ": " << session.error().message;
                EXPECT_TRUE(session->uids.empty());
                EXPECT_TRUE(session->uidvalidity.empty());
            }
        }
        EXPECT_EQ(server->written, c.written) << c.what;
    }
}

TEST(ImapOpen, LogoutOnceOnly) {
    auto server = server_with(kSignedIn + "* BYE\r\nA0002 OK\r\n");
    auto session = imap_open(oauth_account(), "token", scripted_link(server));
    ASSERT_TRUE(session);
    imap_logout(*session);
    imap_logout(*session);
    EXPECT_FALSE(session->connection);
    EXPECT_TRUE(server->written.ends_with("A0002 LOGOUT\r\n"));
    EXPECT_EQ(server->written.find("LOGOUT"), server->written.rfind("LOGOUT"));
}

// An account on a loopback port in plain text (the tests' environments allow it).
MailAccount plain_account_at(uint16_t port) {
    MailAccount account = oauth_account();
    account.server = "127.0.0.1";
    account.port = port;
    account.use_ssl = false;
    return account;
}

// A real socket whose server accepts and then says nothing: the greeting is given up after the
// read time limit with the connection-failure sentence.
TEST(ImapOpen, StalledServerOnLoopback) {
    auto listener = platform::Listener::open_loopback("127.0.0.1");
    ASSERT_TRUE(listener);
    const MailAccount account = plain_account_at(listener->port());
    ImapLink link;
    link.env = testing_support::fake_environment({{"TESSIVO_ALLOW_PLAINTEXT_IMAP", "1"}});
    link.connect = [](std::string_view host, uint16_t port, platform::StreamSettings settings) {
        settings.io_limit = std::chrono::milliseconds(200);
        return platform::connect_stream(host, port, settings);
    };
    const auto start = std::chrono::steady_clock::now();
    auto session = imap_open(account, "token", link);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().message, kFailed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// What the stall test above shortens: a real connection made by the default link gets 30
// seconds for its connect and for each read and write, and its socket holds them.
TEST(ImapOpen, ConnectionsGetThirtySecondLimits) {
    auto listener = platform::Listener::open_loopback("127.0.0.1");
    ASSERT_TRUE(listener);
    const MailAccount account = plain_account_at(listener->port());
    ImapLink link;
    link.env = testing_support::fake_environment({{"TESSIVO_ALLOW_PLAINTEXT_IMAP", "1"}});
    std::optional<platform::StreamSettings> asked;
    std::optional<platform::IoLimits> held;
    link.connect = [&](std::string_view host, uint16_t port,
                       const platform::StreamSettings& settings)
        -> Result<std::unique_ptr<platform::ByteStream>> {
        asked = settings;
        auto stream = ImapLink{}.connect(host, port, settings);
        if (stream && *stream) held = platform::socket_io_limits(**stream);
        // The listener never greets; the test ends here rather than wait for the limit.
        return std::unexpected(Error{"stop"});
    };
    auto session = imap_open(account, "token", link);
    ASSERT_FALSE(session);
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->connect_limit, std::chrono::seconds(30));
    EXPECT_EQ(asked->io_limit, std::chrono::seconds(30));
    ASSERT_TRUE(held);
    EXPECT_EQ(held->receive, std::chrono::seconds(30));
    EXPECT_EQ(held->send, std::chrono::seconds(30));
}

TEST(Xoauth2, InitialResponse) {
    auto made = xoauth2_string(" a@b.c\u00A0", "\ttok ");
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, std::string("user=a@b.c\x01"
                                 "auth=Bearer tok\x01\x01"));
    for (auto [address, token] : {std::pair{"", "t"}, std::pair{"a@b", " "}}) {
        auto refused = xoauth2_string(address, token);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, ImapErrorKind::Authentication);
        EXPECT_EQ(refused.error().message,
                  "XOAUTH2 needs both the mailbox address and an access token.");
    }
}

TEST(ImapStringForm, QuotedLiteralOrNone) {
    struct Case {
        std::string text;
        ImapStringForm form;
    };
    const Case cases[] = {
        {"INBOX", ImapStringForm::Quoted},
        {"", ImapStringForm::Quoted},
        {"Job \"offers\" \\ 2026", ImapStringForm::Quoted},
        {std::string(kMaxQuotedBytes, 'a'), ImapStringForm::Quoted},
        {std::string(kMaxQuotedBytes + 1, 'a'), ImapStringForm::Literal},
        {"R\xc3\xa9sum\xc3\xa9", ImapStringForm::Literal},
        {"a\rb", ImapStringForm::Literal},
        {"a\nb", ImapStringForm::Literal},
        {std::string("a\0b", 3), ImapStringForm::Impossible},
    };
    for (const Case& c : cases) EXPECT_EQ(imap_string_form(c.text), c.form) << c.text;
}

TEST(ImapQuote, EscapesAndRefusals) {
    EXPECT_EQ(imap_quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(imap_quote(""), "\"\"");
    EXPECT_EQ(imap_quote("Sent Items/\xc3\xa9"), "\"Sent Items/\xc3\xa9\"");
    for (const std::string& text :
         {std::string("a\rb"), std::string("a\nb"), std::string("a\0b", 3)}) {
        EXPECT_EQ(imap_quote(text), std::nullopt);
    }
}

// --- Folders, UIDs and fetches ---

TEST(ImapReplies, ListNames) {
    ImapReply reply{
        {"* LIST (\\HasNoChildren) \"/\" INBOX", "* LIST (\\HasNoChildren) \"/\" \"Sent Items\"  ",
         "* LSUB () \"/\" Skipped", "* list () \"/\" lower", "* LIST () \"/\" \"\"",
         "* LIST () NIL \"quoted\"tail\"", "* LIST () \"/\" \"Bad\xff\""},
        "OK"};
    EXPECT_EQ(parse_list_names(reply),
              (std::vector<std::string>{"INBOX", "Sent Items", "", "tail", "Bad\xef\xbf\xbd"}));
}

// Names as IMAP writes them: an atom, a quoted string with its escapes, or a literal (which a
// record carries as "{n}", CR LF and the n bytes).
TEST(ImapReplies, ListNamesAsImapStrings) {
    struct Case {
        std::string record;
        std::string name;
    };
    const Case cases[] = {
        {"* LIST (\\HasNoChildren) \"/\" INBOX", "INBOX"},
        {"* LIST () \"/\" \"Sent Items\"", "Sent Items"},
        {"* LIST () \"/\" \"Job \\\"offers\\\"\"", "Job \"offers\""},
        {"* LIST () \"/\" \"a\\\"\"", "a\""},
        {"* LIST () \"/\" \"back\\\\slash\"", "back\\slash"},
        {"* LIST () \"/\" {5}\r\nInbox", "Inbox"},
        {"* LIST () \"/\" {5+}\r\nInbox", "Inbox"},
        {"* LIST () \"/\" {7}\r\nA \"b\" c", "A \"b\" c"},
        {"* LIST () \"/\" {0}\r\n", ""},
        {"* LIST () \"/\" {4}\r\na\r\nb", "a\r\nb"},
        {"* LIST () \"/\" {8}\r\nR\xc3\xa9sum\xc3\xa9", "R\xc3\xa9sum\xc3\xa9"},
        {"* LIST () NIL INBOX", "INBOX"},
        {"* LIST () nil \"x y\"", "x y"},
        {"* LIST (\\Noselect) \"\\\\\" Archive", "Archive"},
        {"* LIST () \".\" \"Lists\" (\"CHILDINFO\" (\"SUBSCRIBED\"))", "Lists"},
        {"* LIST () \"/\" INBOX\xc2\xa0 ", "INBOX"},
        {"* LIST () \"/\" \"Bad\xff\"", "Bad\xef\xbf\xbd"},
        // Not well formed: the last quoted string, or the last word without its quotes.
        {"* LIST () NIL \"quoted\"tail\"", "tail"},
        {"* LIST () \"/\" {9}\r\nInbox", "{9}\r\nInbox"},
        {"* LIST \"/\" Orphan", "Orphan"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_list_names(ImapReply{{c.record}, "OK"}), std::vector<std::string>{c.name})
            << c.record;
    }
}

// The UIDs come newest first, each once, read from the raw bytes as their decoded text would be
// split: an ill-formed sequence is no separator and never hides the white space after it.
TEST(ImapReplies, SearchUids) {
    struct Case {
        std::vector<std::string> records;
        std::vector<uint64_t> uids;
    };
    const Case cases[] = {
        {{"* SEARCH 3 9 5", "* OK [UNSEEN 3]", "* SEARCH",
          "* SEARCH\t+7 x 18446744073709551616 -1 2\u00A08", "* search 99"},
         {9, 8, 7, 5, 3, 2}},
        {{"* SEARCH 3 9 3 5 9 9", "* SEARCH 5 18446744073709551615 0"},
         {18446744073709551615u, 9, 5, 3, 0}},
        // E2 80 then EM SPACE; F0 then NO-BREAK SPACE; NEL; a lone continuation byte.
        {{"* SEARCH 1 4\xe2\x80\xe2\x80\x83"
          "5 6\xf0\xc2\xa0"
          "7 8\xc2\x85"
          "9 10\x85 11"},
         {11, 9, 8, 7, 5, 1}},
        // U+001C-001F are no Unicode white space; neither is U+200B.
        {{"* SEARCH 12\x1c"
          "13 14\u200b15 16\u3000"
          "17"},
         {17, 16}},
        // A white-space character cut short is no white space and takes no byte after it: E2 80
        // then a digit is no EN QUAD, so "5?131074" and "?99" are no UIDs.
        {{"* SEARCH 5\xe2\x80"
          "131074 7 \xe2\x80"
          "99 8"},
         {8, 7}},
        // Other cut forms beside a digit, and cut forms before a whole white space.
        {{"* SEARCH 20\xc2"
          "1 21\xe1\x9a"
          "2 22\xe2\x81"
          "3 23\xe3\x80"
          "4 24\xe2\x80\x80"
          "25 \xe2\x80\xe2\x80\xa8"
          "26 \xe1\xe1\x9a\x80"
          "27 \xc2\xc2\x85"
          "28"},
         {28, 27, 26, 25, 24}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(collect_search_uids(ImapReply{c.records, "OK"}), c.uids) << c.records.front();
    }
}

TEST(ImapReplies, UidsNewestFirst) {
    struct Case {
        std::vector<uint64_t> uids;
        std::vector<uint64_t> newest_first;
    };
    const Case cases[] = {
        {{}, {}},
        {{3, 9, 5, 9, 1}, {9, 9, 5, 3, 1}},
        {{9, 5, 3, 7}, {9, 7, 5, 3}},  // the last UID is not the smallest
        {{1, 2}, {2, 1}},
        {{8, 4, 2}, {8, 4, 2}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(uids_newest_first(c.uids), c.newest_first) << testing::PrintToString(c.uids);
    }
}

// A reply that names UIDs over and over gives each once: a few of them in many large records, or
// a hundred thousand of them ten times, in ascending and in descending order.
TEST(ImapReplies, SearchUidsNamedOverAndOver) {
    std::string few = "* SEARCH";
    while (few.size() < (std::size_t{1} << 20)) few += " 1 2 1 3 1 2";
    std::vector<std::string> few_records(16, few);
    few_records.emplace_back("* SEARCH 4");

    std::string ascending = "* SEARCH";
    std::string descending = "* SEARCH";
    for (int uid = 1; uid <= 100'000; ++uid) ascending += fmt::format(" {}", uid);
    for (int uid = 100'000; uid >= 1; --uid) descending += fmt::format(" {}", uid);
    std::vector<std::string> many_records;
    for (int i = 0; i < 5; ++i) many_records.insert(many_records.end(), {ascending, descending});
    std::vector<uint64_t> many(100'000);
    std::iota(many.rbegin(), many.rend(), 1);

    struct Case {
        const char* what;
        std::vector<std::string> records;
        std::vector<uint64_t> uids;
    };
    // As many distinct UIDs as the reply's bytes can name (0 to 99999, each with one space),
    // then a repeat that the table of UIDs seen lately has lost (65541 took its slot).
    std::string full = "* SEARCH";
    for (int uid = 0; uid < 100'000; ++uid) full += fmt::format(" {}", uid);
    full += " 05";
    std::vector<uint64_t> all(100'000);
    std::iota(all.rbegin(), all.rend(), 0);

    const Case cases[] = {
        {"a few", few_records, {4, 3, 2, 1}},
        {"many", many_records, many},
        {"a repeat past a full list", {full}, all},
    };
    for (const Case& c : cases) {
        const std::vector<uint64_t> uids = collect_search_uids(ImapReply{c.records, "OK"});
        EXPECT_EQ(uids, c.uids) << c.what;
        // The list never grew past the room reserved for it (a vector that grows doubles).
        EXPECT_LT(uids.capacity(), 2 * uids.size()) << c.what;
    }
}

TEST(ImapReplies, Uidvalidity) {
    struct Case {
        std::vector<std::string> records;
        std::optional<std::string> found;
        bool valid;
    };
    const Case cases[] = {
        {{"* OK [UIDVALIDITY 0042] UIDs valid"}, "0042", true},
        {{"* FLAGS ()", "* OK [UIDVALIDITY  7 ]"}, "7", true},
        {{"* OK [UIDVALIDITY 18446744073709551615]"}, "18446744073709551615", true},
        {{"* OK [UIDVALIDITY 18446744073709551616]"}, "18446744073709551616", false},
        {{"* OK [UIDVALIDITY 0]"}, "0", false},
        {{"* OK [UIDVALIDITY 12a]"}, "12a", false},
        {{"* OK [UIDVALIDITY +5]"}, "+5", false},
        {{"* OK [UIDVALIDITY ]"}, "", false},
        {{"* OK [UIDVALIDITY 55"}, "55", true},                            // no "]": up to the end
        {{"* OK [UIDVALIDITY 1x]", "* OK [UIDVALIDITY 3]"}, "1x", false},  // the first counts
        {{"* OK [UIDNEXT 4]"}, std::nullopt, false},
    };
    for (const Case& c : cases) {
        const auto found = find_uidvalidity(ImapReply{c.records, "OK"});
        EXPECT_EQ(found, c.found) << c.records.front();
        EXPECT_EQ(found && valid_uidvalidity(*found), c.valid) << c.records.front();
    }
}

TEST(ImapReplies, BodyLiteral) {
    struct Case {
        std::string record;
        std::optional<std::string> body;
    };
    const Case cases[] = {
        {"* 1 FETCH (UID 4 BODY[] {5}\r\nhello)", "hello"},
        {"* 1 FETCH (BODY[] {+5}\r\nhello)", "hello"},
        {"* 1 FETCH (BODY[] {0}\r\n)", ""},
        {"* 1 FETCH (BODY[] {6}\r\nhello)", "hello)"},
        {"* 1 FETCH (BODY[] {7}\r\nhello)", std::nullopt},  // beyond the record
        {"* 1 FETCH (BODY[] {x}\r\nhello)", std::nullopt},
        {"* 1 FETCH (BODY[]{5}\r\nhello)", std::nullopt},
        {"* 1 FETCH (BODY[] \"hello\")", std::nullopt},
        {"* 1 FETCH (BODY[] {", std::nullopt},
        {"* 1 FETCH (BODY[] {5}", std::nullopt},
        {"* 1 FETCH (FLAGS (\\Seen))", std::nullopt},
        {"* 1 FETCH (BODY[] {18446744073709551615}\r\nhello)", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto found = find_body_literal({c.record});
        ASSERT_EQ(found.has_value(), c.body.has_value()) << c.record;
        if (found) {
            EXPECT_EQ(c.record.substr(found->offset, found->length), *c.body);
        }
    }
    // The first record that passes wins; the UID is not compared.
    const auto second = find_body_literal({"* 1 FETCH (FLAGS ())", "* 1 FETCH (BODY[] {1}\r\nx)"});
    ASSERT_TRUE(second);
    EXPECT_EQ(second->record, 1u);
}

// A FETCH record is read item by item over its whole length: the UID may follow the literal.
TEST(ImapReplies, FetchItems) {
    struct Case {
        std::string record;
        std::optional<uint64_t> uid;
        std::optional<FetchPart> part;
        std::string body;
        bool fetch = true;      // a well-formed FETCH response at all
        bool conflict = false;  // UID items that disagree or are no number
    };
    const Case cases[] = {
        {"* 1 FETCH (UID 4 BODY[] {5}\r\nhello)", 4, FetchPart::Whole, "hello"},
        {"* 1 FETCH (BODY[] {5}\r\nhello UID 4)", 4, FetchPart::Whole, "hello"},
        {"* 1 FETCH (BODY[HEADER] {4}\r\nA: b UID 9 FLAGS (\\Seen))", 9, FetchPart::Header, "A: b"},
        // A literal that holds what looks like items is data, not items.
        {"* 1 FETCH (BODY[] {9}\r\nUID 77 x) UID 5)", 5, FetchPart::Whole, "UID 77 x)"},
        {"* 1 FETCH (FLAGS (\\Seen) INTERNALDATE \"1-Jun-2026 (x) \\\"\" RFC822.SIZE 5 "
         "BODY[] {2}\r\nhi MODSEQ (12) UID 3)",
         3, FetchPart::Whole, "hi"},
        {"* 1 FETCH (BODY[HEADER.FIELDS (DATE)] {2}\r\nab UID 3)", 3, std::nullopt, ""},
        {"* 1 FETCH (BODY[]<0> {2}\r\nab UID 3)", 3, std::nullopt, ""},
        {"* 1 FETCH (BODY[] \"quoted\" UID 3)", 3, std::nullopt, ""},
        {"* 1 FETCH (BODY[] NIL UID 3)", 3, std::nullopt, ""},
        {"* 1 FETCH (UID 3 BODY[] {0}\r\n)", 3, FetchPart::Whole, ""},
        // The first body item counts; two UIDs that differ name none.
        {"* 1 FETCH (BODY[] {1}\r\na BODY[] {1}\r\nb UID 3)", 3, FetchPart::Whole, "a"},
        {"* 1 FETCH (UID 3 BODY[] {1}\r\na UID 4)", std::nullopt, FetchPart::Whole, "a", true,
         true},
        {"* 1 FETCH (UID 3 UID 3 BODY[] {1}\r\na)", 3, FetchPart::Whole, "a"},
        {"* 1 FETCH (UID x BODY[] {1}\r\na)", std::nullopt, FetchPart::Whole, "a", true, true},
        {"* 1 FETCH (UID 18446744073709551616 BODY[] {1}\r\na)", std::nullopt, FetchPart::Whole,
         "a", true, true},
        {"* 1 FETCH (BODY[] {1}\r\na)", std::nullopt, FetchPart::Whole, "a"},
        // Not FETCH responses, or cut short.
        {"* 1 EXISTS", std::nullopt, std::nullopt, "", false},
        {"* 1 FETCH (BODY[] {9}\r\nshort)", std::nullopt, std::nullopt, "", false},
        {"* 1 FETCH (UID 3 BODY[] {1}\r\na", std::nullopt, std::nullopt, "", false},
        {"* 1 FETCH (UID 3 (((", std::nullopt, std::nullopt, "", false},
        {"A0004 OK FETCH (UID 3)", std::nullopt, std::nullopt, "", false},
    };
    for (const Case& c : cases) {
        const std::optional<FetchItems> items = fetch_items(c.record);
        ASSERT_EQ(items.has_value(), c.fetch) << c.record;
        if (!items) continue;
        EXPECT_EQ(items->uid, c.uid) << c.record;
        EXPECT_EQ(items->uid_conflict, c.conflict) << c.record;
        EXPECT_EQ(items->part, c.part) << c.record;
        if (items->part) {
            EXPECT_EQ(c.record.substr(items->body.offset, items->body.length), c.body) << c.record;
        }
    }
}

// Fetches in flight against replies in any order: each answer carries the body of its own UID
// and section, whatever else the server sends, and never a body meant for another UID.
TEST(ImapPipeline, RecordsLandOnTheirOwnUid) {
    const auto record = [](uint64_t uid, std::string_view section, std::string_view body,
                           bool uid_last = false) {
        if (uid_last) {
            return fmt::format("* {0} FETCH (BODY[{1}] {{{2}}}\r\n{3} UID {0})\r\n", uid, section,
                               body.size(), body);
        }
        return fmt::format("* {0} FETCH (UID {0} BODY[{1}] {{{2}}}\r\n{3})\r\n", uid, section,
                           body.size(), body);
    };
    struct Case {
        const char* what;
        std::vector<FetchRequest> requests;  // tagged A0001 on
        std::string replies;
        std::vector<std::string> bodies;  // per request, in order; "" for none
    };
    const Case cases[] = {
        {"in order",
         {{3, FetchPart::Whole}, {2, FetchPart::Whole}},
         record(3, "", "three") + "A0001 OK\r\n" + record(2, "", "two") + "A0002 OK\r\n",
         {"three", "two"}},
        {"a stray UID first",
         {{3, FetchPart::Whole}, {2, FetchPart::Whole}},
         record(9999, "", "stray") + record(3, "", "three") + "A0001 OK\r\n" +
             record(2, "", "two") + "A0002 OK\r\n",
         {"three", "two"}},
        {"a second copy of one record",
         {{3, FetchPart::Whole}, {2, FetchPart::Whole}},
         record(3, "", "three") + record(3, "", "again") + "A0001 OK\r\n" + record(2, "", "two") +
             "A0002 OK\r\n",
         {"three", "two"}},
        {"a copy answering a command that got none",
         {{3, FetchPart::Whole}, {2, FetchPart::Whole}},
         record(3, "", "three") + "A0001 OK\r\n" + record(3, "", "again") + "A0002 OK\r\n",
         {"three", ""}},
        {"UID after the literal, out of order",
         {{3, FetchPart::Whole}, {2, FetchPart::Whole}, {1, FetchPart::Whole}},
         record(1, "", "one", true) + record(3, "", "three", true) + record(2, "", "two", true) +
             "A0003 OK\r\nA0001 OK\r\nA0002 OK\r\n",
         {"three", "two", "one"}},
        {"the header block and the body of one UID",
         {{4, FetchPart::Header}, {4, FetchPart::Whole}},
         record(4, "", "whole") + record(4, "HEADER", "head") + "A0002 OK\r\nA0001 OK\r\n",
         {"head", "whole"}},
        {"a section not asked for",
         {{4, FetchPart::Whole}},
         record(4, "HEADER", "head") + "A0001 OK\r\n",
         {""}},
        {"a UID asked for twice",
         {{5, FetchPart::Whole}, {5, FetchPart::Whole}},
         record(5, "", "first") + "A0001 OK\r\n" + record(5, "", "second") + "A0002 OK\r\n",
         {"first", "second"}},
        {"no UID with one command due",
         {{4, FetchPart::Whole}},
         "* 1 FETCH (BODY[] {4}\r\nlone)\r\nA0001 OK\r\n",
         {"lone"}},
        {"two different UIDs with one command due",
         {{7, FetchPart::Whole}},
         "* 1 FETCH (UID 7 BODY[] {5}\r\nwrong UID 9999)\r\nA0001 OK\r\n",
         {""}},
        {"a UID that is no number with one command due",
         {{7, FetchPart::Whole}},
         "* 1 FETCH (UID 7x BODY[] {5}\r\nwrong)\r\n" + record(7, "", "seven") + "A0001 OK\r\n",
         {"seven"}},
        {"no UID with two commands due",
         {{4, FetchPart::Whole}, {3, FetchPart::Whole}},
         "* 1 FETCH (BODY[] {4}\r\nlone)\r\n" + record(4, "", "four") + "A0001 OK\r\n" +
             record(3, "", "three") + "A0002 OK\r\n",
         {"four", "three"}},
        {"flag updates and other untagged data between",
         {{3, FetchPart::Whole}},
         "* 3 FETCH (FLAGS (\\Seen) UID 3)\r\n* 4 EXISTS\r\nA0009 OK\r\n" + record(3, "", "three") +
             "A0001 OK\r\n",
         {"three"}},
    };
    for (const Case& c : cases) {
        auto server = server_with(c.replies, 5);
        ImapConnection connection = connection_to(server);
        FetchPipeline pipeline(connection);
        ASSERT_TRUE(pipeline.send(c.requests)) << c.what;
        // The bodies answered per UID and section, in the order of their tagged replies (which
        // every case with a UID asked for twice keeps in sending order).
        std::map<std::pair<uint64_t, FetchPart>, std::vector<std::string>> got;
        while (pipeline.due() > 0) {
            auto answer = pipeline.next([] { return std::numeric_limits<uint64_t>::max(); });
            ASSERT_TRUE(answer && *answer) << c.what;
            const FetchAnswer& a = **answer;
            EXPECT_EQ(a.status, "OK");
            got[{a.request.uid, a.request.part}].push_back(
                a.record ? a.record->substr(a.body.offset, a.body.length) : "");
        }
        std::map<std::pair<uint64_t, FetchPart>, std::size_t> seen;
        for (std::size_t i = 0; i < c.requests.size(); ++i) {
            const std::pair key{c.requests[i].uid, c.requests[i].part};
            EXPECT_EQ(got[key].at(seen[key]++), c.bodies[i]) << c.what << ", request " << i;
        }
        EXPECT_EQ(pipeline.held_bytes(), 0u) << c.what;
    }
}

// A literal with no room waits, read so far, takes nothing more from the server while it waits,
// and is read on when there is room.
TEST(ImapPipeline, LiteralWaitsForRoom) {
    auto server = server_with("* 1 FETCH (UID 1 BODY[] {5}\r\nhello)\r\nA0001 OK\r\n", 3);
    ImapConnection connection = connection_to(server);
    FetchPipeline pipeline(connection);
    ASSERT_TRUE(pipeline.send(std::vector<FetchRequest>{{1, FetchPart::Whole}}));
    int asked = 0;
    std::size_t taken = 0;
    for (int i = 0; i < 3; ++i) {
        auto waiting = pipeline.next([&] {
            ++asked;
            return uint64_t{0};
        });
        ASSERT_TRUE(waiting);
        EXPECT_FALSE(*waiting);
        EXPECT_GT(pipeline.held_bytes(), 0u);
        if (i > 0) {
            EXPECT_EQ(server->position, taken);
        }
        taken = server->position;
    }
    auto answer = pipeline.next([] { return std::numeric_limits<uint64_t>::max(); });
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ((*answer)->record->substr((*answer)->body.offset, 5), "hello");
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(pipeline.held_bytes(), 0u);
}

std::string examine_reply(const std::string& uidvalidity_line, const std::string& status = "OK") {
    return "* 3 EXISTS\r\n" + uidvalidity_line + "A0002 " + status + " [READ-ONLY] done\r\n";
}

TEST(ImapListUids, FolderUidvalidityAndUids) {
    auto server = server_with(kSignedIn + examine_reply("* OK [UIDVALIDITY 0042] ok\r\n") +
                              "* SEARCH 3 9 5\r\n* SEARCH 11\r\nA0003 OK\r\nA0004 OK\r\n");
    MailAccount account = oauth_account();
    account.folder = "Job \"offers\"";
    {
        auto session = imap_list_uids(account, "token", scripted_link(server));
        ASSERT_TRUE(session) << session.error().message;
        EXPECT_EQ(session->uidvalidity, "0042");
        EXPECT_EQ(session->uids, (std::vector<uint64_t>{11, 9, 5, 3}));
        EXPECT_NE(server->written.find("A0002 EXAMINE \"Job \\\"offers\\\"\"\r\n"
                                       "A0003 UID SEARCH ALL\r\n"),
                  std::string::npos);
    }
    EXPECT_TRUE(server->written.ends_with("A0004 LOGOUT\r\n"));
}

TEST(ImapListUids, Refusals) {
    const std::string bad_uidvalidity =
        "The server did not supply a valid UIDVALIDITY; safe scan resume is unavailable.";
    struct Case {
        const char* what;
        std::string replies;
        std::string message;
        std::string last_sent;
    };
    const Case cases[] = {
        {"EXAMINE refused", examine_reply("", "NO") + "A0003 OK\r\n", "Cannot open folder: INBOX",
         "A0003 LOGOUT\r\n"},
        {"UIDVALIDITY 0", examine_reply("* OK [UIDVALIDITY 0]\r\n") + "A0003 OK\r\n",
         bad_uidvalidity, "A0003 LOGOUT\r\n"},
        {"UIDVALIDITY 12a", examine_reply("* OK [UIDVALIDITY 12a]\r\n") + "A0003 OK\r\n",
         bad_uidvalidity, "A0003 LOGOUT\r\n"},
        {"UIDVALIDITY missing", examine_reply("") + "A0003 OK\r\n", bad_uidvalidity,
         "A0003 LOGOUT\r\n"},
        {"UIDVALIDITY only in the tagged reply",
         "* 3 EXISTS\r\nA0002 OK [UIDVALIDITY 9] done\r\nA0003 OK\r\n", bad_uidvalidity,
         "A0003 LOGOUT\r\n"},
        {"SEARCH refused", examine_reply("* OK [UIDVALIDITY 9]\r\n") + "A0003 BAD\r\nA0004 OK\r\n",
         "Could not list messages in the selected folder.", "A0004 LOGOUT\r\n"},
        {"closed during EXAMINE", "* 3 EXISTS\r\n", kFailed, "A0002 EXAMINE \"INBOX\"\r\n"},
    };
    for (const Case& c : cases) {
        auto server = server_with(kSignedIn + c.replies);
        auto session = imap_list_uids(oauth_account(), "token", scripted_link(server));
        ASSERT_FALSE(session) << c.what;
        EXPECT_EQ(session.error().kind, ImapErrorKind::General) << c.what;
        EXPECT_EQ(session.error().message, c.message) << c.what;
        EXPECT_TRUE(server->written.ends_with(c.last_sent)) << c.what << ": " << server->written;
    }
}

// A folder name goes back as the server wrote it: quoted with escapes, or as a literal whose
// bytes follow the server's continuation request (never before it, so a line break inside a
// name cannot start a command of its own).
TEST(ImapListUids, FolderNamesSentBack) {
    const std::string long_name(kMaxQuotedBytes + 1, 'n');
    struct Case {
        std::string folder;
        std::string continuation;  // the server's answer to the command line
        std::string sent;          // from the EXAMINE on
    };
    const Case cases[] = {
        {"INBOX", "", "A0002 EXAMINE \"INBOX\"\r\nA0003 UID SEARCH ALL\r\n"},
        {"a\\b \"c\"", "", "A0002 EXAMINE \"a\\\\b \\\"c\\\"\"\r\nA0003 UID SEARCH ALL\r\n"},
        {"R\xc3\xa9sum\xc3\xa9", "+ go ahead\r\n",
         "A0002 EXAMINE {8}\r\nR\xc3\xa9sum\xc3\xa9\r\nA0003 UID SEARCH ALL\r\n"},
        {"INBOX\r\nA0003 DELETE INBOX", "+ \r\n",
         "A0002 EXAMINE {25}\r\nINBOX\r\nA0003 DELETE INBOX\r\nA0003 UID SEARCH ALL\r\n"},
        {long_name, "+\r\n",
         fmt::format("A0002 EXAMINE {{{}}}\r\n{}\r\nA0003 UID SEARCH ALL\r\n", long_name.size(),
                     long_name)},
    };
    for (const Case& c : cases) {
        auto server =
            server_with(kSignedIn + c.continuation + examine_reply("* OK [UIDVALIDITY 5]\r\n") +
                        "* SEARCH 1\r\nA0003 OK\r\nA0004 OK\r\n");
        MailAccount account = oauth_account();
        account.folder = c.folder;
        auto session = imap_list_uids(account, "token", scripted_link(server));
        ASSERT_TRUE(session) << c.folder << ": " << session.error().message;
        EXPECT_EQ(session->uids, std::vector<uint64_t>{1});
        const std::size_t examine = server->written.find("A0002 EXAMINE");
        ASSERT_NE(examine, std::string::npos);
        EXPECT_EQ(server->written.substr(examine), c.sent) << c.folder;
    }
}

TEST(ImapListUids, FolderNamesThatCannotBeSent) {
    // A refusal instead of the continuation request: the literal's bytes are never sent.
    auto refused = server_with(kSignedIn + "A0002 NO [CANNOT] no such name\r\nA0003 OK\r\n");
    MailAccount account = oauth_account();
    account.folder = "INBOX\r\nA0003 DELETE INBOX";
    auto session = imap_list_uids(account, "token", scripted_link(refused));
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().message, "Cannot open folder: INBOX\r\nA0003 DELETE INBOX");
    EXPECT_EQ(refused->written.find("DELETE"), std::string::npos);
    EXPECT_TRUE(refused->written.ends_with("A0002 EXAMINE {25}\r\nA0003 LOGOUT\r\n"));

    // NUL fits neither form: nothing is sent for it.
    auto server = server_with(kSignedIn + "A0002 OK\r\n");
    account.folder = std::string("IN\0BOX", 6);
    auto refused_nul = imap_list_uids(account, "token", scripted_link(server));
    ASSERT_FALSE(refused_nul);
    EXPECT_EQ(refused_nul.error().message, "Cannot open folder: " + account.folder);
    EXPECT_EQ(server->written.find("EXAMINE"), std::string::npos);
}

TEST(ImapListFolders, NamesAndFailure) {
    auto server = server_with(kSignedIn +
                              "* LIST () \"/\" INBOX\r\n* LIST () \"/\" \"Sent Items\"\r\n"
                              "A0002 OK\r\n* BYE\r\nA0003 OK\r\n");
    auto names = list_folders(oauth_account(), "token", scripted_link(server));
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, (std::vector<std::string>{"INBOX", "Sent Items"}));
    EXPECT_TRUE(server->written.ends_with("A0002 LIST \"\" \"*\"\r\nA0003 LOGOUT\r\n"));

    // A name sent as a literal is the name, not its announcement.
    auto literal =
        server_with(kSignedIn + "* LIST () \"/\" {5}\r\nInbox\r\nA0002 OK\r\nA0003 OK\r\n");
    auto read = list_folders(oauth_account(), "token", scripted_link(literal));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, std::vector<std::string>{"Inbox"});

    auto refused = server_with(kSignedIn + "A0002 NO\r\nA0003 OK\r\n");
    auto none = list_folders(oauth_account(), "token", scripted_link(refused));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "Connected, but folder listing failed.");
    EXPECT_TRUE(refused->written.ends_with("A0003 LOGOUT\r\n"));
}

const std::string kSession =
    kSignedIn + examine_reply("* OK [UIDVALIDITY 7]\r\n") + "* SEARCH 7\r\nA0003 OK\r\n";

TEST(ImapFetch, Replies) {
    const std::string message =
        "Subject: A0004 OK not the end\r\nFrom: a@b.c\r\n\r\nA0004 OK inside the body\r\n";
    struct Case {
        const char* what;
        std::string reply;
        std::optional<std::string> error;  // else the Subject
        bool broken;
    };
    const Case cases[] = {
        {"a body with a fake tagged line",
         fmt::format("* 1 FETCH (UID 7 BODY[] {{{}}}\r\n{})\r\nA0004 OK\r\n", message.size(),
                     message),
         std::nullopt, false},
        {"a flag update first",
         fmt::format("* 1 FETCH (FLAGS (\\Recent))\r\n* 1 FETCH (BODY[] {{{}}}\r\n{})\r\n"
                     "A0004 OK\r\n",
                     message.size(), message),
         std::nullopt, false},
        {"an empty body", "* 1 FETCH (BODY[] {0}\r\n)\r\nA0004 OK\r\n",
         "Empty response for message UID 7.", false},
        {"no body at all", "* 1 FETCH (FLAGS ())\r\nA0004 OK\r\n",
         "Empty response for message UID 7.", false},
        {"refused", "A0004 NO gone\r\n", "Could not fetch message UID 7.", false},
        {"closed mid-literal", "* 1 FETCH (BODY[] {100}\r\nSubject: x", kFailed, true},
        {"a huge announcement", "* 1 FETCH (BODY[] {99999999999}\r\nSubject: x\r\n", kFailed, true},
    };
    for (const Case& c : cases) {
        auto server = server_with(kSession + c.reply + "A0005 OK\r\n", 7);
        {
            auto session = imap_list_uids(oauth_account(), "token", scripted_link(server));
            ASSERT_TRUE(session) << c.what;
            auto fetched = imap_fetch_message(*session, 7);
            EXPECT_NE(server->written.find("A0004 UID FETCH 7 (BODY.PEEK[])\r\n"),
                      std::string::npos);
            if (c.error) {
                ASSERT_FALSE(fetched) << c.what;
                EXPECT_EQ(fetched.error().message, *c.error) << c.what;
            } else {
                ASSERT_TRUE(fetched) << c.what << ": " << fetched.error().message;
                EXPECT_EQ(mime::header_value(fetched->message.headers, "Subject"),
                          "A0004 OK not the end");
            }
        }
        // A connection that failed is closed without LOGOUT; any other gets one.
        EXPECT_EQ(server->written.ends_with("A0005 LOGOUT\r\n"), !c.broken) << c.what;
    }
}

// A large message costs its size once: the record it arrived in, reserved at the announced
// length, becomes the parsed message's storage.
TEST(ImapFetch, LargeMessageKeepsItsRecord) {
    std::string message = "Subject: big\r\n\r\n";
    message.resize((std::size_t{3} << 20) + 7, 'x');
    auto server =
        server_with(kSession + fmt::format("* 1 FETCH (UID 7 BODY[] {{{}}}\r\n{} FLAGS ())\r\n"
                                           "A0004 OK\r\nA0005 OK\r\n",
                                           message.size(), message),
                    1 << 16);
    auto session = imap_list_uids(oauth_account(), "token", scripted_link(server));
    ASSERT_TRUE(session);
    auto fetched = imap_fetch_message(*session, 7);
    ASSERT_TRUE(fetched) << fetched.error().message;
    EXPECT_EQ(mime::header_value(fetched->message.headers, "Subject"), "big");
    const std::string& bytes = *fetched->bytes;
    EXPECT_NE(bytes.find(message), std::string::npos);
    EXPECT_LE(bytes.capacity() - bytes.size(), 512u);
}

TEST(ImapFetch, ClosedSessionSendsNothing) {
    auto server = server_with(kSession + "A0004 OK\r\n");
    auto session = imap_list_uids(oauth_account(), "token", scripted_link(server));
    ASSERT_TRUE(session);
    imap_logout(*session);
    const std::string sent = server->written;
    auto fetched = imap_fetch_message(*session, 7);
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().message, kFailed);
    EXPECT_EQ(server->written, sent);
}

}  // namespace
}  // namespace tessivo::accounts
