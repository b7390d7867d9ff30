#pragma once
// The read-only IMAP4rev1 client of a saved account: a connection over TLS (plain text only
// when the account turns TLS off and TESSIVO_ALLOW_PLAINTEXT_IMAP is exactly "1"), the
// greeting, LOGIN or AUTHENTICATE XOAUTH2, tagged commands and their replies as records (lines
// with their literals), and on top of that the folder list, the UID list of a folder opened
// with EXAMINE, and messages fetched with BODY.PEEK[], so that nothing on the server changes.
//
// Whatever the server sends is bounded: a line, a literal and one command's whole reply each
// have a cap, buffers grow only as bytes arrive, and going over a cap is a connection failure.
// A reply must also keep coming: its time spent waiting on the server and its untagged records
// are bounded too (`ImapReplyLimits`).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "accounts/model.hpp"
#include "mime/message.hpp"
#include "platform/env.hpp"
#include "platform/tlsstream.hpp"

namespace tessivo::accounts {

enum class ImapErrorKind : uint8_t {
    General = 0,
    Authentication = 1,  // a refused sign-in, or XOAUTH2 without its inputs
};

// Shown to the user as the message alone.
struct ImapError {
    ImapErrorKind kind = ImapErrorKind::General;
    std::string message;
};

template <typename T>
using ImapResult = std::expected<T, ImapError>;

// Every network failure, whatever its cause; it names no server detail.
inline constexpr std::string_view kImapConnectionFailed =
    "IMAP connection failed. Check server, port, TLS settings, and network; sensitive server "
    "details were omitted.";
// A server that holds a reply without end: too slow for what it sends, or sending records that
// never come to the tagged reply.
inline constexpr std::string_view kImapServerStalled =
    "The IMAP server stopped answering usefully: a reply was too slow or had no end.";
inline constexpr std::string_view kPlaintextSwitch = "TESSIVO_ALLOW_PLAINTEXT_IMAP";

// The reader's buffer: a read takes whatever the stream has ready, up to this much, so that a
// reply arriving at network speed costs few calls.
inline constexpr std::size_t kImapBufferBytes = std::size_t{64} << 10;
inline constexpr std::size_t kMaxImapLineBytes = std::size_t{16} << 20;
inline constexpr std::size_t kMaxImapLiteralBytes = std::size_t{256} << 20;
// One command's reply, every record together (each record also counts a fixed overhead, so
// that a flood of empty lines is bounded too): room for the largest literal and its lines.
inline constexpr std::size_t kMaxImapReplyBytes = kMaxImapLiteralBytes + (std::size_t{32} << 20);

// How long a reply may keep the client waiting and how much it may send besides its answer. A
// reply runs from the greeting or the previous tagged reply to its own tagged reply; only the
// time spent waiting on the server counts (never the client's own work between reads). It ends
// the session with `kImapServerStalled` once that time passes `wait` plus one second for every
// `floor_rate` bytes received, or once more than `untagged` records come before its tagged
// reply. Each single read is bounded by the stream's own time limit besides.
struct ImapReplyLimits {
    std::chrono::milliseconds wait{60'000};
    uint64_t floor_rate = uint64_t{4} << 10;  // bytes per second (32 kbit/s)
    std::size_t untagged = 100'000;
    std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
};

// The records of one command that came before its tagged reply (untagged data, continuation
// requests) in arrival order, and the tagged reply's first word, upper-cased.
struct ImapReply {
    std::vector<std::string> records;
    std::string status;
};

// The memory the record being read may hold, asked each time it must grow; a record that would
// need more waits (see FetchPipeline::next).
using RecordRoom = std::function<uint64_t()>;

// One live connection: a buffered reader over the stream and the tag counter.
class ImapConnection {
  public:
    explicit ImapConnection(std::unique_ptr<platform::ByteStream> stream,
                            ImapReplyLimits limits = {});

