#include "accounts/imap.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <numeric>

#include "accounts/oauth.hpp"
#include "mime/parser.hpp"
#include "pystr.hpp"

namespace tessivo::accounts {
namespace {

// What each kept record costs besides its bytes, so that a flood of tiny records is bounded.
constexpr std::size_t kRecordOverhead = 64;
// A large literal is read straight into its record in steps of this size.
constexpr std::size_t kDirectReadBytes = std::size_t{1} << 20;
// Room kept after a literal for the rest of its line (the ")" that closes a FETCH, a few
// items), so that a message's record is allocated once.
constexpr std::size_t kLiteralTailBytes = 256;

// Grows `record` to hold `needed` bytes when it cannot yet: to `wanted` where that fits, else to
// exactly `needed`, never past `bound`. `room` (asked only when the record must grow) bounds the
// memory the growth takes, the old block included: its bytes are copied while it still lives,
// so a large record can never hold twice itself for a moment. An old block no larger than the
// reader's buffer is not counted. False when `needed` does not fit.
template <class Room>
bool grow_record(std::string& record, std::size_t needed, uint64_t wanted, uint64_t bound,
                 const Room& room) {
    if (needed <= record.capacity()) return true;
    const uint64_t memory = room();
    const uint64_t old = record.capacity() > kImapBufferBytes ? record.capacity() : 0;
    const uint64_t most = std::min(bound, memory > old ? memory - old : 0);
    if (needed > most) return false;
    // reserve() itself would round any growth of less than twice the capacity up to twice it.
    std::string grown;
    grown.reserve(static_cast<std::size_t>(std::clamp<uint64_t>(wanted, needed, most)));
    grown.append(record);
    record.swap(grown);
    return true;
}

ImapError general(std::string message) {
    return ImapError{ImapErrorKind::General, std::move(message)};
}
ImapError connection_failed() {
    return general(std::string(kImapConnectionFailed));
}
ImapError authentication(std::string_view message) {
    return ImapError{ImapErrorKind::Authentication, std::string(message)};
}

// An unsigned decimal number within 64 bits, an optional "+" before its digits.
std::optional<uint64_t> parse_u64(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The length a reply line announces with "{n}" or "{n+}" at its very end; none when the line
// announces no literal.
std::optional<uint64_t> announced_literal(std::string_view line) {
    const std::size_t open = line.rfind('{');
    if (open == std::string_view::npos || !line.ends_with('}')) return std::nullopt;
    std::string_view inside = line.substr(open + 1, line.size() - open - 2);
    if (!pystr::is_valid_utf8(inside)) return std::nullopt;
    while (inside.ends_with('+')) inside.remove_suffix(1);
    if (std::optional<uint64_t> length = parse_u64(inside)) return length;
    // Digits past 64 bits still announce a literal, one larger than any cap: refused at once
    // rather than read as a plain line while the server waits for nothing more.
    std::string_view digits = inside.starts_with('+') ? inside.substr(1) : inside;
    if (!digits.empty() &&
        std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::numeric_limits<uint64_t>::max();
    }
    return std::nullopt;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// Calls `take` with each piece of `text` between runs of Unicode white space that is a UID
// (parse_u64), read from the bytes as their decoded text would be split, without the decoded copy
// or a list of the pieces.
template <class Take>
void for_each_uid(std::string_view text, const Take& take) {
    std::size_t start = std::string_view::npos;
    const auto piece_ends = [&](std::size_t end) {
        if (start == std::string_view::npos) return;
        if (std::optional<uint64_t> uid = parse_u64(text.substr(start, end - start))) take(*uid);
        start = std::string_view::npos;
    };
    for (std::size_t pos = 0; pos < text.size();) {
        // Digits and single spaces, nearly every byte of a UID list, need no look-up.
        const char byte = text[pos];
        const std::size_t space = byte >= '0' && byte <= '9' ? 0
                                  : byte == ' '              ? 1
                                                : pystr::unicode_white_space_length_at(text, pos);
        if (space == 0) {
            if (start == std::string_view::npos) start = pos;
            ++pos;
        } else {
            piece_ends(pos);
            pos += space;
        }
    }
    piece_ends(text.size());
}

// The most distinct numbers that `bytes` bytes can write when each takes its digits and one
// separator: fewer digits than the shortest form of a number are never enough, and a leading
// "+" or zero only lengthens it.
uint64_t most_distinct_numbers(uint64_t bytes) {
    uint64_t count = 0;
    uint64_t values = 10;  // numbers of one digit, 0 among them
    for (uint64_t cost = 2; cost <= 20; ++cost) {
        const uint64_t take = std::min(values, bytes / cost);
        count += take;
        bytes -= take * cost;
        if (take < values) break;
        values = cost == 2 ? 90 : values * 10;
    }
    return count;
}

// Slots of the UIDs taken lately (fewer for a short reply), and the fewest new UIDs that wait
// for their repeats to go (see collect_search_uids). The tests' repeat past a full list of
// 100,000 UIDs needs fewer slots than that, or the table would drop the repeat first.
constexpr std::size_t kLatelyTaken = std::size_t{1} << 16;
constexpr std::size_t kUnorderedUids = std::size_t{1} << 16;

// Puts `uids` in ascending order, each once, where the first `ordered` already are: only the
// rest is sorted, its repeats dropped, and then merged with them. UIDs that come in ascending
// order after them, as servers list UIDs, need neither the sort nor the merge. The new count.
std::size_t order_uids(std::vector<uint64_t>& uids, std::size_t ordered) {
    const auto head = static_cast<std::ptrdiff_t>(std::min(ordered, uids.size()));
    if (!std::is_sorted(uids.begin() + head, uids.end())) {
        std::sort(uids.begin() + head, uids.end());
    }
    uids.erase(std::unique(uids.begin() + head, uids.end()), uids.end());
    const auto middle = uids.begin() + head;
    if (head > 0 && middle != uids.end() && *(middle - 1) >= *middle) {
        std::inplace_merge(uids.begin(), middle, uids.end());
        uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    }
    return uids.size();
}

// `text` without the Unicode white space at its end.
std::string_view trim_end_white_space(std::string_view text) {
    const std::string_view trimmed = pystr::trim_unicode_white_space(text);
    return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

// An IMAP string at the start of `text`, as a record carries it: an atom, a quoted string
// (backslash escapes the next character), or a literal ("{n}" or "{n+}", CR LF, n bytes).
// Sets `text` to what follows; none when `text` does not begin with one.
std::optional<std::string> take_imap_string(std::string_view& text) {
    if (text.starts_with('"')) {
        std::string value;
        for (std::size_t i = 1; i < text.size(); ++i) {
            char c = text[i];
            if (c == '"') {
                text.remove_prefix(i + 1);
                return value;
            }
            if (c == '\\') {
                if (++i == text.size()) break;
                c = text[i];
            }
            if (c == '\r' || c == '\n') break;
            value.push_back(c);
        }
        return std::nullopt;
    }
    if (text.starts_with('{')) {
        const std::size_t close = text.find('}');
        if (close == std::string_view::npos) return std::nullopt;
        std::string_view digits = text.substr(1, close - 1);
        if (digits.ends_with('+')) digits.remove_suffix(1);
        const std::optional<uint64_t> length = parse_u64(digits);
        std::string_view rest = text.substr(close + 1);
        if (!length || digits.starts_with('+') || !rest.starts_with("\r\n") ||
            *length > rest.size() - 2) {
            return std::nullopt;
        }
        const auto n = static_cast<std::size_t>(*length);
        std::string value(rest.substr(2, n));
        text = rest.substr(2 + n);
        return value;
    }
    const auto atom_end = std::ranges::find_if(text, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7f || c == '(' || c == ')' || c == '{' || c == '"' ||
               c == '\\';
    });
    const auto length = static_cast<std::size_t>(atom_end - text.begin());
    if (length == 0) return std::nullopt;
    std::string value(text.substr(0, length));
    text.remove_prefix(length);
    return value;
}

// The mailbox name of a well-formed `* LIST (flags) delimiter name` response (extended data
// after the name allowed); none for anything else.
std::optional<std::string> list_response_name(std::string_view record) {
    std::string_view text = record.substr(6);
    if (!text.starts_with(" (")) return std::nullopt;
    const std::size_t flags_end = text.find(')');
    if (flags_end == std::string_view::npos) return std::nullopt;
    text.remove_prefix(flags_end + 1);
    if (!text.starts_with(' ')) return std::nullopt;
    text.remove_prefix(1);
    if (text.size() >= 3 && ascii_upper(text.substr(0, 3)) == "NIL") {
        text.remove_prefix(3);
    } else if (!text.starts_with('"') || !take_imap_string(text)) {
        return std::nullopt;
    }
    if (!text.starts_with(' ')) return std::nullopt;
    text.remove_prefix(1);
    const bool atom = !text.starts_with('"') && !text.starts_with('{');
    std::optional<std::string> name = take_imap_string(text);
    if (!name) return std::nullopt;
    // After the name: only white space (the line's end is trimmed, Unicode's white space
    // included), or extended data in parentheses.
    if (!text.starts_with(" (") && !trim_end_white_space(text).empty()) return std::nullopt;
    if (atom) name->resize(trim_end_white_space(*name).size());
    return name;
}

// Standard Base64 with padding, from the URL-safe form.
std::string base64_standard(std::string_view bytes) {
    std::string out = base64url_encode(bytes);
    for (char& c : out) {
        if (c == '-') c = '+';
        if (c == '_') c = '/';
    }
    while (out.size() % 4 != 0) out.push_back('=');
    return out;
}

}  // namespace

// --- Connection ---

ImapConnection::ImapConnection(std::unique_ptr<platform::ByteStream> stream, ImapReplyLimits limits)
    : stream_(std::move(stream)), limits_(std::move(limits)), buffer_(new char[kImapBufferBytes]) {}

ImapError ImapConnection::fail() {
    broken_ = true;
    return connection_failed();
}

ImapError ImapConnection::stalled() {
    broken_ = true;
    return general(std::string(kImapServerStalled));
}

void ImapConnection::reply_finished() {
    waited_ = {};
    received_ = 0;
    untagged_ = 0;
    dropped_ = 0;
}

ImapResult<void> ImapConnection::note_dropped(std::size_t bytes) {
    dropped_ += bytes;
    if (dropped_ > kMaxImapReplyBytes) return std::unexpected(stalled());
    return {};
}

ImapResult<void> ImapConnection::note_untagged() {
    if (++untagged_ > limits_.untagged) return std::unexpected(stalled());
    return {};
}

void ImapConnection::abandon() {
    if (stream_ && !broken_) (void)stream_->write_all(fmt::format("{} LOGOUT\r\n", next_tag()));
    broken_ = true;
    stream_.reset();
}

ImapResult<std::size_t> ImapConnection::receive(std::span<char> into) {
    if (!stream_) return std::unexpected(fail());
    // What the bytes so far have earned: the wait, and a second per floor_rate bytes.
    const auto allowance = [&] {
        const uint64_t earned_ms = limits_.floor_rate == 0 ? 0
                                                           : received_ / limits_.floor_rate * 1000 +
                                                                 received_ % limits_.floor_rate *
                                                                     1000 / limits_.floor_rate;
        return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            limits_.wait + std::chrono::milliseconds(earned_ms));
    };
    // One read may wait on the socket many times (a TLS record arriving a byte at a time), so
    // the stream itself stops at what is left of the allowance.
    const auto left = std::max(allowance() - waited_, std::chrono::steady_clock::duration::zero());
    stream_->set_deadline(std::chrono::steady_clock::now() + left);
    const auto start = limits_.now();
    Result<std::size_t> n = stream_->read_some(into);
    waited_ += limits_.now() - start;
    if (n) received_ += *n;
    if (waited_ > allowance() || (!n && waited_ >= allowance())) {
        return std::unexpected(stalled());
    }
    if (!n) return std::unexpected(fail());
    return *n;
}

ImapResult<void> ImapConnection::fill() {
    begin_ = 0;
    end_ = 0;
    ImapResult<std::size_t> n = receive(std::span<char>(buffer_.get(), kImapBufferBytes));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(fail());
    end_ = *n;
    return {};
}

ImapResult<bool> ImapConnection::append_line(
    std::string& out, std::size_t line, std::size_t limit,
    const std::function<uint64_t(std::size_t needed)>& room) {
    for (;;) {
        if (begin_ == end_) {
            // The end of the stream after some bytes of the line still ends it; a read failure
            // never does.
            begin_ = end_ = 0;
            ImapResult<std::size_t> n = receive(std::span<char>(buffer_.get(), kImapBufferBytes));
            if (!n) return std::unexpected(n.error());
            if (*n == 0) {
                if (out.size() == line) return std::unexpected(fail());
                return true;
            }
            end_ = *n;
        }
        const char* start = buffer_.get() + begin_;
        const std::size_t available = end_ - begin_;
        const void* lf = std::memchr(start, '\n', available);
        const std::size_t take =
            lf != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lf) - start) + 1
                          : available;
        if (take > limit - (out.size() - line)) return std::unexpected(fail());
        const std::size_t needed = out.size() + take;
        // Nothing is taken from the buffer that the line has no room for. Doubling copies a
        // record of many pieces only a few times.
        if (!grow_record(out, needed, uint64_t{2} * out.capacity(), line + limit,
                         [&] { return room(needed); })) {
            return false;
        }
        out.append(start, take);
        begin_ += take;
        if (lf != nullptr) return true;
    }
}

