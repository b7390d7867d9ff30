/*
 * Keeps each mail account's refresh token and sign-in details in one sealed token store with a key
 * file beside it, and clears an account's entries from the credential vault. Records become JSON
 * through record_json and sit in a TokenMap keyed by account id. token_document writes the map as
 * {"version":1,"tokens":{...}}, and save_token_store seals that text with protect_data and
 * replaces the file. load_token_store runs the reverse path through unprotect_data and
 * parse_token_document. put_token_record and remove_account_tokens each take the folder lock,
 * load, edit the map and save, so the read and the write happen under one lock.
 */
#include "accounts/secrets.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "accounts/model.hpp"
#include "platform/clock.hpp"
#include "platform/datadir.hpp"
#include "platform/protect.hpp"
#include "pypath.hpp"

namespace tessivo::accounts {
namespace {

// Wipes a buffer that held refresh tokens in the clear.
struct Wiped {
    std::string& text;
    // Cleanses size() bytes at data() when the guard is destroyed. It is declared after the string
    // it refers to, so it is destroyed, and wipes, before that string goes away.
    ~Wiped() { OPENSSL_cleanse(text.data(), text.size()); }
};

Json record_json(const TokenRecord& record) {
    // NaN and infinities are written as null because JSON has no number for them.
    // find_token_record later reads such a null time back as 0.
    const auto time = [](double value) { return std::isfinite(value) ? Json(value) : Json(); };
    Json object = Json::object();
    object["provider"] = record.provider;
    object["email"] = record.email;
    object["refresh_token"] = record.refresh_token;
    object["provider_account_id"] = record.provider_account_id;
    object["scopes"] = record.scopes;
    object["obtained_at"] = time(record.obtained_at);
    object["last_refresh"] = time(record.last_refresh);
    return object;
}

// A linear search by account id; if an id appeared twice, the first match would be returned.
auto find_entry(TokenMap& map, std::string_view account_id) {
    return std::ranges::find(map, account_id, &TokenEntry::account_id);
}

}  // namespace

// The key file's full path. For example, "/data/tokens.json" gives "/data/tokens.json.key";
// store_key puts the same suffix on the bare file name.
std::string token_key_file(const std::string& tokens_file) {
    return tokens_file + ".key";
}

namespace {

std::string_view store_name(const DataPaths& paths) {
    return pypath::file_name(paths.tokens_file);
}

// The key file beside the store, in the held folder; none while the folder does not exist.
std::optional<platform::KeyFile> store_key(const DataPaths& paths) {
    const platform::Folder* held = paths.folder.held();
    if (held == nullptr) return std::nullopt;
    return platform::KeyFile{*held, std::string(store_name(paths)) + ".key",
                             token_key_file(paths.tokens_file)};
}

}  // namespace

Result<void> check_token_key(const DataPaths& paths) {
    auto key = store_key(paths);
    // A folder that does not exist passes the check, because there is no key file to refuse.
    return key ? platform::check_key_file(*key) : Result<void>();
}

Result<void> check_token_store(const DataPaths& paths) {
    if (auto key = check_token_key(paths); !key) return key;
    const platform::Folder* held = paths.folder.held();
    if (held == nullptr) return {};
    auto bytes = held->read_file(store_name(paths), kMaxTokenStoreBytes);
    // Missing and oversized files pass here. load_token_store treats a missing file as empty and
    // sets an oversized one aside, so only other read errors are reported.
    if (bytes || bytes.error() == ENOENT || bytes.error() == EFBIG) return {};
    return std::unexpected(unreadable_data_file("token store", paths.tokens_file, bytes.error()));
}

Result<TokenMap> load_token_store(DataPaths& paths) {
    // Refused before anything else: no store may count as empty, or be set aside, because of it.
    if (auto key = check_token_key(paths); !key) return std::unexpected(key.error());
    const platform::Folder* held = paths.folder.held();
    // Without the folder there is no store, and it loads as an empty map.
    if (held == nullptr) return TokenMap{};
    auto bytes = held->read_file(store_name(paths), kMaxTokenStoreBytes);
    if (!bytes) {
        if (bytes.error() == ENOENT) return TokenMap{};
        // EFBIG is not returned as an error; the oversized file falls through to be set aside
        // below.
        if (bytes.error() != EFBIG) {
            return std::unexpected(
                unreadable_data_file("token store", paths.tokens_file, bytes.error()));
        }
    }
    // An empty file reads as an empty map and is left where it is.
    if (bytes && bytes->empty()) return TokenMap{};
    if (bytes) {
        // store_key cannot be empty here, because held was checked to be non-null above.
        auto plain = platform::unprotect_data(*store_key(paths), *bytes, kTokenStoreContext);
        // A refused key stops the load with its own message and leaves the file in place. Any
        // other failure to unseal falls through to the set-aside.
        if (!plain && plain.error().kind == platform::OpenFailure::KeyRefused) {
            return std::unexpected(Error{std::move(plain.error().message)});
        }
        if (plain) {
            Wiped wiped{*plain};
            // The plain text is wiped when this block ends, whether or not it parsed. A document
            // that fails to parse falls through in the same way as a store that could not be
            // unsealed.
            if (auto map = parse_token_document(*plain)) return std::move(*map);
        }
    }
    // The next save would replace a store that could not be moved out of its way.
    if (auto aside = set_aside_unreadable(*held, paths.tokens_file); !aside) {
        return std::unexpected(
            Error{fmt::format("The token store {} cannot be opened and could not be moved aside: "
                              "{}. Move it aside yourself and sign in again.",
                              paths.tokens_file, aside.error().message)});
    }
    // After a successful set-aside the store counts as empty, so find_token_record finds no entry
    // for any account.
    return TokenMap{};
}

Result<void> save_token_store(DataPaths& paths, const TokenMap& map) {
    std::string document = token_document(map);
    Wiped wiped{document};
    // Never write a store that the next load would refuse and set aside.
    if (document.size() > kMaxTokenStoreBytes - 64 || !within_json_bounds(document)) {
        return std::unexpected(Error{"The token store would grow too large to be read again."});
    }
    auto lock = paths.folder.lock();  // also makes the folder, where the key is made
    if (!lock) return std::unexpected(lock.error());
    // store_key is called only after the lock, which makes the folder, so the held folder exists
    // for the key by now.
    auto sealed = platform::protect_data(*store_key(paths), document, kTokenStoreContext);
    if (!sealed) return std::unexpected(sealed.error());
    return paths.folder.replace_file(store_name(paths), *sealed);
}

// Accepts only an object that holds a "tokens" object. "version" is not read, and each member's
// value is kept unchecked under its key; for example, {"tokens":{"a1":{}}} gives one entry, a1.
std::optional<TokenMap> parse_token_document(std::string_view text) {
    auto document = parse_json_text(text);
    if (!document || !document->is_object()) return std::nullopt;
    auto tokens = document->find("tokens");
    if (tokens == document->end() || !tokens->is_object()) return std::nullopt;
    TokenMap map;
    map.reserve(tokens->size());
    for (auto it = tokens->begin(); it != tokens->end(); ++it) {
        // Values are moved out of the parsed document, which is dropped on return.
        map.push_back({it.key(), std::move(*it)});
    }
    return map;
}

std::string token_document(const TokenMap& map) {
    std::vector<std::pair<std::string, Json>> entries;
    entries.reserve(map.size());
    for (const TokenEntry& entry : map) entries.emplace_back(entry.account_id, entry.value);
    std::vector<std::pair<std::string, Json>> members;
    // The written version is always 1, and parse_token_document never checks it.
    members.emplace_back("version", 1);
    members.emplace_back("tokens", json_object(std::move(entries)));
    std::string text;
    write_json_compact(json_object(std::move(members)), text);
    return text;
}

namespace {

// Writes the record into its entry under the lock, adding the entry only when `insert` is set.
// False when there was no entry to change (nothing was written).
Result<bool> put_token_record(DataPaths& paths, std::string_view account_id,
                              const TokenRecord& record, bool insert) {
    // An empty id or refresh token is refused before the lock is taken, so nothing is read or
    // written.
    if (account_id.empty() || record.refresh_token.empty()) {
        return std::unexpected(Error{"There is no sign-in to store."});
    }
    auto lock = paths.folder.lock();
    if (!lock) return std::unexpected(lock.error());
    // The map is loaded under the same lock the save runs under, so no other locked change can
    // land between this read and the write. If the load set an unreadable store aside, the save
    // writes a store holding only this record.
    Result<TokenMap> map = load_token_store(paths);
    if (!map) return std::unexpected(map.error());
    if (auto entry = find_entry(*map, account_id); entry != map->end()) {
        entry->value = record_json(record);
    } else if (insert) {
        // New entries are appended at the end of the map.
        map->push_back({std::string(account_id), record_json(record)});
    } else {
        return false;
    }
    if (Result<void> saved = save_token_store(paths, *map); !saved) {
        return std::unexpected(saved.error());
    }
    return true;
}

}  // namespace

Result<void> store_token_record(DataPaths& paths, std::string_view account_id,
                                const TokenRecord& record) {
    // The bool is dropped, because with insert set a success always means the record was written.
    Result<bool> stored = put_token_record(paths, account_id, record, true);
    if (!stored) return std::unexpected(stored.error());
    return {};
}

Result<bool> update_token_record(DataPaths& paths, std::string_view account_id,
                                 const TokenRecord& record) {
    // Returns false and writes nothing when the account has no entry.
    return put_token_record(paths, account_id, record, false);
}

Result<void> store_sign_in_tokens(DataPaths& paths, std::string_view account_id,
                                  const SignInResult& result) {
    // Checked here so the message names the provider's missing token instead of put_token_record's
    // generic one.
    if (result.refresh_token.empty()) {
        return std::unexpected(Error{"The provider sent no refresh token."});
    }
    TokenRecord record{
        .provider = std::string(result.provider),
        .email = result.email,
        .refresh_token = result.refresh_token,
        .provider_account_id = result.provider_account_id,
        .scopes = result.scope,
        // "> 0" is false for NaN too.
        .obtained_at = result.obtained_at > 0 ? result.obtained_at : platform::now_unix_seconds(),
        .last_refresh = platform::now_unix_seconds(),
    };
    return store_token_record(paths, account_id, record);
}

Result<void> remove_account_tokens(DataPaths& paths, std::string_view account_id) {
    auto lock = paths.folder.lock();
    if (!lock) return std::unexpected(lock.error());
    Result<TokenMap> map = load_token_store(paths);
    if (!map) return std::unexpected(map.error());
    auto entry = find_entry(*map, account_id);
    // An absent entry succeeds without rewriting the store.
    if (entry == map->end()) return {};
    // Swap with the last entry and pop, so order is not kept. For example, removing a from [a, b,
    // c] leaves [c, b].
    if (entry != map->end() - 1) *entry = std::move(map->back());
    map->pop_back();
    return save_token_store(paths, *map);
}

std::optional<TokenRecord> find_token_record(const TokenMap& map, std::string_view account_id) {
    auto entry = std::ranges::find(map, account_id, &TokenEntry::account_id);
    if (entry == map.end()) return std::nullopt;
    const Json& value = entry->value;
    const auto text = [&](const char* key) {
        if (!value.is_object()) return std::string();
        auto it = value.find(key);
        return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const auto number = [&](const char* key) {
        if (!value.is_object()) return 0.0;
        auto it = value.find(key);
        return it != value.end() && it->is_number() ? it->get<double>() : 0.0;
    };
    // Missing or wrongly typed fields read as "" or 0, and a non-object value gives an all-empty
    // record. An entry is still returned even when its refresh_token is empty.
    return TokenRecord{
        text("provider"), text("email"),         text("refresh_token"), text("provider_account_id"),
        text("scopes"),   number("obtained_at"), number("last_refresh")};
}

std::string account_credential_target(std::string_view account_id) {
    // For example, account "acc1" gives "acc1@" followed by kSharedCredentialTarget.
    return fmt::format("{}@{}", account_id, kSharedCredentialTarget);
}

std::optional<platform::StoredCredential> read_credential(std::string_view target,
                                                          const platform::CredentialVault& vault) {
    return vault.read(target);
}

void remove_account_credentials(std::string_view account_id,
                                const platform::CredentialVault& vault) {
    for (const std::string& target :
         {std::string(kSharedCredentialTarget), account_credential_target(account_id)}) {
        auto credential = read_credential(target, vault);
        // Each target is removed only when its user name is this account id, so a shared
        // credential saved under another account stays.
        if (credential && credential->user_name == account_id) vault.remove(target);
    }
}

}  // namespace tessivo::accounts
