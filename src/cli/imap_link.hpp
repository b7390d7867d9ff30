#pragma once
// How the commands reach a saved account's IMAP server.

#include "accounts/imap.hpp"

namespace tessivo::cli {

// The system's resolver, TLS and environment. A test build (TESSIVO_TEST_ENDPOINTS) sends every
// connection to the loopback server that TESSIVO_TEST_IMAP_ENDPOINT names
// ("127.0.0.1:PORT"), whatever server the account names; the certificate is then checked
// against that address. It also takes the reply limits from TESSIVO_TEST_IMAP_REPLY_WAIT_MS,
// TESSIVO_TEST_IMAP_FLOOR_RATE (bytes per second) and TESSIVO_TEST_IMAP_UNTAGGED.
accounts::ImapLink imap_link();

}  // namespace tessivo::cli