ImapResult<std::string> ImapConnection::read_raw_line(std::size_t limit) {
    std::string line;
    ImapResult<bool> read = append_line(
        line, 0, limit, [](std::size_t) { return std::numeric_limits<uint64_t>::max(); });
    if (!read) return std::unexpected(read.error());
    return line;
}

ImapResult<void> ImapConnection::read_exact(std::string& out, std::size_t count) {
    while (count > 0) {
        if (begin_ < end_) {
            const std::size_t take = std::min(count, end_ - begin_);
            out.append(buffer_.get() + begin_, take);
            begin_ += take;
            count -= take;
        } else if (count >= kImapBufferBytes) {
            // The read lands in the record directly, within the room reserved for it.
            const std::size_t old = out.size();
            const std::size_t step = std::min(count, kDirectReadBytes);
            ImapResult<std::size_t> got = 0;
            out.resize_and_overwrite(old + step, [&](char* data, std::size_t) {
                got = receive(std::span<char>(data + old, step));
                return old + (got ? *got : 0);
            });
            if (!got) return std::unexpected(got.error());
            if (*got == 0) return std::unexpected(fail());
            count -= *got;
        } else if (auto filled = fill(); !filled) {
            return std::unexpected(filled.error());
        }
    }
    return {};
}

ImapResult<std::string> ImapConnection::read_response_record(std::size_t limit) {
    ImapResult<std::optional<std::string>> record =
        read_response_record(limit, [] { return std::numeric_limits<uint64_t>::max(); });
    if (!record) return std::unexpected(record.error());
    return std::move(**record);
}

