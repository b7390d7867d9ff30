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
// folder and LOGOUT, each under a fresh tag, with no more commands open than the messages in
// flight; hits come newest UID first, keyed by the folder's UIDVALIDITY and a UID it lists, no
// more than the limit; progress counts every 100th message of the folder and the hits before
// it; a failure is one of the scan's own sentences. While the server sends nothing but whole
// records it knows what each command's reply brought, so the scan must come out as the script
// made it: every message answered OK with its body gives exactly the hits of those bodies, in
// order; a hit comes only from a body answered OK and names the UID it was sent for, whether its
// record named one or not; a message fails only with the sentence of what its reply lacked (a
// status other than OK, no body or an empty one); the connection's failure only where the script
// left a message unanswered, or let the client give up early (a reply too slow or with too many
// records, replies out of order). The heap, the server's own aside, never grows past the bytes
// in flight, the largest message and the largest record announced, the records sent ahead of
// their tagged replies, what matching takes per worker and a small margin.
#include <fmt/format.h>
#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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
#include "mime/date.hpp"
#include "mime/parser.hpp"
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
// What reading a record takes besides its bytes: its line end and the room kept after a literal.
constexpr std::size_t kRecordSlack = 512;
// Matching a message takes a few times its size (its decoded text and the forms searched), on
// each worker at once.
constexpr uint64_t kMatchCost = 8;
// The heap besides: the parsed messages' small parts, hits, the pipeline's bookkeeping.
constexpr uint64_t kMargin = uint64_t{64} << 10;

// Set while this thread plays the server: the heap the server takes is not the client's.
thread_local bool serving = false;
struct Serving {
    Serving() { serving = true; }
    ~Serving() { serving = false; }
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;
};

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

