// Saves the account that bench/imap_bench.sh reads: an OAuth account of USER on 127.0.0.1:PORT
// (folder INBOX, TLS) with a stored refresh token, in the data folder that APPDATA names.
//
//     imap_account PORT USER

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <string_view>

#include "accounts/model.hpp"
#include "accounts/secrets.hpp"

int main(int argc, char** argv) {
    using namespace tessivo;
    if (argc != 3) {
        std::fputs("usage: imap_account PORT USER\n", stderr);
        return 2;
    }
    const std::string_view port_text(argv[1]);
    uint16_t port = 0;
    std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    auto paths = accounts::data_paths();
    if (!paths) {
        fmt::print(stderr, "{}\n", paths.error().message);
        return 1;
    }
    accounts::MailAccount account;
    account.account_id = "bench";
    account.label = "Bench";
    account.server = "127.0.0.1";
    account.username = argv[2];
    account.folder = "INBOX";
    account.auth_type = "oauth_ms";
    account.port = port;
    const accounts::TokenRecord record{"microsoft",  argv[2], "bench-refresh-token", "oid", "email",
                                       1700000000.0, 0};
    if (auto saved = accounts::save_account(*paths, account); !saved) {
        fmt::print(stderr, "{}\n", saved.error().message);
        return 1;
    }
    if (auto stored = accounts::store_token_record(*paths, "bench", record); !stored) {
        fmt::print(stderr, "{}\n", stored.error().message);
        return 1;
    }
    return 0;
}