ImapResult<std::optional<std::string>> ImapConnection::read_response_record(
    std::size_t limit, const RecordRoom& room) {
    if (broken_) return std::unexpected(fail());
    std::string record = std::exchange(partial_, {});
    std::size_t line = std::exchange(partial_line_, 0);  // where the record's last line begins
    std::optional<uint64_t> literal = std::exchange(waiting_literal_, std::nullopt);
    const auto wait = [&] {
        partial_ = std::move(record);
        partial_line_ = line;
        waiting_literal_ = literal;
        return ImapResult<std::optional<std::string>>(std::nullopt);
    };
    // The most a record holds: `limit` bytes, and a line end until it is cut off.
    const std::size_t bound = limit + 2;
    for (;;) {
        if (!literal) {
            // The line end is not kept, so it does not count against the record.
            const std::size_t line_limit = std::min(kMaxImapLineBytes, bound - line);
            ImapResult<bool> read =
                append_line(record, line, line_limit, [&](std::size_t needed) -> uint64_t {
                    // A short first line needs no room: the tagged reply that lets a held message
                    // go must come through while the messages take all of it.
                    if (line == 0 && needed <= kImapBufferBytes) return kImapBufferBytes;
                    return room();
                });
            if (!read) return std::unexpected(read.error());
            if (!*read) return wait();
            const std::string_view text = std::string_view(record).substr(line);
            if (text.ends_with("\r\n")) {
                record.resize(record.size() - 2);
            } else if (text.ends_with('\n')) {
                record.resize(record.size() - 1);
            }
            if (record.size() > limit) return std::unexpected(fail());
            literal = announced_literal(std::string_view(record).substr(line));
            if (!literal) return record;
            if (*literal > kMaxImapLiteralBytes || *literal + 2 > limit - record.size()) {
                return std::unexpected(fail());
            }
        }
        // Room for the whole literal at once, at its announced size: growing as it arrives would
        // copy a message several times and hold up to twice its size. Untouched pages of an
        // announcement that is never sent cost no memory.
        const auto length = static_cast<std::size_t>(*literal);
        const std::size_t needed = std::min(record.size() + 2 + length + kLiteralTailBytes, bound);
        if (!grow_record(record, needed, needed, bound, room)) {
            return wait();
        }
        record.append("\r\n");
        if (auto read = read_exact(record, length); !read) return std::unexpected(read.error());
        literal.reset();
        line = record.size();
    }
}