// A message whose subject names the UID it was sent for, whether or not its record names one, so
// that a body landing on another UID shows. `kind` picks how it strays from a plain dated
// application.
std::string message_for(uint64_t claim, unsigned kind, std::size_t pad, FetchPart part) {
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

// What a body of `kind` (message_for) gives the scan: a hit when its subject names the keyword
// (not "other", and not the headerless kind) and its date passes the range (not undated, not
// unreadable, not old).
bool kind_hits(unsigned kind, bool dated, bool keyword) {
    const bool subject_matches = kind != 4 && kind != 6;
    const bool date_passes = kind == 0 || kind == 4 || kind == 5;
    return (!keyword || subject_matches) && (!dated || date_passes);
}
// A header block of `kind` settles its message outside the range: the block ends, and its date
// is old, missing or unreadable.
bool kind_ruled_out_by_header(unsigned kind) {
    return kind == 1 || kind == 2 || kind == 6 || kind == 7;
}
constexpr unsigned kEmptyKind = 3;

// What a record answers: a command the client sent, or a UID nobody asked for.
struct Target {
    uint64_t uid = 0;
    FetchPart part = FetchPart::Whole;
    std::size_t sequence = 1;
};

// Whether a command's reply brought a body the client keeps: none, one of a known kind, or one
// that it may or may not have kept (the client sent another command while the record was on its
// way, which changes who may take it).
enum class Delivery : uint8_t { None, Sure, Unsure };

struct Command {
    std::string tag;
    Target target;
    bool tagged = false;  // the server sent its tagged reply
    bool ok = false;      // ... and it said OK
    Delivery delivered = Delivery::None;
    unsigned kind = 0;      // of the body delivered
    std::size_t holds = 0;  // bytes of records kept for it until its tagged reply
};

// A FETCH record as the client reads it: the section it carries, the UID it names (none for a
// lone record) and the kind of its body.
struct Sent {
    uint64_t uid = 0;
    FetchPart part = FetchPart::Whole;
    bool names_uid = true;
    unsigned kind = 0;
    std::optional<std::size_t> owner;  // the command that takes it, when one does
};

// The server's side of the connection: it reads the client's commands as they are written and
// plays the script as the client reads. While it sends only whole records it knows which command
// each record and tagged reply answers, as the client must read them: a record belongs to the
// oldest open command of its UID and section that holds none yet, a lone record to the only
// open command; a tagged reply answers its command once.
class FolderServer {
  public:
    FolderServer(std::string_view script, std::size_t chunk, bool stall,
                 std::span<const uint64_t> uids, std::size_t in_flight,
                 const accounts::ImapReplyLimits& limits)
        : script_(script),
          chunk_(chunk),
          stall_(stall),
          uids_(uids),
          in_flight_(in_flight),
          untagged_limit_(limits.untagged),
          wait_limit_(limits.wait) {}

    Result<std::size_t> read(std::span<char> into) {
        const Serving turn;
        if (++reads_ > kMaxReads) {
            // What was not handed out yet never reaches the client.
            if (position_ < output_.size()) cut_ = true;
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
        const Serving turn;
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
    // literal announced longer than sent), so the commands know what their replies brought.
    bool aligned() const { return aligned_; }
    // The client may have ended the scan before the script says: a reply kept it waiting past
    // its allowance or brought more untagged records than it takes, replies came out of order
    // (which may leave too little room for the oldest), or the reads ran out mid-script.
    bool may_end_early() const { return may_stall_ || out_of_order_ || cut_; }
    std::size_t sent() const { return sent_; }
    // The largest literal any record announced: the client may reserve that much for it.
    uint64_t largest_literal() const { return largest_literal_; }
    // The most that reading one record may take (see note_read); once the server no longer
    // knows where records end, all it sent may be one.
    uint64_t largest_read() const {
        return aligned_ ? largest_read_ : std::max(largest_read_, 3 * sent_ + kRecordSlack);
    }
    // The most bytes of records sent ahead of their commands' tagged replies at once (every
    // byte sent, once the server knows no longer which command a record answers).
    uint64_t most_ahead() const { return aligned_ ? most_ahead_ : sent_; }
    // The first fetch of `uid` for `part`, if the client sent one.
    const Command* fetch_of(uint64_t uid, FetchPart part) const {
        const auto found = std::ranges::find_if(commands_, [&](const Command& c) {
            return c.target.uid == uid && c.target.part == part;
        });
        return found == commands_.end() ? nullptr : &*found;
    }
    bool any_fetch(uint64_t uid, FetchPart part,
                   const std::function<bool(const Command&)>& ok) const {
        return std::ranges::any_of(commands_, [&](const Command& c) {
            return c.target.uid == uid && c.target.part == part && ok(c);
        });
    }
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
        commands_.push_back({std::string(tag), {*uid, part, commands_.size() + 1}});
        // Every open command is a message asked for and not yet handed on.
        check(open_count() <= in_flight_, "no more messages in flight than the bound");
        // A record sent before this command and perhaps read after it: the new command may take
        // it, or make a lone record find two commands open.
        Command& sent_now = commands_.back();
        for (const Sent& s : unsettled_) {
            if (!s.names_uid && s.owner) {
                commands_[*s.owner].delivered = Delivery::Unsure;
            } else if (!s.owner && s.part == part && (!s.names_uid || s.uid == *uid) &&
                       sent_now.delivered == Delivery::None) {
                sent_now.delivered = Delivery::Unsure;
            }
        }
    }

    std::size_t open_count() const {
        return static_cast<std::size_t>(
            std::ranges::count_if(commands_, [](const Command& c) { return !c.tagged; }));
    }
    bool oldest_open(const Command& c) const {
        const auto first =
            std::ranges::find_if(commands_, [](const Command& o) { return !o.tagged; });
        return first != commands_.end() && &*first == &c;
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

    // How a record for `target` made with `form` (see record) reads.
    static Sent sent_of(const Target& target, uint8_t form) {
        FetchPart part = target.part;
        if ((form & 4U) != 0) {
            part = part == FetchPart::Whole ? FetchPart::Header : FetchPart::Whole;
        }
        return {target.uid, part, (form & 3U) != 2, static_cast<unsigned>(form >> 5U), {}};
    }

    // An untagged FETCH record. `form`: bits 0-1 the UID item (before the body, after it, none,
    // both), bit 2 the other section, bit 3 a non-synchronising literal, bit 4 a FLAGS item
    // first, bits 5-7 the message's kind (message_for). `lie`, when given, announces the literal
    // longer than it is: by a little or a lot, as the largest literal allowed (rarely: its
    // reservation is slow to free under the sanitizer), one byte more, or past 64 bits.
    std::string record(const Target& target, uint8_t form, std::size_t pad,
                       std::optional<uint8_t> lie = std::nullopt) {
        static constexpr std::array<uint64_t, 8> kMore = {
            1, 2, 1000, 70'000, uint64_t{1} << 20, uint64_t{16} << 20, 0, 0};
        const unsigned placement = form & 3U;
        const Sent sent = sent_of(target, form);
        const std::string body = message_for(target.uid, sent.kind, pad, sent.part);
        uint64_t announced = body.size();
        std::string announced_text;
        if (lie == 0xff) {
            announced = accounts::kMaxImapLiteralBytes;
        } else if (lie && (*lie & 7U) == 6) {
            announced = accounts::kMaxImapLiteralBytes + 1;
        } else if (lie && (*lie & 7U) == 7) {
            announced_text = "99999999999999999999999";
        } else if (lie) {
            announced = body.size() + kMore[*lie & 7U];
        }
        if (announced_text.empty()) {
            announced_text = std::to_string(announced);
            largest_literal_ = std::max(largest_literal_, announced);
        }
        std::string out = fmt::format("* {} FETCH (", target.sequence);
        if (placement == 0 || placement == 3) out += fmt::format("UID {} ", target.uid);
        if ((form & 16U) != 0) out += "FLAGS (\\Seen) ";
        out += fmt::format("BODY[{}] {{{}{}}}\r\n", sent.part == FetchPart::Header ? "HEADER" : "",
                           announced_text, (form & 8U) != 0 ? "+" : "");
        out += body;
        if (placement == 1 || placement == 3) out += fmt::format(" UID {}", target.uid);
        out += ")\r\n";
        note_read(announced + 3 * (out.size() - body.size()));
        return out;
    }

    // What reading a record of `bytes` may take at once: a record of many pieces grows by
    // doubling, and a growth copies from the old block while it still lives.
    void note_read(uint64_t bytes) {
        largest_read_ = std::max(largest_read_, bytes + kRecordSlack);
    }

    // A record the client reads as one that is not a tagged reply: a reply may bring only so
    // many.
    void untagged_record() {
        if (++untagged_ > untagged_limit_) may_stall_ = true;
    }

    // The record goes to the command the client gives it to, if any. `whole`: the client reads
    // it whole; else it may or may not.
    void deliver(Sent sent, bool whole, std::size_t bytes) {
        untagged_record();
        if (!aligned_) return;
        std::vector<Command*> takers;
        if (sent.names_uid) {
            for (Command& c : commands_) {
                if (!c.tagged && c.target.uid == sent.uid && c.target.part == sent.part &&
                    c.delivered != Delivery::Sure) {
                    takers.push_back(&c);
                }
            }
        } else if (open_count() == 1) {
            Command& only =
                *std::ranges::find_if(commands_, [](const Command& c) { return !c.tagged; });
            if (only.target.part == sent.part && only.delivered != Delivery::Sure) {
                takers.push_back(&only);
            }
        }
        if (!takers.empty()) {
            Command& owner = *takers.front();
            if (!oldest_open(owner)) out_of_order_ = true;
            sent.owner = static_cast<std::size_t>(&owner - commands_.data());
            // The client may keep every record that came before its tagged reply, and grows
            // each by a little more than its literal.
            owner.holds += bytes + kRecordSlack;
            ahead_ += bytes + kRecordSlack;
            most_ahead_ = std::max(most_ahead_, ahead_);
            if (owner.delivered == Delivery::None && whole) {
                owner.delivered = Delivery::Sure;
                owner.kind = sent.kind;
            } else {
                // The one before may or may not hold a record already: either may take it.
                owner.delivered = Delivery::Unsure;
                if (takers.size() > 1) takers[1]->delivered = Delivery::Unsure;
            }
        }
        unsettled_.push_back(sent);
    }

    void emit_record(std::string bytes, Sent sent) {
        output_ += bytes;
        deliver(sent, true, bytes.size());
        last_record_ = std::move(bytes);
        last_sent_ = sent;
    }

    // The tagged reply; `status` & 7 picks its text. The last is no tagged reply at all.
    void tag_line(Command& c, uint8_t status) {
        static constexpr std::array<std::string_view, 7> kStatus = {
            "OK", "OK Fetch completed.", "NO", "BAD", "ok", "", "OK \xff\xfe"};
        if ((status & 7U) == 7) {
            output_ += c.tag + "\r\n";
            untagged_record();
            return;
        }
        output_ += fmt::format("{} {}\r\n", c.tag, kStatus[status & 7U]);
        if (c.tagged) {
            // A second tagged reply answers nothing.
            untagged_record();
            return;
        }
        if (!oldest_open(c)) out_of_order_ = true;
        c.tagged = true;
        ahead_ -= std::exchange(c.holds, 0);
        c.ok = (status & 7U) == 0 || (status & 7U) == 1 || (status & 7U) == 4 || (status & 7U) == 6;
        untagged_ = 0;
        waited_since_tag_ = {};
    }

    // Plays one step of the script; the end of the script, or too much sent, ends the stream.
    void step() {
        // The client has read all that was sent before: no record of it is on its way.
        unsettled_.clear();
        if (script_.empty() || sent_ >= kMaxServerBytes) {
            ended_ = true;
            return;
        }
        const uint8_t code = script_.byte();
        const unsigned k = code >> 4U;
        const std::size_t before = output_.size();
        switch (code & 15U) {
            case 1: {  // the server keeps the client waiting, 10 to 160 seconds
                const auto wait = std::chrono::seconds(10) * (k + 1);
                waited_ += wait;
                waited_since_tag_ += wait;
                if (waited_since_tag_ >= wait_limit_) may_stall_ = true;
                break;
            }
            case 0:  // a plain answer: the record, then the tagged OK
            case 2:  // the same with a padded message
                if (Command* c = pick(k)) {
                    const std::size_t pad = (code & 15U) == 2 ? size_of(script_.byte()) : 0;
                    emit_record(record(c->target, 0, pad), sent_of(c->target, 0));
                    tag_line(*c, 0);
                }
                break;
            case 3:  // a record, as `form` says
                if (Command* c = pick(k)) {
                    const uint8_t form = script_.byte();
                    emit_record(record(c->target, form, size_of(script_.byte())),
                                sent_of(c->target, form));
                }
                break;
            case 4:  // a tagged reply
                if (Command* c = pick(k)) tag_line(*c, script_.byte());
                break;
            case 5: {  // a record for a UID nobody asks for, or one answered already
                // It always names its UID: without one it would be the only open command's, and
                // its body would name another.
                uint8_t form = script_.byte();
                if ((form & 3U) == 2) form &= ~uint8_t{3};
                const std::size_t pad = size_of(script_.byte());
                Target stray{7'777'777, (k & 2U) != 0 ? FetchPart::Header : FetchPart::Whole, 1};
                if ((k & 1U) != 0) {
                    const auto answered =
                        std::ranges::find_if(commands_, [](const Command& c) { return c.tagged; });
                    if (answered != commands_.end()) stray = answered->target;
                }
                emit_record(record(stray, form, pad), sent_of(stray, form));
                break;
            }
            case 6:  // the last record again
                // Only one that names its UID: a lone one would be the next command's to take.
                if (!last_record_.empty() && last_sent_.names_uid) {
                    output_ += last_record_;
                    deliver(last_sent_, true, last_record_.size());
                }
                break;
            case 7:  // untagged data that answers nothing
                if (Command* c = pick(k)) {
                    static constexpr std::array<std::string_view, 4> kUntagged = {
                        "* {0} FETCH (FLAGS (\\Seen) UID {1})\r\n", "* {0} EXISTS\r\n",
                        "* OK [ALERT] still here\r\n", "+ go on\r\n"};
                    output_ += fmt::format(fmt::runtime(kUntagged[script_.byte() & 3U]),
                                           c->target.sequence, c->target.uid);
                    untagged_record();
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
                    note_read(3 * (output_.size() - before));
                    untagged_record();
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
                    // Cut after its closing parenthesis, the record is still read.
                    deliver(sent_of(c->target, form), false, whole.size());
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
                    emit_record(record(c->target, form, pad, script_.byte()),
                                sent_of(c->target, form));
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
            emit_record(record(open[i]->target, form, 0), sent_of(open[i]->target, form));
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
    std::size_t in_flight_;
    std::size_t untagged_limit_;
    std::chrono::steady_clock::duration wait_limit_;
    std::string output_;  // played and not yet handed out from `position_` on
    std::size_t position_ = 0;
    std::size_t sent_ = 0;
    std::size_t reads_ = 0;
    bool ended_ = false;
    bool aligned_ = true;
    bool may_stall_ = false;
    bool out_of_order_ = false;
    bool cut_ = false;
    uint64_t largest_literal_ = 0;
    uint64_t largest_read_ = 0;
    uint64_t ahead_ = 0;
    uint64_t most_ahead_ = 0;
    std::chrono::steady_clock::duration waited_{};
    std::chrono::steady_clock::duration waited_since_tag_{};
    std::size_t untagged_ = 0;  // records since the last tagged reply
    std::string written_;       // what the client wrote of a line not yet ended
    uint32_t tags_ = 0;
    std::vector<Command> commands_;
    // The records sent in this step: the client may read them after the commands it writes next.
    std::vector<Sent> unsettled_;
    std::string last_record_;
    Sent last_sent_;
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
    if (!watch.armed.load(std::memory_order_relaxed) || serving) return;
    const int64_t now =
        watch.live.fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size);
    int64_t seen = watch.peak.load();
    while (now > seen && !watch.peak.compare_exchange_weak(seen, now)) {
    }
}
void on_free(const volatile void* block) {
    HeapWatch& watch = heap_watch();
    if (!watch.armed.load(std::memory_order_relaxed) || serving || block == nullptr) return;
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

constexpr std::string_view kOutOfOrder =
    "The IMAP server sent its replies too far out of order to hold them in memory; the scan was "
    "stopped.";

// A failure of the connection rather than of one message.
bool connection_failure(std::string_view message) {
    return message == accounts::kImapConnectionFailed || message == accounts::kImapServerStalled ||
           message == kOutOfOrder;
}

// The sentences that a failed message ends the scan with.
constexpr std::string_view kNotFetched = "Could not fetch message UID ";
constexpr std::string_view kEmpty = "Empty response for message UID ";
constexpr std::string_view kUnreadable = "Could not read message UID ";

// The UID a message's failure names, and which sentence it is; none for any other text.
std::optional<std::pair<std::string_view, uint64_t>> message_failure(std::string_view message) {
    for (const std::string_view prefix : {kNotFetched, kEmpty, kUnreadable}) {
        if (!message.starts_with(prefix) || !message.ends_with('.')) continue;
        const std::optional<uint64_t> uid =
            number(message.substr(prefix.size(), message.size() - prefix.size() - 1));
        if (uid) return std::pair{prefix, *uid};
    }
    return std::nullopt;
}

// The UID a hit's key names.
uint64_t hit_uid(std::string_view id) {
    static constexpr std::string_view kPrefix = "imap:0042:";
    check(id.starts_with(kPrefix), "a hit is keyed by the folder's UIDVALIDITY");
    const std::optional<uint64_t> uid = number(id.substr(kPrefix.size()));
    check(uid.has_value(), "a hit's key ends in its UID");
    return *uid;
}

// What the script made of one message: a hit, nothing, a failure, no answer (the connection
// ended first), or what the server cannot tell.
enum class Fate : uint8_t { Hit, Quiet, Fails, Unanswered, Unknown };
struct MessageFate {
    Fate fate = Fate::Quiet;
    std::string failure;
};

// The fate of the folder's only message `uid`: its header block's fetch (with a date range)
// may settle it; else its body's fetch does.
MessageFate fate_of(const FolderServer& server, uint64_t uid, bool dated, bool keyword) {
    if (dated) {
        const Command* header = server.fetch_of(uid, FetchPart::Header);
        if (header == nullptr || !header->tagged) return {Fate::Unanswered, {}};
        if (header->ok && header->delivered == Delivery::Unsure) return {Fate::Unknown, {}};
        if (header->ok && header->delivered == Delivery::Sure &&
            kind_ruled_out_by_header(header->kind)) {
            return {Fate::Quiet, {}};
        }
    }
    const Command* whole = server.fetch_of(uid, FetchPart::Whole);
    if (whole == nullptr || !whole->tagged) return {Fate::Unanswered, {}};
    if (!whole->ok) return {Fate::Fails, fmt::format("{}{}.", kNotFetched, uid)};
    if (whole->delivered == Delivery::Unsure) return {Fate::Unknown, {}};
    if (whole->delivered == Delivery::None || whole->kind == kEmptyKind) {
        return {Fate::Fails, fmt::format("{}{}.", kEmpty, uid)};
    }
    return {kind_hits(whole->kind, dated, keyword) ? Fate::Hit : Fate::Quiet, {}};
}

// The scan the script makes of a folder that lists each UID once: the hits of its messages
// newest first, up to the limit, and how it ends.
struct Expected {
    std::vector<uint64_t> hits;
    MessageFate end;  // Quiet: it succeeds
};
Expected expected_scan(const FolderServer& server, std::vector<uint64_t> uids, bool dated,
                       bool keyword, uint64_t limit) {
    std::ranges::sort(uids, std::greater<>());
    Expected expected;
    for (const uint64_t uid : uids) {
        if (limit > 0 && expected.hits.size() == limit) break;
        MessageFate fate = fate_of(server, uid, dated, keyword);
        if (fate.fate == Fate::Hit) {
            expected.hits.push_back(uid);
        } else if (fate.fate != Fate::Quiet) {
            expected.end = std::move(fate);
            break;
        }
    }
    return expected;
}

// Whether the shorter of two lists of hits begins the other.
bool agree_so_far(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
    const std::size_t n = std::min(a.size(), b.size());
    return std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n), b.begin());
}

// The scan ended as the script made it end, with the hits it made in order. It may end earlier
// with a failure of the connection when the server let that happen, with the hits up to there.
void check_expected(const Expected& expected, const Result<void>& result,
                    const std::vector<uint64_t>& hits, bool may_end_early) {
    const bool connection_end = !result && connection_failure(result.error().message);
    if (may_end_early && connection_end) {
        check(agree_so_far(hits, expected.hits) &&
                  (hits.size() <= expected.hits.size() || expected.end.fate == Fate::Unknown),
              "a scan cut short has the hits that the script made before the cut");
        return;
    }
    switch (expected.end.fate) {
        case Fate::Quiet:
            check(result.has_value(), "every message answered OK with its body: the scan succeeds");
            break;
        case Fate::Fails:
            check(!result && result.error().message == expected.end.failure,
                  "the first message that fails ends the scan with the sentence of its failure");
            break;
        case Fate::Unanswered:
            check(connection_end, "a message never answered ends the scan as the connection's");
            break;
        default:  // Unknown: the hits up to that message are known
            check(agree_so_far(hits, expected.hits) && hits.size() >= expected.hits.size(),
                  "the hits before a message of unknown fate are the script's");
            return;
    }
    check(hits == expected.hits, "the hits are exactly those the script made, in order");
}

}  // namespace

// What the process builds once and keeps (compiled patterns, tables read on first use) is built
// before any heap is watched, so that the first input is measured like every other: each kind of
// message read and matched, with and without the keyword and the date range.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    const HitStep step = [](SearchHit&&, const mime::Message&) { return Step::GoOn; };
    const ProgressStep progress = [](const ScanProgress&) {};
    for (const bool dated : {false, true}) {
        for (const bool keyword : {false, true}) {
            Criteria criteria;
            if (dated) criteria.since = std::chrono::year(2026) / std::chrono::May / 1;
            if (keyword) criteria.keywords = {"analyst"};
            const ScanContext context(criteria, step, progress);
            for (unsigned kind = 0; kind < 8; ++kind) {
                for (const FetchPart part : {FetchPart::Whole, FetchPart::Header}) {
                    const std::string bytes = message_for(1, kind, 100, part);
                    (void)header_block_date(bytes);
                    const auto message = mime::parse_message(bytes, part == FetchPart::Header);
                    if (!message) continue;
                    const auto date = mime::message_date(message->headers, std::nullopt);
                    if (context.date_passes(date)) {
                        (void)context.match(*message, message->headers, date, "m", "a");
                    }
                }
            }
        }
    }
    return 0;
}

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
    const bool dated = (flags & 4U) != 0;
    if (dated) criteria.since = std::chrono::year(2026) / std::chrono::May / 1;
    static constexpr std::array<uint64_t, 4> kLimits = {0, 1, 2, 5};
    criteria.limit = kLimits[(flags >> 5U) & 3U];
    const bool keyword = (flags & 128U) == 0;
    if (keyword) criteria.keywords = {"analyst"};
    const ImapFetchBounds bounds{std::size_t{1} + (room >> 3U), uint64_t{512} << (room & 7U)};

    accounts::ImapReplyLimits limits;
    if ((flags & 16U) != 0) limits.untagged = 8;
    FolderServer server(input.rest(), kChunks[reads & 7U], (flags & 8U) != 0, uids, bounds.messages,
                        limits);
    limits.now = [&server] { return server.now(); };
    accounts::ImapSession session;
    session.uids = uids;
    session.uidvalidity = "0042";
    session.connection = std::make_unique<accounts::ImapConnection>(
        std::make_unique<ServerStream>(server), std::move(limits));

    std::vector<uint64_t> hits;
    const HitStep step = [&](SearchHit&& hit, const mime::Message&) {
        const uint64_t uid = hit_uid(hit.id);
        if (server.aligned()) {
            // Every subject of ours ends in the UID its body was sent for.
            const std::optional<uint64_t> claim =
                number(std::string_view(hit.subject).substr(hit.subject.rfind(' ') + 1));
            if (claim) check(*claim == uid, "a body lands only on the UID it was sent for");
        }
        hits.push_back(uid);
        return Step::GoOn;
    };
    uint64_t reported = 0;
    const ProgressStep progress = [&](const ScanProgress& p) {
        if (const auto* opened = std::get_if<FolderOpened>(&p)) {
            check(opened->messages == uids.size(), "the folder opens with all its messages");
        } else if (const auto* checked = std::get_if<FolderProgress>(&p)) {
            reported += 100;
            check(checked->checked == reported && checked->total == uids.size() &&
                      checked->checked <= checked->total && checked->matches == hits.size(),
                  "progress counts every 100th message of the folder and the hits before it");
        }
    };
    Result<void> result;
    uint64_t peak = 0;
    {
        ImapFolderSource source(std::move(session), "jobs@example.org", "Jobs", bounds);
        peak = peak_heap_during(
            [&] { result = scan_messages(source, criteria, step, progress, workers); });
    }

    const std::optional<std::pair<std::string_view, uint64_t>> failed =
        result ? std::nullopt : message_failure(result.error().message);
    if (!result) {
        check(connection_failure(result.error().message) ||
                  (failed && std::ranges::find(uids, failed->second) != uids.end()),
              "a failure is the scan's own");
    }
    check(criteria.limit == 0 || hits.size() <= criteria.limit, "the limit holds");
    for (std::size_t i = 0; i < hits.size(); ++i) {
        check(std::ranges::find(uids, hits[i]) != uids.end(), "a hit is a message of the folder");
        check(i == 0 || hits[i] <= hits[i - 1], "hits come newest UID first");
    }
    if (server.aligned()) {
        // What the replies brought decides: a hit needs its body and an OK, and a message fails
        // only with the sentence of what its reply lacked.
        for (const uint64_t uid : hits) {
            check(server.any_fetch(uid, FetchPart::Whole,
                                   [](const Command& c) {
                                       return c.tagged && c.ok && c.delivered != Delivery::None;
                                   }),
                  "a hit comes from a body answered OK");
        }
        if (failed) {
            const auto [sentence, uid] = *failed;
            const bool fits = server.any_fetch(uid, FetchPart::Whole, [&](const Command& c) {
                if (!c.tagged) return false;
                if (sentence == kNotFetched) return !c.ok;
                if (!c.ok) return false;
                if (sentence == kEmpty) {
                    return c.delivered != Delivery::Sure || c.kind == kEmptyKind;
                }
                return c.delivered != Delivery::None;
            });
            check(fits, "a message fails with the sentence of what its reply lacked");
        }
        std::vector<uint64_t> sorted = uids;
        std::ranges::sort(sorted);
        if (std::ranges::adjacent_find(sorted) == sorted.end()) {
            check_expected(expected_scan(server, uids, dated, keyword, criteria.limit), result,
                           hits, server.may_end_early());
        }
    }
    // The fetched bytes stay within the bytes in flight and the largest literal announced (a
    // message larger than the room is read whole); besides them, the parsed message and what
    // matching it takes, and the reader's buffers.
    const uint64_t message = server.largest_literal() + kRecordSlack;
    const uint64_t fetched = bounds.bytes + message + server.largest_read() + server.most_ahead();
    const uint64_t allowed = fetched + workers * kMatchCost * message + kMargin;
    check(peak <= allowed, "the heap stays within the room");
    return 0;
}
