// The folder scan of a saved IMAP account against a server that plays a script: many UID FETCH
// commands in flight on one connection, within a small room (few messages, few bytes in flight),
// on one worker or on several, while the server answers them in any order, with records for
// UIDs nobody asked for, second copies, records that grow by many pieces, literals of any size,
// lines that never end and a connection that ends anywhere.
//
// The input is a short setup and then the server's script. The server plays the script only
// when the client reads and nothing is left to hand out, one step at a time, so its records
// can name the commands the client has sent by then: a step answers "the third command still
// open" rather than a tag that the fuzzer would have to guess. When the script runs out the
// connection ends, so no input can keep the scan waiting on the server; the time a reply takes
// is what the script says, on a clock of its own.
//
// Setup (5 bytes, missing ones read as 0):
//   0: bits 0-1 workers (3: three, else one), bit 2 a date range (header blocks fetched
//      first), bit 3 a read failure instead of the end of the stream, bit 4 at most 8 untagged
//      records per reply, bits 5-6 the limit (none, 1, 2, 5), bit 7 no keyword (every message
//      matches)
//   1: bits 0-2 the bytes in flight (512 << n), bits 3-7 the messages in flight (1 + n)
//   2: bits 0-2 the most one read hands out (kChunks)
//   3: how many UIDs the folder lists
//   4: bits 0-1 how the UIDs run (1..n; each twice; near the top of 64 bits; scattered)
// Script: steps, each one byte (its low four bits the kind, its high four bits `k`, which picks
// a command still open: the k-th oldest, or with bit 3 set the (k & 7)-th newest) and the bytes
// that its kind reads; see FolderServer::step.
//
// Promises checked: the client writes only UID FETCH ... (BODY.PEEK[...]) for UIDs of the
// folder and LOGOUT, each under a fresh tag; hits come newest UID first, keyed by the folder's
// UIDVALIDITY and a UID it lists, no more than the limit; while the server sends nothing but
// whole records, a message that names its UID comes out under that UID only; a failure is one
// of the scan's own sentences; and the heap never grows past the bytes in flight, one whole
// reply and what parsing the bytes sent may take.
#include <fmt/format.h>
#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/imap.hpp"
#include "criteria.hpp"
#include "fuzz_support.hpp"
#include "imap_folder.hpp"
#include "scanner.hpp"

namespace {

using namespace tessivo;
using accounts::FetchPart;
using tessivo::fuzz::check;

constexpr std::array<std::size_t, 8> kChunks = {1, 2, 5, 64, 1000, 4096, 65536, 1 << 20};
// What one input may make the server send, and in how many reads: enough for messages far beyond
// the room, few enough to keep runs fast. Past either the connection ends.
constexpr std::size_t kMaxServerBytes = std::size_t{512} << 10;
constexpr std::size_t kMaxReads = std::size_t{64} << 10;

// The input, read a byte at a time; 0 once it runs out.
class Input {
  public:
    explicit Input(std::string_view bytes) : bytes_(bytes) {}
    bool empty() const { return bytes_.empty(); }
    uint8_t byte() {
        if (bytes_.empty()) return 0;
        const auto b = static_cast<uint8_t>(bytes_.front());
        bytes_.remove_prefix(1);
        return b;
    }
    std::string_view take(std::size_t n) {
        const std::string_view taken = bytes_.substr(0, n);
        bytes_.remove_prefix(taken.size());
        return taken;
    }
    std::string_view rest() const { return bytes_; }