    // The bytes up to and including the next LF (or up to the end of the stream when at least
    // one byte came); a line longer than `limit` is a connection failure.
    ImapResult<std::string> read_raw_line(std::size_t limit = kMaxImapLineBytes);
    // One reply line without its line end; when it announces a literal ("{n}" or "{n+}" at its
    // end), CR LF, the literal's bytes and the next line follow in the same record, and so on.
    // A record longer than `limit` is a connection failure. The record's memory grows by what
    // its next piece needs (a literal at once, at its announced size), or by doubling where that
    // stays within its bound, so that a record of many pieces is copied only a few times; it
    // never holds more than `limit` and a line end.
    ImapResult<std::string> read_response_record(std::size_t limit = kMaxImapReplyBytes);
    // The same, with `room` asked before the record grows: it never grows past what `room` gives,
    // which is asked again at each growth, and the old block that a growth copies from counts in
    // the room too (unless it is no larger than kImapBufferBytes), so that the memory a record
    // takes stays within its room and one buffer even while it grows. When the next piece does not
    // fit, nothing more is taken from the server: the record read so far is kept and none is
    // returned; the next call asks again and goes on. A record's first line is read without asking
    // while it stays within kImapBufferBytes, so that tagged replies and other short records come
    // through while the room is taken; a literal always asks, however small.
    ImapResult<std::optional<std::string>> read_response_record(std::size_t limit,
                                                                const RecordRoom& room);
    // The memory of the record kept while it waits for room; 0 when none waits.
    std::size_t waiting_bytes() const { return partial_.empty() ? 0 : partial_.capacity(); }
    // The reply being read came to its tagged reply: the next one starts with a fresh time
    // allowance and no untagged records.
    void reply_finished();
    // Counts a record that is not the tagged reply against the reply's untagged records.
    ImapResult<void> note_untagged();
    // Counts the bytes of a record read and not kept: a reply may throw away no more than
    // `kMaxImapReplyBytes`, as it may send no more.
    ImapResult<void> note_dropped(std::size_t bytes);
    // Sends "{tag} {command}\r\n" and reads records up to the tagged reply. The status is not
    // judged here.
    ImapResult<ImapReply> command(std::string_view command);
    // "{verb} {argument}" with the argument written as an IMAP string: quoted when it can be,
    // else as a literal whose bytes follow the server's continuation request. A tagged reply
    // that comes instead of the request ends the command without the bytes being sent.
    // Arguments that no IMAP string can carry (`imap_string_form`) are the caller's to refuse.
    ImapResult<ImapReply> command_with_string(std::string_view verb, std::string_view argument);
    // Sends every command, each with a fresh tag, in one write, without reading any reply; the
    // tags in the commands' order.
    ImapResult<std::vector<std::string>> send_commands(std::span<const std::string> commands);
    // AUTHENTICATE XOAUTH2 with the initial response sent on the first continuation request:
    // true when the server accepted the sign-in, false when it refused it.
    ImapResult<bool> authenticate_xoauth2(std::string_view initial_response);
    // Ends the connection without reading what the server still sends: LOGOUT is written (its
    // reply never read) and the stream closed. broken() is true after it.
    void abandon();
    // After any connection failure (a cap included) the stream is out of step with the
    // server: every later command fails at once, without sending anything.
    bool broken() const { return broken_; }

  private:
    ImapError fail();
    ImapError stalled();
    std::string next_tag();
    // Sends the command line; `literal`, when given, goes after the first continuation request.
    ImapResult<ImapReply> exchange(std::string_view command,
                                   std::optional<std::string_view> literal);
    ImapResult<void> send(std::string_view bytes);
    // One read from the stream, timed against the reply's allowance; 0 at the end of the stream.
    ImapResult<std::size_t> receive(std::span<char> into);
    // More bytes in the buffer; the end of the stream is a connection failure.
    ImapResult<void> fill();
    // Appends to `out` the bytes of its line (which begins at `line`) up to and including the
    // next LF, or up to the end of the stream when the line holds at least one byte: at most
    // `limit` bytes in all. `room`, given what `out` needs, says how much memory it may take
    // when it must grow; false, with the line read so far, when that is too little.
    ImapResult<bool> append_line(std::string& out, std::size_t line, std::size_t limit,
                                 const std::function<uint64_t(std::size_t needed)>& room);
    ImapResult<void> read_exact(std::string& out, std::size_t count);

