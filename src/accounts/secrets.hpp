#pragma once
// The token store oauth_tokens.bin: one sign-in record per account, keyed by account_id,
// sealed for the current user and shared with the desktop application. A damaged store never
// stops a command: it is set aside under a new name and counts as empty; one that cannot be read
// at all stops it, so that it is never replaced. Also the clean-up of the product's entries in
// the system credential vault.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/json_text.hpp"
#include "accounts/model.hpp"
#include "accounts/sign_in_result.hpp"
#include "error.hpp"
#include "platform/credentials.hpp"

namespace tessivo::accounts {

// The stored sign-in of one account; the members of its JSON object, in this order.
struct TokenRecord {
    std::string provider;  // "google" or "microsoft"
    std::string email;
    std::string refresh_token;  // never empty in a record this program stores
    std::string provider_account_id;
    std::string scopes;  // as the provider returned them, blank-separated
    double obtained_at = 0;
    double last_refresh = 0;
};

// The store's content: entries in file order, each value the JSON the file holds, so that
// members written by another program survive until the entry is replaced or removed.
struct TokenEntry {
    std::string account_id;
    Json value;
};
using TokenMap = std::vector<TokenEntry>;

// A larger store is not read: it is set aside like any other unreadable one.
inline constexpr std::size_t kMaxTokenStoreBytes = std::size_t{8} << 20;

// Bound into every sealed store as associated data: three ASCII fields joined by "|", 39 bytes.
// It is no secret (the key file is); a store opens only with the value it was sealed with, so
// it is the same in every build and never a setting.
inline constexpr std::string_view kTokenStoreContext = "Tessivo|sign-in-tokens|9c4e1b7a2f6d08e3";
static_assert(kTokenStoreContext.size() == 39);

// The key that seals the store at `tokens_file` lives beside it: "{tokens_file}.key".
std::string token_key_file(const std::string& tokens_file);
// A key file that exists but may not be used (not private to this user, a link, unreadable)
// gives its sentence: what is wrong with it and how to mend it. Nothing is read or changed.
Result<void> check_token_key(const DataPaths& paths);
// Whether the store could be read and written now: the key file passes check_token_key, and
// the store is missing or a file that can be read. Nothing is changed: a damaged store passes,
// to be set aside when it is next read.
Result<void> check_token_store(const DataPaths& paths);

// The entries of the "tokens" object of the store's JSON document; none when the text is not
// one JSON object with a "tokens" object.
std::optional<TokenMap> parse_token_document(std::string_view text);
// {"version":1,"tokens":{...}}, compact.
std::string token_document(const TokenMap& map);

// Missing or empty: empty. Read, but damaged, foreign, larger than kMaxTokenStoreBytes or not a
// token document: set aside (set_aside_unreadable), then empty. An error, with nothing read or
// changed, for a refused key file (see check_token_key), a store the system does not let us
// read or that is no regular file (unreadable_data_file), or a damaged store that could not be
// set aside.
Result<TokenMap> load_token_store(DataPaths& paths);
// Seals the whole map and replaces the file; creates its folder (mode 0700) and the key.
Result<void> save_token_store(DataPaths& paths, const TokenMap& map);

// The four below read, change and replace the store under the data folder's lock (see
// platform::DataFolder::lock; a caller may hold it around more).

// Inserts or replaces the entry of `account_id` (a replaced entry keeps its place). An error
// when the record was not stored: an empty id or refresh token (the file is not touched), a
// store that cannot be read (load_token_store), or one that cannot be saved.
Result<void> store_token_record(DataPaths& paths, std::string_view account_id,
                                const TokenRecord& record);
// store_token_record for an entry that is already there: false, with nothing written, when the
// store has no entry for `account_id` (its account was removed meanwhile, say).
Result<bool> update_token_record(DataPaths& paths, std::string_view account_id,
                                 const TokenRecord& record);
// The record of a finished sign-in (obtained_at: the sign-in's time when above 0, else now);
// an error without a refresh token.
Result<void> store_sign_in_tokens(DataPaths& paths, std::string_view account_id,
                                  const SignInResult& result);
// Removes the entry of `account_id`; the last entry takes its place. Nothing is written when
// there is no such entry. An error whenever the entry may still be stored: a store that cannot
// be read (load_token_store), or one that cannot be saved.
Result<void> remove_account_tokens(DataPaths& paths, std::string_view account_id);

// The record of `account_id` member by member: a missing member or one of another JSON type
// reads as an empty text or 0. None when the map has no such entry.
std::optional<TokenRecord> find_token_record(const TokenMap& map, std::string_view account_id);

// The product's credential targets: the shared one, and each account's own "{id}@Tessivo IMAP".
inline constexpr std::string_view kSharedCredentialTarget = "Tessivo IMAP";
std::string account_credential_target(std::string_view account_id);

std::optional<platform::StoredCredential> read_credential(
    std::string_view target,
    const platform::CredentialVault& vault = platform::system_credential_vault());
// Deletes the shared entry and then the account's own entry, each only when its user name is
// exactly `account_id`; other entries are left alone.
void remove_account_credentials(
    std::string_view account_id,
    const platform::CredentialVault& vault = platform::system_credential_vault());

}  // namespace tessivo::accounts