std::string ImapConnection::next_tag() {
    return fmt::format("A{:04}", ++tag_counter_);
}

ImapResult<void> ImapConnection::send(std::string_view bytes) {
    if (!stream_ || !stream_->write_all(bytes)) return std::unexpected(fail());
    return {};
}

ImapResult<std::vector<std::string>> ImapConnection::send_commands(
    std::span<const std::string> commands) {
    if (broken_) return std::unexpected(fail());
    std::vector<std::string> tags;
    tags.reserve(commands.size());
    std::string lines;
    for (const std::string& command : commands) {
        tags.push_back(next_tag());
        fmt::format_to(std::back_inserter(lines), "{} {}\r\n", tags.back(), command);
    }
    if (auto sent = send(lines); !sent) return std::unexpected(sent.error());
    return tags;
}

ImapResult<ImapReply> ImapConnection::command(std::string_view command) {
    return exchange(command, std::nullopt);
}

ImapResult<ImapReply> ImapConnection::command_with_string(std::string_view verb,
                                                          std::string_view argument) {
    if (imap_string_form(argument) == ImapStringForm::Quoted) {
        return exchange(fmt::format("{} {}", verb, *imap_quote(argument)), std::nullopt);
    }
    // A synchronising literal: every server takes it, whatever it advertises.
    return exchange(fmt::format("{} {{{}}}", verb, argument.size()), argument);
}

ImapResult<ImapReply> ImapConnection::exchange(std::string_view command,
                                               std::optional<std::string_view> literal) {
    if (broken_) return std::unexpected(fail());
    const std::string tag = next_tag();
    if (auto sent = send(fmt::format("{} {}\r\n", tag, command)); !sent) {
        return std::unexpected(sent.error());
    }
    const std::string prefix = tag + " ";
    ImapReply reply;
    std::size_t used = 0;
    for (;;) {
        ImapResult<std::string> record = read_response_record(kMaxImapReplyBytes - used);
        if (!record) return std::unexpected(record.error());
        if (record->starts_with(prefix)) {
            reply_finished();
            const std::string text =
                pystr::replace_invalid_utf8(std::string_view(*record).substr(prefix.size()));
            reply.status = ascii_upper(std::string_view(text).substr(0, text.find(' ')));
            return reply;
        }
        if (auto counted = note_untagged(); !counted) return std::unexpected(counted.error());
        // What a record holds in memory, not only its bytes, counts against the reply.
        used += record->capacity() + kRecordOverhead;
        if (used > kMaxImapReplyBytes) return std::unexpected(fail());
        if (literal && record->starts_with('+')) {
            if (auto sent = send(fmt::format("{}\r\n", *literal)); !sent) {
                return std::unexpected(sent.error());
            }
            literal.reset();
        }
        reply.records.push_back(std::move(*record));
    }
}

ImapResult<bool> ImapConnection::authenticate_xoauth2(std::string_view initial_response) {
    if (broken_) return std::unexpected(fail());
    const std::string tag = next_tag();
    if (auto sent = send(fmt::format("{} AUTHENTICATE XOAUTH2\r\n", tag)); !sent) {
        return std::unexpected(sent.error());
    }
    const std::string prefix = tag + " ";
    bool answered = false;
    std::size_t used = 0;
    for (;;) {
        ImapResult<std::string> record = read_response_record(kMaxImapReplyBytes - used);
        if (!record) return std::unexpected(record.error());
        if (record->starts_with(prefix)) {
            reply_finished();
            return std::string_view(*record).substr(prefix.size()).starts_with("OK");
        }
        if (auto counted = note_untagged(); !counted) return std::unexpected(counted.error());
        // Ignored records are not kept, but they still count: a server cannot keep us here.
        used += record->size() + kRecordOverhead;
        if (used > kMaxImapReplyBytes) return std::unexpected(fail());
        if (record->starts_with('+')) {
            // The first request gets the initial response; a later one is an error challenge,
            // answered with an empty line so that the server sends its tagged refusal.
            const std::string answer =
                answered ? std::string("\r\n") : base64_standard(initial_response) + "\r\n";
            answered = true;
            if (auto sent = send(answer); !sent) return std::unexpected(sent.error());
        }
    }
}