    std::unique_ptr<platform::ByteStream> stream_;
    ImapReplyLimits limits_;
    std::unique_ptr<char[]> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    uint32_t tag_counter_ = 0;
    bool broken_ = false;
    // The reply being read: time spent waiting on the server, bytes and untagged records so far.
    std::chrono::steady_clock::duration waited_{};
    uint64_t received_ = 0;
    std::size_t untagged_ = 0;
    std::size_t dropped_ = 0;
    // A record waiting for room: what was read of it, where its last line begins, and the
    // literal that line announced when it is the literal that waits.
    std::string partial_;
    std::size_t partial_line_ = 0;
    std::optional<uint64_t> waiting_literal_;
};

// An open read-only session. Dropping it logs out (LOGOUT sent when still connected), so every
// path that ends a session, a failed one included, closes it.
struct ImapSession {
    MailAccount account;         // normalised copy
    std::vector<uint64_t> uids;  // newest first, each once
    std::string uidvalidity;     // the digits the server sent, leading zeros kept
    std::unique_ptr<ImapConnection> connection;

    ImapSession() = default;
    ImapSession(ImapSession&&) = default;
    ImapSession& operator=(ImapSession&&) = delete;
    ~ImapSession();
};

// How a session reaches its server. Tests replace the environment (the plain-IMAP switch and
// SSL_CERT_FILE, the bundle of trusted roots), the connection maker and the reply limits.
struct ImapLink {
    using Connect = std::function<Result<std::unique_ptr<platform::ByteStream>>(
        std::string_view host, uint16_t port, const platform::StreamSettings& settings)>;
    platform::Environment env = platform::system_environment();
    Connect connect = platform::connect_stream;
    ImapReplyLimits limits = {};
};

// Connects, reads the greeting and signs in (LOGIN for "password" accounts, AUTHENTICATE
// XOAUTH2 with `access_token` otherwise); nothing else is sent.
ImapResult<ImapSession> imap_open(const MailAccount& account, std::string_view access_token,
                                  const ImapLink& link = {});
// Takes the connection out of the session, sends LOGOUT (its outcome ignored) and closes it;
// does nothing when the session holds no connection.
void imap_logout(ImapSession& session);

// Every folder name (LIST "" "*"), in the server's order; the session is closed again.
ImapResult<std::vector<std::string>> list_folders(const MailAccount& account,
                                                  std::string_view access_token,
                                                  const ImapLink& link = {});
// A session on the account's folder opened with EXAMINE, its UIDVALIDITY and every UID
// (UID SEARCH ALL), newest first, each once.
ImapResult<ImapSession> imap_list_uids(const MailAccount& account, std::string_view access_token,
                                       const ImapLink& link = {});

// A fetched message: the parsed tree borrows from `bytes`, which never moves.
struct FetchedMessage {
    std::unique_ptr<const std::string> bytes;
    mime::Message message;
};

// The same UIDs in descending order, the order of a scan that starts with the newest mail (equal
// UIDs all kept). A list already in that order, as a session's is, is only looked through.
std::vector<uint64_t> uids_newest_first(std::vector<uint64_t> uids);

// --- The readings of replies, on their own for tests and fuzzing ---

// The text as an IMAP quoted string (backslash and double quote escaped); none when it holds
// CR, LF or NUL, which no quoted string can carry.
std::optional<std::string> imap_quote(std::string_view text);
// How a text is sent as an IMAP string: quoted when it is short 7-bit text without CR or LF;
// a literal when it holds CR, LF or 8-bit bytes or is long; never when it holds NUL.
enum class ImapStringForm : uint8_t { Quoted, Literal, Impossible };
inline constexpr std::size_t kMaxQuotedBytes = 1000;
ImapStringForm imap_string_form(std::string_view text);
// "user={address}\x01auth=Bearer {token}\x01\x01" of the trimmed texts.
ImapResult<std::string> xoauth2_string(std::string_view address, std::string_view access_token);
// One name per "* LIST" record, read as IMAP writes a mailbox name (an atom, a quoted string
// with its escapes, or a literal); a record that is not a well-formed LIST response falls back
// to its last quoted string or last word.
std::vector<std::string> parse_list_names(const ImapReply& reply);
// The UIDs that the "* SEARCH" records name (pieces between Unicode white space that are
// unsigned decimal numbers within 64 bits), newest first, each once. Each record is freed once
// read, and repeats go as the list grows: it never holds much more than twice the UIDs named,
// however often a reply names them.
std::vector<uint64_t> collect_search_uids(ImapReply reply);
// The first "[UIDVALIDITY " code's text, trimmed; none when absent. Valid when non-empty, all
// ASCII digits, within 64 bits and not zero.
std::optional<std::string> find_uidvalidity(const ImapReply& reply);
bool valid_uidvalidity(std::string_view text);

// Where the message bytes of a FETCH reply lie: the first record whose first "BODY[" is
// followed by "] {n}" and the n bytes of a literal within the record.
struct BodyLiteral {
    std::size_t record = 0;
    std::size_t offset = 0;
    std::size_t length = 0;
};
std::optional<BodyLiteral> find_body_literal(const std::vector<std::string>& records);

// --- Fetches in flight ---

// What a UID FETCH asks for: BODY.PEEK[] (the whole message) or BODY.PEEK[HEADER] (its header
// block), so that no flag changes either way.
enum class FetchPart : uint8_t { Whole, Header };
struct FetchRequest {
    uint64_t uid = 0;
    FetchPart part = FetchPart::Whole;
};

// What an untagged FETCH record answers, read from its whole item list (an item may follow a
// literal): the number of its "UID" item, and its first BODY[] or BODY[HEADER] item that
// carries a literal, with where that literal lies (`record` member unused). None for a record
// that is no well-formed FETCH response; no UID when it names none, and `uid_conflict` besides
// when it names two different ones or one that is no number (such a record belongs to nobody).
struct FetchItems {
    std::optional<uint64_t> uid;
    bool uid_conflict = false;
    std::optional<FetchPart> part;
    BodyLiteral body;
};
std::optional<FetchItems> fetch_items(std::string_view record);

// One answered fetch: its tagged status and, when one came, the record whose BODY[...] literal
// the command's reply carried first (the records without such a literal are not kept).
struct FetchAnswer {
    FetchRequest request;
    std::string status;  // the tagged reply's first word, upper-cased
    std::optional<std::string> record;
    BodyLiteral body;  // where the literal lies in `record` (its `record` member unused)
};

// UID FETCH {uid} (BODY.PEEK[]), parsed whole. The session stays open either way.
ImapResult<FetchedMessage> imap_fetch_message(ImapSession& session, uint64_t uid);
// The message an answer carries, parsed whole (its header block alone for a Header fetch), or
// the failure a fetch of it gives: "Could not fetch message UID {}." for a status other than OK,
// "Empty response for message UID {}." without a literal or with an empty one, "Could not read
// message UID {}." when it does not parse.
ImapResult<FetchedMessage> read_fetch_answer(FetchAnswer answer);

// UID FETCH commands in flight on one connection: sent in batches without waiting, their
// replies read as they stream in, in whatever order the server sends them. A FETCH record
// belongs to the command due for its UID and section (BODY[] or BODY[HEADER]); when only one
// command is due, a record that names no UID belongs to it. A record that no due command asked
// for, or a second one for a command that holds one already, is dropped: a record never lands on
// another UID. A command is answered by its tagged reply.
class FetchPipeline {
  public:
    explicit FetchPipeline(ImapConnection& connection) : connection_(connection) {}
    FetchPipeline(const FetchPipeline&) = delete;
    FetchPipeline& operator=(const FetchPipeline&) = delete;

