// A hostile IMAP server's bytes through the whole reply reader: a scripted stream hands them out
// in small reads, and the client reads the greeting, signs in, lists the folders (names as
// atoms, quoted strings or literals), examines a folder (its name sent quoted or as a literal),
// lists the UIDs and fetches messages from what comes back. Nothing may crash, every record read
// must stay within its caps, and what is found must lie inside the records.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/imap.hpp"

namespace {

using namespace tessivo;
using namespace tessivo::accounts;

void check(bool holds) {
    if (!holds) std::abort();
}

// Hands out the input in reads of 1 to 16 bytes (chosen by the input's first byte).
class FuzzStream final : public platform::ByteStream {
  public:
    FuzzStream(std::string_view bytes, std::size_t step) : bytes_(bytes), step_(step) {}
    Result<std::size_t> read_some(std::span<char> buffer) override {
        const std::size_t n = std::min({buffer.size(), step_, bytes_.size()});
        bytes_.copy(buffer.data(), n);
        bytes_.remove_prefix(n);
        return n;
    }
    Result<void> write_all(std::string_view) override { return {}; }

  private:
    std::string_view bytes_;
    std::size_t step_;
};

void readings(const ImapReply& reply) {
    (void)parse_list_names(reply);
    const std::vector<uint64_t> uids = collect_search_uids(reply);
    // Newest first, each once.
    check(std::ranges::adjacent_find(uids, std::less_equal<>()) == uids.end());
    if (auto uidvalidity = find_uidvalidity(reply)) (void)valid_uidvalidity(*uidvalidity);
    if (auto body = find_body_literal(reply.records)) {
        check(body->record < reply.records.size());
        const std::string& record = reply.records[body->record];
        check(body->offset <= record.size() && body->length <= record.size() - body->offset);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::size_t step = 1 + (data[0] & 15);
    // A folder name that goes as a literal, after the server's continuation request.
    const bool literal_folder = (data[0] & 16) != 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    // The reader on its own: records until the bytes run out.
    {
        ImapConnection connection(std::make_unique<FuzzStream>(bytes, step));
        for (int i = 0; i < 64; ++i) {
            auto reply = connection.command("NOOP");
            if (!reply) break;
            for (const std::string& record : reply->records) {
                check(record.size() <= kMaxImapReplyBytes);
            }
            readings(*reply);
        }
    }
    // A whole session over the same bytes.
    MailAccount account;
    account.server = "imap.example.org";
    account.username = "jobs@example.org";
    account.auth_type = "oauth_ms";
    if (literal_folder)
        account.folder =
            "Bewerbungen \xc3\xbc"
            "ber \"alle\"";
    ImapLink link;
    link.env = platform::Environment{[](std::string_view) { return std::optional<std::string>(); },
                                     [] { return std::optional<std::string>(); }};
    link.connect =
        [&](std::string_view, uint16_t,
            const platform::StreamSettings&) -> Result<std::unique_ptr<platform::ByteStream>> {
        return std::make_unique<FuzzStream>(bytes, step);
    };
    if (auto names = list_folders(account, "token", link)) {
        for (const std::string& name : *names) check(name.size() <= kMaxImapReplyBytes);
    }
    auto session = imap_list_uids(account, "token", link);
    if (!session) return 0;
    check(!session->uidvalidity.empty() && valid_uidvalidity(session->uidvalidity));
    const std::vector<uint64_t> uids = session->uids;
    for (uint64_t uid : uids) {
        if (!imap_fetch_message(*session, uid) && !session->connection) break;
        if (session->connection && session->connection->broken()) break;
    }
    // The same replies read as the answers of fetches in flight, header blocks and bodies
    // asked for at once, with little room for each record: a record held back never holds more.
    auto again = imap_list_uids(account, "token", link);
    if (!again || !again->connection) return 0;
    FetchPipeline pipeline(*again->connection);
    std::vector<FetchRequest> requests;
    for (uint64_t uid : uids) {
        if (requests.size() >= 64) break;
        requests.push_back({uid, (uid & 1) != 0 ? FetchPart::Header : FetchPart::Whole});
    }
    if (!pipeline.send(requests)) return 0;
    constexpr uint64_t kRoom = uint64_t{1} << 20;
    const RecordRoom room = [] { return kRoom; };
    while (pipeline.due() > 0) {
        auto answer = pipeline.next(room);
        if (!answer) break;
        if (!*answer) {
            check(again->connection->waiting_bytes() <= kRoom);
            break;
        }
        check(!(*answer)->record ||
              (*answer)->body.offset + (*answer)->body.length <= (*answer)->record->size());
        (void)read_fetch_answer(std::move(**answer));
    }
    if (pipeline.due() > 0) again->connection->abandon();
    return 0;
}