// --- Sessions ---

ImapSession::~ImapSession() {
    imap_logout(*this);
}

void imap_logout(ImapSession& session) {
    std::unique_ptr<ImapConnection> connection = std::move(session.connection);
    // A connection that already failed gets no LOGOUT: its reply could never be read.
    if (!connection || connection->broken()) return;
    (void)connection->command("LOGOUT");
}

ImapResult<ImapSession> imap_open(const MailAccount& account, std::string_view access_token,
                                  const ImapLink& link) {
    ImapSession session;
    session.account = normalize_account(clone_account(account));
    const MailAccount& acct = session.account;
    if (!acct.use_ssl && link.env.variable(kPlaintextSwitch) != std::optional<std::string>("1")) {
        return std::unexpected(general(fmt::format(
            "Unencrypted IMAP connections are blocked. Turn SSL/TLS on (port 993). Plain IMAP is "
            "only available for local development with {}=1 set, and must never be used for "
            "real mailboxes.",
            kPlaintextSwitch)));
    }
    if (acct.server.empty() || acct.username.empty()) {
        return std::unexpected(general("Server and username are required."));
    }
    const bool password_sign_in = acct.auth_type == "password";
    if (password_sign_in && acct.password.empty()) {
        return std::unexpected(general("Server, username, and password are required."));
    }
    // Refused before anything is sent: neither text may break out of its quoted string.
    std::optional<std::string> user_quoted;
    std::optional<std::string> password_quoted;
    if (password_sign_in) {
        user_quoted = imap_quote(acct.username);
        password_quoted = imap_quote(acct.password);
        if (!user_quoted || !password_quoted) {
            return std::unexpected(authentication(
                "The username or password holds a line break or NUL character, which IMAP "
                "cannot send."));
        }
    }

    platform::StreamSettings settings;
    settings.use_tls = acct.use_ssl;
    if (std::optional<std::string> bundle = link.env.variable("SSL_CERT_FILE");
        bundle && !bundle->empty()) {
        settings.ca_file = std::move(bundle);
    }
    const auto port = static_cast<uint16_t>(static_cast<uint64_t>(acct.port) & 0xFFFF);
    Result<std::unique_ptr<platform::ByteStream>> stream =
        link.connect(acct.server, port, settings);
    if (!stream || !*stream) return std::unexpected(connection_failed());
    // Until signed in, a failure closes the connection without LOGOUT.
    auto connection = std::make_unique<ImapConnection>(std::move(*stream), link.limits);

    ImapResult<std::string> greeting = connection->read_raw_line();
    if (!greeting) return std::unexpected(greeting.error());
    connection->reply_finished();
    if (!greeting->starts_with("* OK") && !greeting->starts_with("* PREAUTH")) {
        return std::unexpected(connection_failed());
    }

    if (password_sign_in) {
        ImapResult<ImapReply> reply =
            connection->command(fmt::format("LOGIN {} {}", *user_quoted, *password_quoted));
        if (!reply) return std::unexpected(reply.error());
        if (reply->status != "OK") {
            return std::unexpected(
                authentication("The mail server rejected the username or password."));
        }
    } else {
        ImapResult<std::string> initial = xoauth2_string(acct.username, access_token);
        if (!initial) return std::unexpected(initial.error());
        ImapResult<bool> accepted = connection->authenticate_xoauth2(*initial);
        if (!accepted) return std::unexpected(accepted.error());
        if (!*accepted) {
            return std::unexpected(authentication(
                "The mail server rejected this sign-in. Sign in again to renew access."));
        }
    }
    session.connection = std::move(connection);
    return session;
}

ImapResult<std::vector<std::string>> list_folders(const MailAccount& account,
                                                  std::string_view access_token,
                                                  const ImapLink& link) {
    ImapResult<ImapSession> session = imap_open(account, access_token, link);
    if (!session) return std::unexpected(session.error());
    ImapResult<ImapReply> reply = session->connection->command(R"(LIST "" "*")");
    if (!reply) return std::unexpected(reply.error());
    if (reply->status != "OK") {
        return std::unexpected(general("Connected, but folder listing failed."));
    }
    return parse_list_names(*reply);
}

ImapResult<ImapSession> imap_list_uids(const MailAccount& account, std::string_view access_token,
                                       const ImapLink& link) {
    ImapResult<ImapSession> session = imap_open(account, access_token, link);
    if (!session) return std::unexpected(session.error());
    const std::string& folder = session->account.folder;
    if (imap_string_form(folder) == ImapStringForm::Impossible) {
        return std::unexpected(general(fmt::format("Cannot open folder: {}", folder)));
    }
    ImapResult<ImapReply> examined = session->connection->command_with_string("EXAMINE", folder);
    if (!examined) return std::unexpected(examined.error());
    if (examined->status != "OK") {
        return std::unexpected(general(fmt::format("Cannot open folder: {}", folder)));
    }
    std::optional<std::string> uidvalidity = find_uidvalidity(*examined);
    if (!uidvalidity || !valid_uidvalidity(*uidvalidity)) {
        return std::unexpected(general(
            "The server did not supply a valid UIDVALIDITY; safe scan resume is unavailable."));
    }
    session->uidvalidity = std::move(*uidvalidity);
    ImapResult<ImapReply> searched = session->connection->command("UID SEARCH ALL");
    if (!searched) return std::unexpected(searched.error());
    if (searched->status != "OK") {
        return std::unexpected(general("Could not list messages in the selected folder."));
    }
    session->uids = collect_search_uids(std::move(*searched));
    return session;
}