    // Sends the commands in one write.
    ImapResult<void> send(std::span<const FetchRequest> requests);
    // Reads until the next tagged reply of a command in flight and gives that command's answer;
    // none when a record would grow past `room`: nothing is lost, the next call asks again.
    ImapResult<std::optional<FetchAnswer>> next(const RecordRoom& room);
    // Commands sent and not yet answered.
    std::size_t due() const { return due_.size(); }
    // The memory of the records kept for commands not yet answered, and of the record that waits
    // for room (the record being read is not among them).
    std::size_t held_bytes() const { return held_ + connection_.waiting_bytes(); }
    // The memory of the records kept for commands not yet answered: records that came whole and
    // wait for nothing but their command's tagged reply.
    std::size_t complete_records_bytes() const { return held_; }

  private:
    struct Due {
        FetchRequest request;
        uint64_t order = 0;  // sending order
        std::optional<std::string> record;
        BodyLiteral body;
    };
    // The command a FETCH record answers; none when no due command asked for it or every one
    // that did holds its record already.
    Due* owner_of(const FetchItems& items);

    ImapConnection& connection_;
    std::unordered_map<std::string, Due> due_;  // by tag
    uint64_t sent_ = 0;
    std::size_t held_ = 0;
};

}  // namespace tessivo::accounts
