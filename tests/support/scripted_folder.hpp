#pragma once
// A saved account's folder opened over a scripted server: the session that the IMAP road's
// tests hand to the folder source.

#include <memory>
#include <stdexcept>
#include <string_view>

#include "accounts/imap.hpp"
#include "fake_environment.hpp"
#include "scripted_stream.hpp"

namespace tessivo::testing_support {

inline accounts::ImapSession open_folder(const std::shared_ptr<ScriptedServer>& server) {
    accounts::MailAccount account;
    account.server = "imap.example.org";
    account.username = "jobs@example.org";
    account.auth_type = "oauth_ms";
    accounts::ImapLink link;
    link.env = fake_environment({});
    link.connect =
        [server](std::string_view, uint16_t,
                 const platform::StreamSettings&) -> Result<std::unique_ptr<platform::ByteStream>> {
        return std::make_unique<ScriptedStream>(server);
    };
    auto session = accounts::imap_list_uids(account, "token", link);
    if (!session) throw std::runtime_error(session.error().message);
    return std::move(*session);
}

}  // namespace tessivo::testing_support