ImapResult<FetchedMessage> imap_fetch_message(ImapSession& session, uint64_t uid) {
    if (!session.connection) return std::unexpected(connection_failed());
    ImapResult<ImapReply> reply =
        session.connection->command(fmt::format("UID FETCH {} (BODY.PEEK[])", uid));
    if (!reply) return std::unexpected(reply.error());
    FetchAnswer answer{{uid, FetchPart::Whole}, std::move(reply->status), std::nullopt, {}};
    if (const std::optional<BodyLiteral> body = find_body_literal(reply->records)) {
        answer.body = *body;
        answer.record = std::move(reply->records[body->record]);
    }
    return read_fetch_answer(std::move(answer));
}

ImapResult<FetchedMessage> read_fetch_answer(FetchAnswer answer) {
    const uint64_t uid = answer.request.uid;
    if (answer.status != "OK") {
        return std::unexpected(general(fmt::format("Could not fetch message UID {}.", uid)));
    }
    if (!answer.record || answer.body.length == 0) {
        return std::unexpected(general(fmt::format("Empty response for message UID {}.", uid)));
    }
    // The record itself becomes the message's storage: no copy of a large literal.
    FetchedMessage fetched;
    fetched.bytes = std::make_unique<const std::string>(std::move(*answer.record));
    const std::string_view bytes =
        std::string_view(*fetched.bytes).substr(answer.body.offset, answer.body.length);
    const bool headers_only = answer.request.part == FetchPart::Header;
    auto parsed = mime::parse_message(bytes, headers_only);
    if (!parsed) {
        return std::unexpected(general(fmt::format("Could not read message UID {}.", uid)));
    }
    fetched.message = std::move(*parsed);
    return fetched;
}

std::vector<uint64_t> uids_newest_first(std::vector<uint64_t> uids) {
    if (!std::ranges::is_sorted(uids, std::greater<>())) std::ranges::sort(uids, std::greater<>());
    return uids;
}

// --- Readings ---

std::optional<std::string> imap_quote(std::string_view text) {
    if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (char c : text) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

ImapStringForm imap_string_form(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return ImapStringForm::Impossible;
    const bool plain = text.size() <= kMaxQuotedBytes && std::ranges::none_of(text, [](char c) {
                           return c == '\r' || c == '\n' || static_cast<unsigned char>(c) >= 0x80;
                       });
    return plain ? ImapStringForm::Quoted : ImapStringForm::Literal;
}

ImapResult<std::string> xoauth2_string(std::string_view address, std::string_view access_token) {
    const std::string_view user = pystr::trim_unicode_white_space(address);
    const std::string_view token = pystr::trim_unicode_white_space(access_token);
    if (user.empty() || token.empty()) {
        return std::unexpected(
            authentication("XOAUTH2 needs both the mailbox address and an access token."));
    }
    return fmt::format(
        "user={}\x01"
        "auth=Bearer {}\x01\x01",
        user, token);
}

std::vector<std::string> parse_list_names(const ImapReply& reply) {
    std::vector<std::string> names;
    for (const std::string& record : reply.records) {
        if (!record.starts_with("* LIST")) continue;
        if (std::optional<std::string> name = list_response_name(record)) {
            names.push_back(pystr::replace_invalid_utf8(*name));
            continue;
        }
        const std::string decoded = pystr::replace_invalid_utf8(record);
        // White space goes from the end only; the record begins with "* LIST".
        const std::string_view text = trim_end_white_space(decoded);
        const std::size_t last = text.empty() ? std::string_view::npos : text.size() - 1;
        const std::size_t before =
            text.ends_with('"') && last > 0 ? text.rfind('"', last - 1) : std::string_view::npos;
        if (before != std::string_view::npos) {
            names.emplace_back(text.substr(before + 1, last - before - 1));
            continue;
        }
        const std::size_t space = text.rfind(' ');
        std::string_view name = space == std::string_view::npos ? text : text.substr(space + 1);
        while (name.starts_with('"')) name.remove_prefix(1);
        while (name.ends_with('"')) name.remove_suffix(1);
        names.emplace_back(name);
    }
    return names;
}

std::vector<uint64_t> collect_search_uids(ImapReply reply) {
    static constexpr std::string_view kSearch = "* SEARCH";
    uint64_t bytes = 0;
    for (const std::string& record : reply.records) {
        if (record.starts_with(kSearch)) bytes += record.size() - kSearch.size() + 1;
    }
    // Room for every UID the reply can name once: the list never moves while it grows, and the
    // pages it never reaches cost no memory.
    std::vector<uint64_t> uids;
    uids.reserve(static_cast<std::size_t>(most_distinct_numbers(bytes)));
    // The UIDs taken lately, each at the slot its value picks, so that a few UIDs named over and
    // over are dropped as they come, before any sorting. A slot starts with a value that picks
    // another slot: it matches nothing.
    std::vector<uint64_t> lately(
        std::bit_ceil(std::clamp<std::size_t>(uids.capacity(), 2, kLatelyTaken)));
    std::iota(lately.begin(), lately.end(), 1);
    const uint64_t slot_mask = lately.size() - 1;
    std::size_t ordered = 0;
    for (std::string& held : reply.records) {
        const std::string record = std::exchange(held, {});  // freed once read
        if (!record.starts_with(kSearch)) continue;
        for_each_uid(std::string_view(record).substr(kSearch.size()), [&](uint64_t uid) {
            uint64_t& slot = lately[uid & slot_mask];
            if (slot == uid) return;
            slot = uid;
            // Repeats go once the list has doubled since they last went, or when it is full.
            if (uids.size() == uids.capacity() ||
                uids.size() - ordered >= std::max(ordered, kUnorderedUids)) {
                ordered = order_uids(uids, ordered);
                // Still full without its repeats, the list holds every UID the reply can name,
                // so this one is a repeat too: it must not make the list grow past its room.
                if (uids.size() == uids.capacity() && std::ranges::binary_search(uids, uid)) {
                    return;
                }
            }
            uids.push_back(uid);
        });
    }
    order_uids(uids, ordered);
    if (uids.size() < uids.capacity() / 2) uids.shrink_to_fit();
    std::ranges::reverse(uids);  // the newest first, the order of a scan
    return uids;
}

std::optional<std::string> find_uidvalidity(const ImapReply& reply) {
    static constexpr std::string_view kCode = "[UIDVALIDITY ";
    for (const std::string& record : reply.records) {
        if (record.find(kCode) == std::string::npos) continue;
        const std::string text = pystr::replace_invalid_utf8(record);
        std::string_view value = std::string_view(text).substr(text.find(kCode) + kCode.size());
        value = value.substr(0, value.find(']'));
        return std::string(pystr::trim_unicode_white_space(value));
    }
    return std::nullopt;
}

bool valid_uidvalidity(std::string_view text) {
    if (text.starts_with('+')) return false;
    const std::optional<uint64_t> value = parse_u64(text);
    return value && *value != 0;
}

namespace {

// The offset and length of the body literal of one record (see find_body_literal).
std::optional<BodyLiteral> body_literal_in(std::string_view record) {
    const std::size_t body = record.find("BODY[");
    if (body == std::string_view::npos) return std::nullopt;
    const std::size_t close = record.find(']', body + 5);
    if (close == std::string_view::npos || close + 3 >= record.size() || record[close + 1] != ' ' ||
        record[close + 2] != '{') {
        return std::nullopt;
    }
    const std::size_t brace = record.find('}', close + 3);
    if (brace == std::string_view::npos) return std::nullopt;
    const std::string_view digits = record.substr(close + 3, brace - close - 3);
    if (!pystr::is_valid_utf8(digits)) return std::nullopt;
    const std::optional<uint64_t> length = parse_u64(digits);
    const std::size_t start = brace + 3;
    if (!length || start > record.size() || *length > record.size() - start) return std::nullopt;
    return BodyLiteral{0, start, static_cast<std::size_t>(*length)};
}

}  // namespace

std::optional<BodyLiteral> find_body_literal(const std::vector<std::string>& records) {
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (std::optional<BodyLiteral> found = body_literal_in(records[i])) {
            found->record = i;
            return found;
        }
    }
    return std::nullopt;
}