  private:
    std::string_view bytes_;
};

// A decimal number within 64 bits; none for anything else.
std::optional<uint64_t> number(std::string_view digits) {
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return value;
}

// 0 to about 124 KiB (twice the largest room), evenly spread over the powers of two.
std::size_t size_of(uint8_t b) {
    return (((std::size_t{16} + (b & 15U)) << (b >> 4U)) >> 3U) - 2;
}

// Lines of 'x' of mail length, `n` bytes in all.
std::string filler_lines(std::size_t n) {
    std::string out;
    out.reserve(n);
    while (out.size() < n) {
        const std::size_t line = std::min<std::size_t>(78, n - out.size());
        out.append(line, 'x');
        if (out.size() + 2 <= n) out += "\r\n";
    }
    return out;
}

// A message whose subject names the UID its record names (`claim`, "lone" for a record without
// one), so that a body landing on another UID shows. `kind` picks how it strays from a plain
// dated application.
std::string message_for(std::string_view claim, unsigned kind, std::size_t pad, FetchPart part) {
    if (kind == 3) return "";                                               // an empty literal
    if (kind == 6) return std::string(std::max<std::size_t>(pad, 1), 'x');  // no header at all
    std::string message = fmt::format("From: A <a@example.net>\r\nSubject: {} {}\r\n",
                                      kind == 4 ? "other" : "analyst", claim);
    if (kind == 1) message += "Date: Fri, 01 Jan 1999 10:00:00 +0000\r\n";
    if (kind == 7) message += "Date: someday\r\n";
    if (kind != 1 && kind != 2 && kind != 7) message += "Date: Mon, 01 Jun 2026 10:00:00 +0000\r\n";
    if (kind == 5) {
        // A header block that does not end: the date cannot be settled from it.
        if (part == FetchPart::Whole) message += filler_lines(pad);
        return message;
    }
    message += "\r\n";
    if (part == FetchPart::Whole) message += "body\r\n" + filler_lines(pad);
    // The undated kind ends its lines with LF alone, as some servers store mail.
    if (kind == 2) std::erase(message, '\r');
    return message;
}

// What a record answers: a command the client sent, or a UID nobody asked for.
struct Target {
    uint64_t uid = 0;
    FetchPart part = FetchPart::Whole;
    std::size_t sequence = 1;
};

struct Command {
    std::string tag;
    Target target;
    bool tagged = false;  // the server sent its tagged reply
};

// The server's side of the connection: it reads the client's commands as they are written and
// plays the script as the client reads.
class FolderServer {
  public:
    FolderServer(std::string_view script, std::size_t chunk, bool stall,
                 std::span<const uint64_t> uids)
        : script_(script), chunk_(chunk), stall_(stall), uids_(uids) {}

    Result<std::size_t> read(std::span<char> into) {
        if (++reads_ > kMaxReads) {
            ended_ = true;
            output_.clear();
            position_ = 0;
        }
        if (position_ == output_.size()) {
            output_.clear();
            position_ = 0;
            while (output_.empty() && !ended_) step();
        }
        if (position_ == output_.size()) {
            if (stall_) return std::unexpected(Error{"timed out"});
            return 0;
        }
        const std::size_t n = std::min({into.size(), chunk_, output_.size() - position_});
        std::copy_n(output_.data() + position_, n, into.data());
        position_ += n;
        return n;
    }

    Result<void> write(std::string_view bytes) {
        // A server that closed the connection takes nothing more once the client has read all
        // it sent; a stalled one never closes.
        if (ended_ && !stall_ && position_ == output_.size()) {
            return std::unexpected(Error{"broken pipe"});
        }
        written_.append(bytes);
        for (std::size_t end = written_.find("\r\n"); end != std::string::npos;
             end = written_.find("\r\n")) {
            command(std::string_view(written_).substr(0, end));
            written_.erase(0, end + 2);
        }
        return {};
    }

    // Only whole records were sent, each read as the record it is (no raw bytes, no filler, no
    // literal announced longer than sent), so the UID a body names is the UID its record names.
    bool aligned() const { return aligned_; }
    std::size_t sent() const { return sent_; }
    // The client's clock: it moves only when the script makes the client wait.
    std::chrono::steady_clock::time_point now() const {
        return std::chrono::steady_clock::time_point{} + waited_;
    }

  private:
    // A line the client wrote: a fetch that changes nothing on the server, or LOGOUT.
    void command(std::string_view line) {
        const std::size_t space = line.find(' ');
        check(space != std::string_view::npos, "every command has a tag");
        const std::string_view tag = line.substr(0, space);
        check(tag == fmt::format("A{:04}", ++tags_), "tags count up from A0001");
        const std::string_view rest = line.substr(space + 1);
        if (rest == "LOGOUT") {
            ended_ = true;
            output_ += fmt::format("* BYE\r\n{} OK\r\n", tag);
            return;
        }
        static constexpr std::string_view kFetch = "UID FETCH ";
        check(rest.starts_with(kFetch), "only UID FETCH and LOGOUT are sent");
        std::string_view tail = rest.substr(kFetch.size());
        const std::size_t digits = tail.find(' ');
        check(digits != std::string_view::npos, "a fetch names its items");
        const std::optional<uint64_t> uid = number(tail.substr(0, digits));
        check(uid && std::ranges::find(uids_, *uid) != uids_.end(),
              "only the folder's UIDs are fetched");
        tail.remove_prefix(digits + 1);
        check(tail == "(BODY.PEEK[])" || tail == "(BODY.PEEK[HEADER])",
              "bodies are fetched with BODY.PEEK, which sets no flag");
        const FetchPart part = tail == "(BODY.PEEK[])" ? FetchPart::Whole : FetchPart::Header;
        commands_.push_back({std::string(tag), {*uid, part, commands_.size() + 1}, false});
    }

