#pragma once
// The folder of a saved IMAP account as a source of the shared scan. Its messages are fetched
// with many UID FETCH commands in flight on the one connection and parsed and matched on the
// scan's workers, while the calling thread hands them on newest UID first: hits, progress,
// --limit and the first failure are those of fetching one message after the other.
//
// With a date range, each message's header block is fetched first and its body only when the
// block's date passes, or when the block does not settle the date.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/imap.hpp"
#include "mime/date.hpp"
#include "scanner.hpp"

namespace tessivo {

// Messages asked for and not yet handed on, at most.
inline constexpr size_t kImapMessagesInFlight = 128;
// Fetched bytes held at once (the record being read, and bodies arrived and not yet handed on or
// dropped), at most. A message larger than this is read when nothing else is held, or when
// records that came whole wait for tagged replies sent after it: then a whole reply beyond it.
// It leaves room beside what CV reading may hold within the scan's memory goal.
inline constexpr uint64_t kImapBytesInFlight = uint64_t{96} << 20;

struct ImapFetchBounds {
    size_t messages = kImapMessagesInFlight;
    uint64_t bytes = kImapBytesInFlight;
};

// The folder of an open IMAP session, newest UID first: the Date header only, hits keyed
// "imap:{uidvalidity}:{uid}", no duplicate suppression. The first message that cannot be
// fetched or read ends the scan. The session stays with the source.
class ImapFolderSource final : public MessageSource {
  public:
    ImapFolderSource(accounts::ImapSession session, std::string mailbox, std::string account,
                     ImapFetchBounds bounds = {})
        : session_(std::move(session)),
          mailbox_(std::move(mailbox)),
          account_(std::move(account)),
          bounds_(bounds) {}
    Result<Step> scan(ScanContext& context) override;

  private:
    accounts::ImapSession session_;
    std::string mailbox_;
    std::string account_;
    ImapFetchBounds bounds_;
};

// The date that the whole message gives (its Date header, no fallback), read from its header
// block as the server sends it; none when the block does not settle it: the header section
// must end inside the block, at an empty line or a line that is no header.
std::optional<std::optional<mime::LocalDateTime>> header_block_date(std::string_view block);

}  // namespace tessivo
