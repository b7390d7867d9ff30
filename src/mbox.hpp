#pragma once
// Thunderbird mailbox files: finding every INBOX, opening one read-only as a memory map, its
// message slots, the deleted flag, and the "local:" key that identifies a message wherever it
// lies in the file.
//
// Paths are native byte strings (kept as they are for opening); labels and messages are text.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mime/date.hpp"
#include "mime/message.hpp"
#include "platform/dirwalk.hpp"
#include "platform/env.hpp"
#include "platform/mmap.hpp"

namespace tessivo::mbox {

// --- Discovery ---

// Every regular file named INBOX (ASCII case ignored) under the Thunderbird profile folders
// ($APPDATA/Thunderbird/Profiles, ~/.thunderbird, the snap and flatpak homes), one path per
// file (device and inode), largest first. Never fails: what cannot be read adds nothing.
std::vector<std::string> find_thunderbird_inboxes(
    const platform::Environment& env = platform::system_environment());

struct InboxCandidate {
    std::string path;
    uint64_t device;
    uint64_t inode;
    uint64_t size;
};
// Appends the INBOX files under `folder` in walk order (names sorted, depth first).
void walk_profile_dir(const std::string& folder, platform::VisitedFolders& visited,
                      std::vector<InboxCandidate>& found);

// The Thunderbird account folder of a mailbox path: the component after "ImapMail", else after
// "Mail", else the parent folder's name, else "".
std::string mailbox_account_label(std::string_view path);

// --- Mailbox files ---

struct Separator {
    uint64_t start;  // first byte of the separator line
    uint64_t end;    // just past its text (a CR before the LF included, the LF not)
};

struct MboxFile {
    platform::FileMap map;
    std::string path;
    std::string display;                // the text given to the open, for messages
    std::vector<Separator> separators;  // one per message slot, in file order (mbox_open only)

    std::string_view bytes() const { return map.bytes(); }
};

struct MboxEntry {
    mime::Message message;  // headers only, from at most the slot's first 256 KiB; borrows the map
    size_t index;
    uint64_t start;  // the separator line
    uint64_t end;    // the next separator, or the end of the file
    std::optional<mime::LocalDateTime> separator_date;
};

struct MboxError {
    // Changed: the file was cut short while it was read (Thunderbird compacting it, say).
    enum class Kind { NotFound, Locked, Io, Changed };
    Kind kind;
    std::string display;  // NotFound, Changed: the text given to mbox_open
    int os_code = 0;      // Io: errno
};

// The separator lines of a whole mailbox: Thunderbird's "From - {date}" lines, or, only when
// there are none, "From " envelope lines at the start or after a blank line.
std::vector<Separator> find_separators(std::string_view bytes);

// Which lines separate a mailbox's slots: Thunderbird's when it has any, else envelope lines.
enum class SeparatorKind { Thunderbird, Envelope };
// Searches up to the first Thunderbird separator: the whole file when it has none.
SeparatorKind separator_kind(std::string_view bytes);

// The same separators one at a time, each found only when asked for. A scan that takes them so
// reads the bytes of a slot right before it parses them, while they are still in the cache,
// instead of once for the whole list and once more, from memory, for every message.
//
// Every separator is a whole line that no other overlaps, so a cursor may also start at any
// byte of a mailbox whose kind is known, and finds there what a cursor from the start finds:
// parts of a file can be searched at once.
class SeparatorCursor {
  public:
    explicit SeparatorCursor(std::string_view bytes) : bytes_(bytes) {}
    SeparatorCursor(std::string_view bytes, SeparatorKind kind, size_t from)
        : bytes_(bytes), pos_(from), kind_(kind) {}
    // The next separator, or none after the last.
    std::optional<Separator> next();
    // The next separator if it starts before `limit`; with none, the cursor moves to the limit.
    // Only for a cursor given its kind, or one that has found a separator.
    std::optional<Separator> next_before(size_t limit);

  private:
    std::string_view bytes_;
    size_t pos_ = 0;  // where the search goes on: the end of the separator found last
    std::optional<SeparatorKind> kind_;
};

// The mailbox with its separators found.
std::expected<MboxFile, MboxError> mbox_open(const std::string& path, std::string_view display);
// The same without looking for separators: `separators` stays empty, and the caller walks the
// slots with a SeparatorCursor over bytes() and reads them with mbox_entry.
std::expected<MboxFile, MboxError> mbox_map(const std::string& path, std::string_view display);

// Whether the file still holds what was mapped. A file cut short while mapped fails as Changed:
// results read from it since the last check may hold zeros instead of the lost bytes, so the
// scan calls this before it keeps anything it read from a slot, and after the last slot.
std::expected<void, MboxError> mbox_check(const MboxFile& file);

// Slot `index` of a file opened with mbox_open.
MboxEntry mbox_entry_at(const MboxFile& file, size_t index);
// Slot `index`, which starts at `separator` and ends at `next`: the following separator's start,
// or the file's length for the last slot.
MboxEntry mbox_entry(const MboxFile& file, size_t index, Separator separator, uint64_t next);

// The stored message of slot [start, end): the bytes after the separator line's LF.
std::string_view slot_message_bytes(const MboxFile& file, uint64_t start, uint64_t end);

// A fully parsed slot, its quoted ">From " lines unquoted. The message borrows the map.
struct SlotMessage {
    mime::Message message;
};
std::expected<SlotMessage, mime::ParseError> mbox_read_message(const MboxFile& file, uint64_t start,
                                                               uint64_t end);

// Whether Thunderbird holds the mailbox: anything, a dangling link included, named like it with
// ".lock" appended.
bool mailbox_locked(const std::string& path);

// Thunderbird's deleted flag (0x8 of the first X-Mozilla-Status).
bool is_expunged(const std::vector<mime::HeaderField>& headers);

std::string mbox_error_text(const MboxError& error);

// --- Local message key ---

// "local:" and the SHA-256 of the slot's message written out again without the headers that
// Thunderbird rewrites (status flags, keywords, Content-Length), with LF line ends.
std::string message_fingerprint(const MboxFile& file, uint64_t start, uint64_t end);
// The same key for the stored message bytes of one slot.
std::string message_key(std::string_view message_bytes);

// Every CR LF pair becomes LF; a lone CR stays.
std::string crlf_to_lf(std::string_view bytes);

}  // namespace tessivo::mbox
