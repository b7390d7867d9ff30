#include "accounts/secrets.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "accounts/model.hpp"
#include "platform/clock.hpp"
#include "platform/datadir.hpp"
#include "platform/fileops.hpp"
#include "platform/protect.hpp"
#include "platform/readfile.hpp"
#include "pypath.hpp"

namespace tessivo::accounts {
namespace {

// Wipes a buffer that held refresh tokens in the clear.
struct Wiped {
    std::string& text;
    ~Wiped() { OPENSSL_cleanse(text.data(), text.size()); }
};

Json record_json(const TokenRecord& record) {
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

auto find_entry(TokenMap& map, std::string_view account_id) {
    return std::ranges::find(map, account_id, &TokenEntry::account_id);
}

}  // namespace

std::string token_key_file(const std::string& tokens_file) {
    return tokens_file + ".key";
}

Result<void> check_token_key(const std::string& tokens_file) {
    return platform::check_key_file(token_key_file(tokens_file));
}

std::optional<TokenMap> parse_token_document(std::string_view text) {
    auto document = parse_json_text(text);
    if (!document || !document->is_object()) return std::nullopt;
    auto tokens = document->find("tokens");
    if (tokens == document->end() || !tokens->is_object()) return std::nullopt;
    TokenMap map;
    map.reserve(tokens->size());
    for (auto it = tokens->begin(); it != tokens->end(); ++it) {
        map.push_back({it.key(), std::move(*it)});
    }
    return map;
}

std::string token_document(const TokenMap& map) {
    std::vector<std::pair<std::string, Json>> entries;
    entries.reserve(map.size());
    for (const TokenEntry& entry : map) entries.emplace_back(entry.account_id, entry.value);
    std::vector<std::pair<std::string, Json>> members;
    members.emplace_back("version", 1);
    members.emplace_back("tokens", json_object(std::move(entries)));
    std::string text;
    write_json_compact(json_object(std::move(members)), text);
    return text;
}

Result<TokenMap> load_token_store(const std::string& path) {
    // Refused before anything else: no store may count as empty, or be set aside, because of it.
    if (auto key = check_token_key(path); !key) return std::unexpected(key.error());
    auto bytes = platform::read_small_file(path, kMaxTokenStoreBytes);
    if (!bytes && bytes.error() != EFBIG) return TokenMap{};
    if (bytes && bytes->empty()) return TokenMap{};
    if (bytes) {
        auto plain = platform::unprotect_data(token_key_file(path), *bytes, kTokenStoreContext);
        if (!plain && plain.error().kind == platform::OpenFailure::KeyRefused) {
            return std::unexpected(Error{std::move(plain.error().message)});
        }
        if (plain) {
            Wiped wiped{*plain};
            if (auto map = parse_token_document(*plain)) return std::move(*map);
        }
    }
    (void)set_aside_unreadable(path);  // a failure leaves the file where it is
    return TokenMap{};
}

Result<void> save_token_store(const std::string& path, const TokenMap& map) {
    std::string document = token_document(map);
    Wiped wiped{document};
    // Never write a store that the next load would refuse and set aside.
    if (document.size() > kMaxTokenStoreBytes - 64 || !within_json_bounds(document)) {
        return std::unexpected(Error{"The token store would grow too large to be read again."});
    }
    if (std::string_view folder = pypath::parent_folder(path); !folder.empty()) {
        if (auto made = platform::create_private_folder(std::string(folder)); !made) return made;
    }
    auto sealed = platform::protect_data(token_key_file(path), document, kTokenStoreContext);
    if (!sealed) return std::unexpected(sealed.error());
    return platform::replace_file(path, *sealed);
}

Result<void> store_token_record(const std::string& path, std::string_view account_id,
                                const TokenRecord& record) {
    if (account_id.empty() || record.refresh_token.empty()) {
        return std::unexpected(Error{"There is no sign-in to store."});
    }
    Result<TokenMap> map = load_token_store(path);
    if (!map) return std::unexpected(map.error());
    if (auto entry = find_entry(*map, account_id); entry != map->end()) {
        entry->value = record_json(record);
    } else {
        map->push_back({std::string(account_id), record_json(record)});
    }
    return save_token_store(path, *map);
}

Result<void> store_sign_in_tokens(const std::string& path, std::string_view account_id,
                                  const SignInResult& result) {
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
    return store_token_record(path, account_id, record);
}

Result<void> remove_account_tokens(const std::string& path, std::string_view account_id) {
    Result<TokenMap> map = load_token_store(path);
    if (!map) return std::unexpected(map.error());
    auto entry = find_entry(*map, account_id);
    if (entry == map->end()) return {};
    if (entry != map->end() - 1) *entry = std::move(map->back());
    map->pop_back();
    return save_token_store(path, *map);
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
    return TokenRecord{
        text("provider"), text("email"),         text("refresh_token"), text("provider_account_id"),
        text("scopes"),   number("obtained_at"), number("last_refresh")};
}

std::string account_credential_target(std::string_view account_id) {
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
        if (credential && credential->user_name == account_id) vault.remove(target);
    }
}

}  // namespace tessivo::accounts