    // The command that `k` picks among those still open; among all when none is; none before
    // the first.
    Command* pick(unsigned k) {
        std::vector<Command*> open;
        for (Command& c : commands_) {
            if (!c.tagged) open.push_back(&c);
        }
        if (open.empty()) {
            if (commands_.empty()) return nullptr;
            return &commands_[(k & 7U) % commands_.size()];
        }
        const std::size_t at = (k & 7U) % open.size();
        return (k & 8U) != 0 ? open[open.size() - 1 - at] : open[at];
    }

    // An untagged FETCH record. `form`: bits 0-1 the UID item (before the body, after it, none,
    // both), bit 2 the other section, bit 3 a non-synchronising literal, bit 4 a FLAGS item
    // first, bits 5-7 the message's kind (message_for). `lie`, when given, announces the literal
    // longer than it is: by a little or a lot, as the largest literal allowed (rarely: its
    // reservation is slow to free under the sanitizer), one byte more, or past 64 bits.
    static std::string record(const Target& target, uint8_t form, std::size_t pad,
                              std::optional<uint8_t> lie = std::nullopt) {
        static constexpr std::array<uint64_t, 8> kMore = {
            1, 2, 1000, 70'000, uint64_t{1} << 20, uint64_t{16} << 20, 0, 0};
        const unsigned placement = form & 3U;
        FetchPart part = target.part;
        if ((form & 4U) != 0)
            part = part == FetchPart::Whole ? FetchPart::Header : FetchPart::Whole;
        const std::string claim = placement == 2 ? "lone" : std::to_string(target.uid);
        const std::string body = message_for(claim, form >> 5U, pad, part);
        std::string announced = std::to_string(body.size());
        if (lie == 0xff) {
            announced = std::to_string(accounts::kMaxImapLiteralBytes);
        } else if (lie && (*lie & 7U) == 6) {
            announced = std::to_string(accounts::kMaxImapLiteralBytes + 1);
        } else if (lie && (*lie & 7U) == 7) {
            announced = "99999999999999999999999";
        } else if (lie) {
            announced = std::to_string(body.size() + kMore[*lie & 7U]);
        }
        std::string out = fmt::format("* {} FETCH (", target.sequence);
        if (placement == 0 || placement == 3) out += fmt::format("UID {} ", target.uid);
        if ((form & 16U) != 0) out += "FLAGS (\\Seen) ";
        out += fmt::format("BODY[{}] {{{}{}}}\r\n", part == FetchPart::Header ? "HEADER" : "",
                           announced, (form & 8U) != 0 ? "+" : "");
        out += body;
        if (placement == 1 || placement == 3) out += fmt::format(" UID {}", target.uid);
        out += ")\r\n";
        return out;
    }

    // The tagged reply; `status` & 7 picks its text. The last is no tagged reply at all.
    void tag_line(Command& c, uint8_t status) {
        static constexpr std::array<std::string_view, 7> kStatus = {
            "OK", "OK Fetch completed.", "NO", "BAD", "ok", "", "OK \xff\xfe"};
        if ((status & 7U) == 7) {
            output_ += c.tag + "\r\n";
            return;
        }
        output_ += fmt::format("{} {}\r\n", c.tag, kStatus[status & 7U]);
        c.tagged = true;
    }

    void emit_record(std::string bytes) {
        output_ += bytes;
        last_record_ = std::move(bytes);
    }

    // Plays one step of the script; the end of the script, or too much sent, ends the stream.
    void step() {
        if (script_.empty() || sent_ >= kMaxServerBytes) {
            ended_ = true;
            return;
        }
        const uint8_t code = script_.byte();
        const unsigned k = code >> 4U;
        const std::size_t before = output_.size();
        switch (code & 15U) {
            case 1:  // the server keeps the client waiting, 10 to 160 seconds
                waited_ += std::chrono::seconds(10) * (k + 1);
                break;
            case 0:  // a plain answer: the record, then the tagged OK
            case 2:  // the same with a padded message
                if (Command* c = pick(k)) {
                    const std::size_t pad = (code & 15U) == 2 ? size_of(script_.byte()) : 0;
                    emit_record(record(c->target, 0, pad));
                    tag_line(*c, 0);
                }
                break;
            case 3:  // a record, as `form` says
                if (Command* c = pick(k)) {
                    const uint8_t form = script_.byte();
                    emit_record(record(c->target, form, size_of(script_.byte())));
                }
                break;
            case 4:  // a tagged reply
                if (Command* c = pick(k)) tag_line(*c, script_.byte());
                break;
            case 5: {  // a record for a UID nobody asks for, or one answered already
                const uint8_t form = script_.byte();
                const std::size_t pad = size_of(script_.byte());
                Target stray{7'777'777, (k & 2U) != 0 ? FetchPart::Header : FetchPart::Whole, 1};
                if ((k & 1U) != 0) {
                    const auto answered =
                        std::ranges::find_if(commands_, [](const Command& c) { return c.tagged; });
                    if (answered != commands_.end()) stray = answered->target;
                }
                emit_record(record(stray, form, pad));
                break;
            }
            case 6:  // the last record again
                output_ += last_record_;
                break;
            case 7:  // untagged data that answers nothing
                if (Command* c = pick(k)) {
                    static constexpr std::array<std::string_view, 4> kUntagged = {
                        "* {0} FETCH (FLAGS (\\Seen) UID {1})\r\n", "* {0} EXISTS\r\n",
                        "* OK [ALERT] still here\r\n", "+ go on\r\n"};
                    output_ += fmt::format(fmt::runtime(kUntagged[script_.byte() & 3U]),
                                           c->target.sequence, c->target.uid);
                }
                break;
            case 8: {  // raw bytes
                aligned_ = false;
                const std::size_t n = script_.byte();
                output_ += script_.take(n);
                break;
            }
            case 9:  // a long run of filler, ending its line or not
                aligned_ = false;
                output_.append(size_of(script_.byte()), 'x');
                if ((k & 1U) != 0) output_ += "\r\n";
                break;
            case 10:  // a record that grows by many pieces: empty literals between long lines
                if (Command* c = pick(k)) {
                    const std::size_t count = 1 + (script_.byte() & 15U);
                    const std::size_t line =
                        std::min(size_of(script_.byte()), kMaxServerBytes / count);
                    output_ += fmt::format("* {} FETCH (UID {} X {{0}}\r\n", c->target.sequence,
                                           c->target.uid);
                    for (std::size_t i = 0; i < count; ++i) {
                        output_.append(line, 'x');
                        output_ += " {0}\r\n";
                    }
                    output_ += ")\r\n";
                }
                break;
            case 11:  // the connection ends here
                ended_ = true;
                break;
            case 12:  // the connection ends within a record
                if (Command* c = pick(k)) {
                    const uint8_t form = script_.byte();
                    const std::string whole = record(c->target, form, size_of(script_.byte()));
                    output_ += whole.substr(0, whole.size() * script_.byte() / 256);
                }
                ended_ = true;
                break;
            case 13:  // every open command answered at once (see batch)
                batch(k);
                break;
            case 14:  // reads of another size from here on
                chunk_ = kChunks[k & 7U];
                break;
            case 15:  // a record whose literal is announced longer than it is
                if (Command* c = pick(k)) {
                    aligned_ = false;
                    const uint8_t form = script_.byte();
                    const std::size_t pad = size_of(script_.byte());
                    emit_record(record(c->target, form, pad, script_.byte()));
                }
                break;
            default:
                break;
        }
        sent_ += output_.size() - before;
    }

    // Every open command answered with a plain record: `k` bit 0 newest first, bit 1 the tagged
    // replies after all the records (as a server answering side by side may send them), bit 2
    // the UID after the literal, bit 3 the tagged replies in the other order.
    void batch(unsigned k) {
        std::vector<Command*> open;
        for (Command& c : commands_) {
            if (!c.tagged) open.push_back(&c);
        }
        if ((k & 1U) != 0) std::ranges::reverse(open);
        const uint8_t form = (k & 4U) != 0 ? 1 : 0;
        std::vector<Command*> tags = open;
        if ((k & 8U) != 0) std::ranges::reverse(tags);
        for (std::size_t i = 0; i < open.size(); ++i) {
            emit_record(record(open[i]->target, form, 0));
            if ((k & 2U) == 0) tag_line(*tags[i], 0);
        }
        if ((k & 2U) != 0) {
            for (Command* c : tags) tag_line(*c, 0);
        }
    }

    Input script_;
    std::size_t chunk_;
    bool stall_;
    std::span<const uint64_t> uids_;
    std::string output_;  // played and not yet handed out from `position_` on
    std::size_t position_ = 0;
    std::size_t sent_ = 0;
    std::size_t reads_ = 0;
    bool ended_ = false;
    bool aligned_ = true;
    std::chrono::steady_clock::duration waited_{};
    std::string written_;  // what the client wrote of a line not yet ended
    uint32_t tags_ = 0;
    std::vector<Command> commands_;
    std::string last_record_;
};

class ServerStream final : public platform::ByteStream {
  public:
    explicit ServerStream(FolderServer& server) : server_(server) {}
    Result<std::size_t> read_some(std::span<char> buffer) override { return server_.read(buffer); }
    Result<void> write_all(std::string_view bytes) override { return server_.write(bytes); }