namespace {

// Reads the item list of an untagged FETCH record, one value at a time: a value is a quoted
// string, a literal (as a record carries it: "{n}", CR LF, n bytes), a parenthesised list of
// values, or an atom.
class FetchItemReader {
  public:
    explicit FetchItemReader(std::string_view record) : text_(record) {}

    bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
    bool take(char c) {
        if (!at(c)) return false;
        ++pos_;
        return true;
    }
    bool take(std::string_view word) {
        if (!text_.substr(pos_).starts_with(word)) return false;
        pos_ += word.size();
        return true;
    }

    // An item's name: letters and the like, with a section in brackets (which may hold spaces
    // and parentheses) and a partial origin "<n>" after it.
    std::optional<std::string_view> name() {
        const std::size_t start = pos_;
        while (pos_ < text_.size() && text_[pos_] != ' ' && text_[pos_] != ')' &&
               text_[pos_] != '(') {
            if (text_[pos_] == '[') {
                const std::size_t close = text_.find(']', pos_);
                if (close == std::string_view::npos) return std::nullopt;
                pos_ = close;
            }
            ++pos_;
        }
        if (pos_ == start) return std::nullopt;
        return text_.substr(start, pos_ - start);
    }

    // Skips one value; where a literal's bytes lie when the value is a literal.
    struct Value {
        std::optional<BodyLiteral> literal;
        std::string_view atom;
    };
    std::optional<Value> value(int depth = 0) {
        if (pos_ >= text_.size() || depth > kMaxDepth) return std::nullopt;
        const char c = text_[pos_];
        if (c == '"') {
            for (++pos_; pos_ < text_.size(); ++pos_) {
                if (text_[pos_] == '\\') {
                    ++pos_;
                } else if (text_[pos_] == '"') {
                    ++pos_;
                    return Value{};
                }
            }
            return std::nullopt;
        }
        if (c == '{') {
            const std::size_t close = text_.find('}', pos_);
            if (close == std::string_view::npos) return std::nullopt;
            std::string_view digits = text_.substr(pos_ + 1, close - pos_ - 1);
            if (digits.ends_with('+')) digits.remove_suffix(1);
            const std::optional<uint64_t> length = parse_u64(digits);
            const std::size_t start = close + 3;
            if (!length || digits.starts_with('+') || start > text_.size() ||
                text_.substr(close + 1, 2) != "\r\n" || *length > text_.size() - start) {
                return std::nullopt;
            }
            pos_ = start + static_cast<std::size_t>(*length);
            return Value{BodyLiteral{0, start, static_cast<std::size_t>(*length)}, {}};
        }
        if (c == '(') {
            ++pos_;
            while (!take(')')) {
                if (!value(depth + 1)) return std::nullopt;
                if (!at(')') && !take(' ')) return std::nullopt;
            }
            return Value{};
        }
        const std::size_t start = pos_;
        while (pos_ < text_.size() && text_[pos_] != ' ' && text_[pos_] != ')' &&
               text_[pos_] != '(' && text_[pos_] != '"' && text_[pos_] != '{') {
            ++pos_;
        }
        if (pos_ == start) return std::nullopt;
        return Value{std::nullopt, text_.substr(start, pos_ - start)};
    }

