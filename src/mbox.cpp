#include "mbox.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <map>

#include "bytescan.hpp"
#include "codecs.hpp"
#include "error.hpp"
#include "mime/fields.hpp"
#include "mime/generator.hpp"
#include "mime/parser.hpp"
#include "pystr.hpp"
#include "sha256.hpp"

namespace tessivo::mbox {
namespace {

constexpr size_t kHeaderWindow = size_t{256} * 1024;

// "From - Www Mmm dd hh:mm:ss yyyy" at `p`: the 31 bytes of a Thunderbird separator line.
constexpr std::string_view kSeparatorStart = "From - ";

bool has_separator_shape(const char* p) {
    return std::string_view(p, kSeparatorStart.size()) == kSeparatorStart &&
           mime::has_separator_date_shape(std::string_view(p + kSeparatorStart.size(), 24));
}

// Thunderbird's own separator lines: a hand-written equivalent of the multi-line pattern
// ^From - [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\r?$
// The first one that starts in [from, limit), `from` being 0, the end of an earlier one, or
// any byte at all: a separator is a whole line that no other overlaps, so a search from
// anywhere finds the lines a search from the start finds.
// A vector filter looks at 16 positions at once: first for the "-" of "From - " alone (mail has
// few, base64 bodies none), then for "F", " - " at their distances, which few hyphens in prose
// pass. Only the positions that pass both get the full test.
std::optional<Separator> next_thunderbird_separator(std::string_view bytes, size_t from,
                                                    size_t limit) {
    using bytescan::any_lane;
    using bytescan::Block;
    using bytescan::load_block;
    const char* const data = bytes.data();
    const size_t n = bytes.size();
    constexpr size_t shape = kSeparatorStart.size() + 24;

    const auto separator_at = [&](size_t q) -> std::optional<Separator> {
        if (q + shape > n || (q > 0 && data[q - 1] != '\n') || !has_separator_shape(data + q)) {
            return std::nullopt;
        }
        size_t end = q + shape;
        if (end < n && data[end] == '\r' && (end + 1 == n || data[end + 1] == '\n')) ++end;
        if (end < n && data[end] != '\n') return std::nullopt;
        return Separator{q, end};
    };

    // A block covers the candidate starts q .. q + 15 and reads bytes q .. q + 21. Stretches of
    // 64 bytes without any "-" are passed over first, four blocks at a time.
    constexpr size_t kStretch = 4 * sizeof(Block);
    limit = std::min(limit, n);
    size_t q = from;
    for (; q + sizeof(Block) + 6 <= n && q < limit; q += sizeof(Block)) {
        // The block after a skipped stretch must still lie inside the input.
        while (q + kStretch + sizeof(Block) + 6 <= n && q + kStretch <= limit) {
            const char* d = data + q + 5;
            const auto any_dash = (load_block(d) == '-') | (load_block(d + 16) == '-') |
                                  (load_block(d + 32) == '-') | (load_block(d + 48) == '-');
            if (any_lane(any_dash)) break;
            q += kStretch;
        }
        // A stretch may end less than a block before n, or at the limit.
        if (q + sizeof(Block) + 6 > n || q >= limit) break;
        const auto dash = load_block(data + q + 5) == '-';
        if (!any_lane(dash)) continue;
        const auto hits = dash & (load_block(data + q) == 'F') & (load_block(data + q + 4) == ' ') &
                          (load_block(data + q + 6) == ' ');
        if (!any_lane(hits)) continue;
        for (size_t lane = 0; lane < sizeof(Block) && q + lane < limit; ++lane) {
            if (hits[lane] == 0) continue;
            if (std::optional<Separator> found = separator_at(q + lane)) return found;
        }
    }
    for (; q < limit; ++q) {
        if (std::optional<Separator> found = separator_at(q)) return found;
    }
    return std::nullopt;
}

// Envelope lines of other mbox writers: "From " at the start or after a blank line; the first
// one that starts in [from, limit), `from` being any byte, as above.
std::optional<Separator> next_envelope_separator(std::string_view bytes, size_t from,
                                                 size_t limit) {
    const size_t n = bytes.size();
    // Only occurrences that start before the limit fit in here.
    const std::string_view searched = bytes.substr(0, std::min(n, limit) + 4);
    size_t pos = from;
    while (pos < n) {
        const size_t q = searched.find("From ", pos);
        if (q == std::string_view::npos) break;
        const bool accepted = q == 0 || (q >= 2 && bytes.substr(q - 2, 2) == "\n\n") ||
                              (q >= 4 && bytes.substr(q - 4, 4) == "\r\n\r\n");
        if (accepted) return Separator{q, std::min(bytes.find_first_of("\r\n", q), n)};
        pos = q + 1;
    }
    return std::nullopt;
}

// End of the header block in `window`: just past the first blank line, else the window's end.
size_t header_block_end(std::string_view window) {
    for (size_t lf = window.find('\n'); lf != std::string_view::npos;
         lf = window.find('\n', lf + 1)) {
        if (lf + 1 < window.size() && window[lf + 1] == '\n') return lf + 2;
        if (lf + 2 < window.size() && window[lf + 1] == '\r' && window[lf + 2] == '\n') {
            return lf + 3;
        }
    }
    return window.size();
}

MboxError io_error(int code) {
    return {MboxError::Kind::Io, {}, code};
}

std::string sha256_hex(std::string_view bytes) {
    const Sha256 digest = sha256(bytes);
    std::string hex;
    hex.reserve(2 * digest.size());
    for (const unsigned char byte : digest) fmt::format_to(std::back_inserter(hex), "{:02x}", byte);
    return hex;
}

}  // namespace

// --- Discovery ---

void walk_profile_dir(const std::string& folder, platform::VisitedFolders& visited,
                      std::vector<InboxCandidate>& found) {
    platform::walk_tree(folder, visited, [&](const std::string& path, std::string_view name) {
        // INBOX, Inbox, inbox...: ASCII letters without regard to case, as header names compare.
        if (!mime::header_name_equals(name, "inbox")) return;
        const auto status = platform::path_status(path, false);
        if (!status || status->kind != platform::EntryKind::Regular) return;
        found.push_back({path, status->device, status->inode, status->size});
    });
}

std::vector<std::string> find_thunderbird_inboxes(const platform::Environment& env) {
    std::vector<std::string> roots;
    if (auto appdata = env.variable("APPDATA"); appdata && !appdata->empty()) {
        roots.push_back(
            platform::join_path(platform::join_path(*appdata, "Thunderbird"), "Profiles"));
    }
    std::optional<std::string> home = env.variable("HOME");
    if (!home || home->empty()) home = env.passwd_home();
    if (home && !home->empty()) {
        for (std::string_view below : {".thunderbird", "snap/thunderbird/common/.thunderbird",
                                       ".var/app/org.mozilla.Thunderbird/.thunderbird"}) {
            roots.push_back(platform::join_path(*home, below));
        }
    }

    platform::VisitedFolders visited;
    std::vector<InboxCandidate> candidates;
    for (const std::string& root : roots) {
        const auto status = platform::path_status(root, true);
        if (status && status->kind == platform::EntryKind::Directory) {
            walk_profile_dir(root, visited, candidates);
        }
    }

    // One entry per file: a hard link found again takes the place of the path seen first.
    std::vector<InboxCandidate> unique;
    std::map<std::pair<uint64_t, uint64_t>, size_t> seen;
    for (InboxCandidate& candidate : candidates) {
        auto [it, inserted] = seen.try_emplace({candidate.device, candidate.inode}, unique.size());
        if (inserted) {
            unique.push_back(std::move(candidate));
        } else {
            unique[it->second].path = std::move(candidate.path);
        }
    }
    std::stable_sort(
        unique.begin(), unique.end(),
        [](const InboxCandidate& a, const InboxCandidate& b) { return a.size > b.size; });
    std::vector<std::string> paths;
    paths.reserve(unique.size());
    for (InboxCandidate& candidate : unique) paths.push_back(std::move(candidate.path));
    return paths;
}

std::string mailbox_account_label(std::string_view path) {
    std::vector<std::string> components;
    if (path.starts_with('/')) components.emplace_back("/");
    size_t pos = 0;
    while (pos < path.size()) {
        const size_t slash = std::min(path.find('/', pos), path.size());
        if (slash > pos) {
            components.push_back(pystr::replace_invalid_utf8(path.substr(pos, slash - pos)));
        }
        pos = slash + 1;
    }
    for (std::string_view folder : {"ImapMail", "Mail"}) {
        auto it = std::find(components.begin(), components.end(), folder);
        if (it != components.end() && it + 1 != components.end()) return *(it + 1);
    }
    // Else the parent folder's name; the root has none.
    if (components.size() < 2 || (components.size() == 2 && components.front() == "/")) return {};
    return components[components.size() - 2];
}

// --- Mailbox files ---

SeparatorKind separator_kind(std::string_view bytes) {
    // Envelope lines count only in a file without any Thunderbird separator.
    return next_thunderbird_separator(bytes, 0, bytes.size()) ? SeparatorKind::Thunderbird
                                                              : SeparatorKind::Envelope;
}

std::optional<Separator> SeparatorCursor::next() {
    if (!kind_) kind_ = separator_kind(bytes_);
    return next_before(bytes_.size());
}

std::optional<Separator> SeparatorCursor::next_before(size_t limit) {
    if (!kind_) internal_fault("separator search before the mailbox's kind is known");
    const std::optional<Separator> found = *kind_ == SeparatorKind::Thunderbird
                                               ? next_thunderbird_separator(bytes_, pos_, limit)
                                               : next_envelope_separator(bytes_, pos_, limit);
    // Without a find, everything before the limit has been searched.
    pos_ = found ? found->end : std::max(pos_, std::min(limit, bytes_.size()));
    return found;
}

std::vector<Separator> find_separators(std::string_view bytes) {
    std::vector<Separator> separators;
    SeparatorCursor cursor(bytes);
    while (std::optional<Separator> separator = cursor.next()) separators.push_back(*separator);
    return separators;
}

std::expected<MboxFile, MboxError> mbox_open(const std::string& path, std::string_view display) {
    auto file = mbox_map(path, display);
    if (!file) return file;
    file->separators = find_separators(file->bytes());
    if (auto intact = mbox_check(*file); !intact) return std::unexpected(intact.error());
    return file;
}

std::expected<MboxFile, MboxError> mbox_map(const std::string& path, std::string_view display) {
    const auto status = platform::path_status(path, true);
    if (!status || status->kind != platform::EntryKind::Regular) {
        return std::unexpected(MboxError{MboxError::Kind::NotFound, std::string(display)});
    }
    if (mailbox_locked(path)) return std::unexpected(MboxError{MboxError::Kind::Locked, {}});
    auto map = platform::map_file(path);
    if (!map) return std::unexpected(io_error(map.error()));
    return MboxFile{std::move(*map), path, std::string(display), {}};
}

bool mailbox_locked(const std::string& path) {
    return platform::path_status(path + ".lock", false).has_value();
}

std::expected<void, MboxError> mbox_check(const MboxFile& file) {
    const MboxError changed{MboxError::Kind::Changed, file.display};
    if (file.map.damaged()) return std::unexpected(changed);
    // Bytes past a new end inside the last page read as zeros without any fault; only the size
    // shows them. A file replaced under the same name leaves our (old) file whole.
    const auto status = platform::path_status(file.path, true);
    if (status && status->device == file.map.device() && status->inode == file.map.inode() &&
        status->size < file.bytes().size()) {
        return std::unexpected(changed);
    }
    return {};
}

MboxEntry mbox_entry_at(const MboxFile& file, size_t index) {
    if (index >= file.separators.size()) internal_fault("mailbox slot out of range");
    const uint64_t next =
        index + 1 < file.separators.size() ? file.separators[index + 1].start : file.bytes().size();
    return mbox_entry(file, index, file.separators[index], next);
}

MboxEntry mbox_entry(const MboxFile& file, size_t index, Separator separator, uint64_t next) {
    const std::string_view bytes = file.bytes();
    const size_t n = bytes.size();
    size_t body = bytes.substr(separator.end, 2) == "\r\n" ? separator.end + 2 : separator.end + 1;
    body = std::min(body, n);
    const size_t window_end = std::max(body, std::min(body + kHeaderWindow, next));
    std::string_view window = bytes.substr(body, window_end - body);
    window = window.substr(0, header_block_end(window));
    auto message = mime::parse_message(window, true);
    if (!message) internal_fault("headers-only parsing cannot fail");
    return MboxEntry{
        std::move(*message), index, separator.start, next,
        mime::separator_line_date(bytes.substr(separator.start, separator.end - separator.start))};
}

std::string_view slot_message_bytes(const MboxFile& file, uint64_t start, uint64_t end) {
    const std::string_view slot = file.bytes().substr(start, end - start);
    const size_t lf = slot.find('\n');
    return lf == std::string_view::npos ? slot : slot.substr(lf + 1);
}

std::expected<SlotMessage, mime::ParseError> mbox_read_message(const MboxFile& file, uint64_t start,
                                                               uint64_t end) {
    // Quoted From lines are unquoted by the parser as it reads them, so the message still
    // borrows the map instead of a copy of it.
    auto message = mime::parse_message(slot_message_bytes(file, start, end), false, true);
    if (!message) return std::unexpected(message.error());
    return SlotMessage{std::move(*message)};
}

bool is_expunged(const std::vector<mime::HeaderField>& headers) {
    const mime::HeaderField* status = mime::find_header(headers, "X-Mozilla-Status");
    if (status == nullptr) return false;
    const std::optional<int64_t> flags =
        pystr::parse_int_base(codecs::decode_ascii_replace(status->value), 16);
    return flags && (static_cast<uint64_t>(*flags) & 0x8) != 0;
}

std::string mbox_error_text(const MboxError& error) {
    switch (error.kind) {
        case MboxError::Kind::NotFound:
            return fmt::format("Mailbox not found: {}", excerpt(error.display));
        case MboxError::Kind::Locked:
            return "Thunderbird mailbox is currently locked. Close Thunderbird completely and try "
                   "again.";
        case MboxError::Kind::Changed:
            return fmt::format(
                "The mailbox {} changed while it was read. Close Thunderbird completely and try "
                "again.",
                excerpt(error.display));
        case MboxError::Kind::Io:
            break;
    }
    return os_error(error.os_code).message;
}

// --- Local message key ---

std::string crlf_to_lf(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t pos = 0;
    for (size_t cr = bytes.find("\r\n"); cr != std::string_view::npos;
         cr = bytes.find("\r\n", pos)) {
        out.append(bytes.substr(pos, cr - pos));
        out.push_back('\n');
        pos = cr + 2;
    }
    out.append(bytes.substr(pos));
    return out;
}

// `bytes` with every CR LF pair made LF: the bytes themselves when they hold none (messages
// stored with LF line ends are not copied), else crlf_to_lf of them, kept in `storage`.
std::string_view without_crlf(std::string_view bytes, std::string& storage) {
    if (bytes.find("\r\n") == std::string_view::npos) return bytes;
    storage = crlf_to_lf(bytes);
    return storage;
}

std::string message_key(std::string_view message_bytes) {
    std::string_view trimmed = message_bytes;
    if (trimmed == "\r\n") {
        trimmed = {};
    } else if (trimmed.size() >= 4 && trimmed.ends_with("\r\n\r\n")) {
        trimmed.remove_suffix(2);
    }
    std::string normalised_copy;
    const std::string_view normalised = without_crlf(trimmed, normalised_copy);
    std::optional<std::string> written;
    if (auto message = mime::parse_message(normalised, false)) {
        for (std::string_view name : {"Status", "X-Status", "X-Mozilla-Status", "X-Mozilla-Status2",
                                      "X-Mozilla-Keys", "Content-Length"}) {
            mime::remove_headers(message->headers, name);
        }
        written = mime::flatten_message(*message, 78);
    }
    std::string written_copy;
    return "local:" + sha256_hex(without_crlf(written ? *written : normalised, written_copy));
}

std::string message_fingerprint(const MboxFile& file, uint64_t start, uint64_t end) {
    return message_key(slot_message_bytes(file, start, end));
}

}  // namespace tessivo::mbox