  private:
    FolderServer& server_;
};

std::vector<uint64_t> folder_uids(std::size_t count, unsigned pattern) {
    std::vector<uint64_t> uids;
    uint64_t state = 0x9e3779b97f4a7c15U * (count + 1);
    for (std::size_t i = 0; i < count; ++i) {
        switch (pattern & 3U) {
            case 0:
                uids.push_back(i + 1);
                break;
            case 1:  // each listed twice: fetched twice
                uids.push_back(i / 2 + 1);
                break;
            case 2:
                uids.push_back(UINT64_MAX - i);
                break;
            default:
                state = state * 6364136223846793005U + 1442695040888963407U;
                uids.push_back(state >> 40U);
                break;
        }
    }
    return uids;
}

// The heap in use at its highest while armed, above where it stood when armed, counted on every
// thread. Blocks freed while armed that were allocated before count against it, so it may come
// out low but never high.
struct HeapWatch {
    std::atomic<bool> armed = false;
    std::atomic<int64_t> live = 0;
    std::atomic<int64_t> peak = 0;
};
HeapWatch& heap_watch() {
    static HeapWatch watch;
    return watch;
}
void on_malloc(const volatile void* /*block*/, size_t size) {
    HeapWatch& watch = heap_watch();
    if (!watch.armed.load(std::memory_order_relaxed)) return;
    const int64_t now =
        watch.live.fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size);
    int64_t seen = watch.peak.load();
    while (now > seen && !watch.peak.compare_exchange_weak(seen, now)) {
    }
}
void on_free(const volatile void* block) {
    HeapWatch& watch = heap_watch();
    if (!watch.armed.load(std::memory_order_relaxed) || block == nullptr) return;
    watch.live.fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(block)));
}
template <class Run>
uint64_t peak_heap_during(const Run& run) {
    static const bool installed =
        __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
    check(installed, "the heap can be watched");
    HeapWatch& watch = heap_watch();
    watch.live = 0;
    watch.peak = 0;
    watch.armed = true;
    run();
    watch.armed = false;
    return static_cast<uint64_t>(watch.peak.load());
}