  private:
    static constexpr int kMaxDepth = 64;
    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

std::optional<FetchItems> fetch_items(std::string_view record) {
    FetchItemReader reader(record);
    if (!reader.take("* ")) return std::nullopt;
    const std::optional<FetchItemReader::Value> number = reader.value();
    if (!number || number->atom.empty() || !reader.take(" FETCH (")) return std::nullopt;
    FetchItems items;
    while (!reader.take(')')) {
        const std::optional<std::string_view> name = reader.name();
        if (!name || !reader.take(' ')) return std::nullopt;
        const std::optional<FetchItemReader::Value> value = reader.value();
        if (!value) return std::nullopt;
        if (*name == "UID") {
            const std::optional<uint64_t> uid = parse_u64(value->atom);
            if (!uid || value->atom.starts_with('+') || (items.uid && *items.uid != *uid)) {
                items.uid_conflict = true;
            }
            if (!items.uid) items.uid = uid;
        } else if (!items.part && value->literal &&
                   (*name == "BODY[]" || *name == "BODY[HEADER]")) {
            items.part = *name == "BODY[]" ? FetchPart::Whole : FetchPart::Header;
            items.body = *value->literal;
        }
        if (!reader.at(')') && !reader.take(' ')) return std::nullopt;
    }
    if (items.uid_conflict) items.uid.reset();
    return items;
}

// --- Fetches in flight ---

ImapResult<void> FetchPipeline::send(std::span<const FetchRequest> requests) {
    std::vector<std::string> commands;
    commands.reserve(requests.size());
    for (const FetchRequest& request : requests) {
        commands.push_back(fmt::format("UID FETCH {} (BODY.PEEK[{}])", request.uid,
                                       request.part == FetchPart::Header ? "HEADER" : ""));
    }
    ImapResult<std::vector<std::string>> tags = connection_.send_commands(commands);
    if (!tags) return std::unexpected(tags.error());
    for (std::size_t i = 0; i < requests.size(); ++i) {
        due_.emplace(std::move((*tags)[i]), Due{requests[i], sent_++, std::nullopt, {}});
    }
    return {};
}

FetchPipeline::Due* FetchPipeline::owner_of(const FetchItems& items) {
    if (!items.part || items.uid_conflict) return nullptr;
    if (!items.uid) {
        // Without a UID only a lone command can be meant.
        if (due_.size() != 1) return nullptr;
        Due& only = due_.begin()->second;
        return only.request.part == *items.part && !only.record ? &only : nullptr;
    }
    // A UID listed twice is asked for twice: the oldest command still waiting takes the record.
    Due* owner = nullptr;
    for (auto& [tag, due] : due_) {
        if (due.request.uid == *items.uid && due.request.part == *items.part && !due.record &&
            (owner == nullptr || due.order < owner->order)) {
            owner = &due;
        }
    }
    return owner;
}

ImapResult<std::optional<FetchAnswer>> FetchPipeline::next(const RecordRoom& room) {
    for (;;) {
        if (due_.empty()) return std::unexpected(connection_failed());
        ImapResult<std::optional<std::string>> record =
            connection_.read_response_record(kMaxImapReplyBytes, room);
        if (!record) return std::unexpected(record.error());
        if (!*record) return std::nullopt;
        // A tagged reply: "A" and digits, then a space.
        const std::size_t space = (*record)->find(' ');
        if ((*record)->starts_with('A') && space != std::string::npos) {
            if (auto found = due_.find((*record)->substr(0, space)); found != due_.end()) {
                connection_.reply_finished();
                const std::string text =
                    pystr::replace_invalid_utf8(std::string_view(**record).substr(space + 1));
                if (found->second.record) held_ -= found->second.record->capacity();
                FetchAnswer answer{found->second.request,
                                   ascii_upper(std::string_view(text).substr(0, text.find(' '))),
                                   std::move(found->second.record), found->second.body};
                due_.erase(found);
                return answer;
            }
        }
        if (auto counted = connection_.note_untagged(); !counted) {
            return std::unexpected(counted.error());
        }
        const std::optional<FetchItems> items = fetch_items(**record);
        Due* owner = items ? owner_of(*items) : nullptr;
        // A second copy is dropped like a stray one: the first answer stands.
        if (owner == nullptr) {
            if (auto counted = connection_.note_dropped((*record)->size()); !counted) {
                return std::unexpected(counted.error());
            }
            continue;
        }
        owner->body = items->body;
        owner->record = std::move(**record);
        held_ += owner->record->capacity();
    }
}

}  // namespace tessivo::accounts
