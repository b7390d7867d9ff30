// Hostile bytes read as the saved account list and as the token store's document. Neither may
// crash; what is read must come out normalised, and a token document written back must read
// back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "accounts/model.hpp"
#include "accounts/secrets.hpp"

namespace {

using namespace tessivo::accounts;

void check(bool holds) {
    if (!holds) std::abort();
}

void account_list(std::string_view bytes) {
    auto accounts = parse_account_list(bytes);
    if (!accounts) return;
    for (const MailAccount& account : *accounts) {
        check(account.auth_type == "password" || account.auth_type == "oauth_google" ||
              account.auth_type == "oauth_ms");
        check(account.port != 0 && !account.folder.empty() && account.password.empty());
        (void)account_summary(account);
    }
}

void token_document_round_trip(std::string_view bytes) {
    auto map = parse_token_document(bytes);
    if (!map) return;
    const std::string written = token_document(*map);
    auto again = parse_token_document(written);
    check(again && again->size() == map->size());
    check(token_document(*again) == written);
    // A lookup walks the entries: one at each end, so the target's own work stays linear.
    if (!map->empty()) {
        check(find_token_record(*map, map->front().account_id).has_value());
        check(find_token_record(*map, map->back().account_id).has_value());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    account_list(bytes);
    token_document_round_trip(bytes);
    return 0;
}