// A failure the scan may end with: its own sentences, naming no server detail.
bool known_failure(std::string_view message, std::span<const uint64_t> uids) {
    if (message == accounts::kImapConnectionFailed || message == accounts::kImapServerStalled ||
        message ==
            "The IMAP server sent its replies too far out of order to hold them in memory; the "
            "scan was stopped.") {
        return true;
    }
    for (const std::string_view prefix :
         {"Could not fetch message UID ", "Empty response for message UID ",
          "Could not read message UID "}) {
        if (!message.starts_with(prefix) || !message.ends_with('.')) continue;
        const std::optional<uint64_t> uid =
            number(message.substr(prefix.size(), message.size() - prefix.size() - 1));
        if (uid && std::ranges::find(uids, *uid) != uids.end()) return true;
    }
    return false;
}

// The UID a hit's key names.
uint64_t hit_uid(std::string_view id) {
    static constexpr std::string_view kPrefix = "imap:0042:";
    check(id.starts_with(kPrefix), "a hit is keyed by the folder's UIDVALIDITY");
    const std::optional<uint64_t> uid = number(id.substr(kPrefix.size()));
    check(uid.has_value(), "a hit's key ends in its UID");
    return *uid;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input input(tessivo::fuzz::as_bytes(data, size));
    const uint8_t flags = input.byte();
    const uint8_t room = input.byte();
    const uint8_t reads = input.byte();
    const std::size_t count = input.byte();
    const std::vector<uint64_t> uids = folder_uids(count, input.byte());

    // Several workers cost a thread start each per input, so a quarter of the inputs have them.
    static constexpr std::array<size_t, 4> kWorkers = {1, 1, 1, 3};
    const size_t workers = kWorkers[flags & 3U];
    Criteria criteria;
    if ((flags & 4U) != 0) criteria.since = std::chrono::year(2026) / std::chrono::May / 1;
    static constexpr std::array<uint64_t, 4> kLimits = {0, 1, 2, 5};
    criteria.limit = kLimits[(flags >> 5U) & 3U];
    if ((flags & 128U) == 0) criteria.keywords = {"analyst"};
    const ImapFetchBounds bounds{std::size_t{1} + (room >> 3U), uint64_t{512} << (room & 7U)};

    FolderServer server(input.rest(), kChunks[reads & 7U], (flags & 8U) != 0, uids);
    accounts::ImapReplyLimits limits;
    limits.now = [&server] { return server.now(); };
    if ((flags & 16U) != 0) limits.untagged = 8;
    accounts::ImapSession session;
    session.uids = uids;
    session.uidvalidity = "0042";
    session.connection = std::make_unique<accounts::ImapConnection>(
        std::make_unique<ServerStream>(server), std::move(limits));

    std::vector<std::pair<uint64_t, std::string>> hits;  // UID and subject
    const HitStep step = [&](SearchHit&& hit, const mime::Message&) {
        hits.emplace_back(hit_uid(hit.id), std::move(hit.subject));
        return Step::GoOn;
    };
    const ProgressStep progress = [&](const ScanProgress& p) {
        if (const auto* opened = std::get_if<FolderOpened>(&p)) {
            check(opened->messages == uids.size(), "the folder opens with all its messages");
        } else if (const auto* checked = std::get_if<FolderProgress>(&p)) {
            check(checked->checked % 100 == 0 && checked->checked <= checked->total,
                  "progress counts every 100th message of the folder");
        }
    };
    Result<void> result;
    uint64_t peak = 0;
    {
        ImapFolderSource source(std::move(session), "jobs@example.org", "Jobs", bounds);
        peak = peak_heap_during(
            [&] { result = scan_messages(source, criteria, step, progress, workers); });
    }

    if (!result) check(known_failure(result.error().message, uids), "a failure is the scan's own");
    check(criteria.limit == 0 || hits.size() <= criteria.limit, "the limit holds");
    for (std::size_t i = 0; i < hits.size(); ++i) {
        const auto& [uid, subject] = hits[i];
        check(std::ranges::find(uids, uid) != uids.end(), "a hit is a message of the folder");
        check(i == 0 || uid <= hits[i - 1].first, "hits come newest UID first");
        if (!server.aligned()) continue;
        // A subject of ours ends in the UID its record named, or in "lone" without one.
        const std::optional<uint64_t> claim = number(subject.substr(subject.rfind(' ') + 1));
        if (claim) check(*claim == uid, "a body lands only on its own UID");
    }
    // The fetched bytes stay within the bytes in flight and one whole reply beyond them (a
    // message larger than the room); besides them, the buffers of the reader and what parsing
    // and matching the bytes sent may take.
    const uint64_t allowed = bounds.bytes + accounts::kMaxImapReplyBytes +
                             4 * accounts::kImapBufferBytes + 16 * server.sent() +
                             (uint64_t{4} << 20);
    check(peak <= allowed, "the heap stays within the room");
    return 0;
}
