#pragma once
// OAuth 2.0 at Google and the Microsoft identity platform: each provider's settings and the
// environment switches over them, the token endpoint's form POSTs and the reading of its
// replies, and the claims of an OpenID Connect id token. Browser sign-in is accounts/signin.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "accounts/json_text.hpp"
#include "accounts/model.hpp"
#include "accounts/sign_in_result.hpp"
#include "platform/env.hpp"

namespace tessivo::accounts {

// --- Providers and switches ---

struct ProviderConfig {
    std::string client_id;
    std::string authorize_url;
    std::string token_url;
    std::string_view id;             // "google" or "microsoft"
    std::string_view display_name;   // "Google" or "Microsoft", the name in every message
    std::string_view redirect_host;  // written into the loopback redirect address
    std::span<const std::string_view> scopes;
};

// A switch: the value trimmed of Unicode White_Space and lower-cased; "1", "on", "yes" and
// "true" are on, any other text off; unset, not UTF-8 or blank gives `fallback`.
bool env_flag(const platform::Environment& env, std::string_view name, bool fallback);
// A text setting, trimmed; none when unset, not UTF-8 or blank.
std::optional<std::string> env_string(const platform::Environment& env, std::string_view name);

// The settings of "google" or "microsoft" (exact bytes); none for any other name, a provider
// switched off, or Google without TESSIVO_GOOGLE_CLIENT_ID. Reads the environment every call.
std::optional<ProviderConfig> provider_config(
    std::string_view provider, const platform::Environment& env = platform::system_environment());
// The provider's switch alone (client ids are not looked at); false for an unknown name.
bool sign_in_available(std::string_view provider,
                       const platform::Environment& env = platform::system_environment());

// --- Sign-in failures ---

enum class SignInErrorKind : uint8_t {
    NotConfigured = 0,
    Network = 1,
    Cancelled = 2,
    Local = 3,
    Failed = 5,
    Expired = 6,
    AdminConsent = 7,
    ProviderBusy = 8,
};

// Every sign-in step's failure; the message is the finished sentence for the user.
struct SignInError {
    SignInErrorKind kind;
    std::string message;
};

template <typename T>
using SignInOutcome = std::expected<T, SignInError>;

// Texts in a provider's error that mean an administrator has to approve the application.
inline constexpr std::array<std::string_view, 5> kConsentMarkers = {
    "aadsts65001", "aadsts90094", "admin_consent", "consent_required", "interaction_required"};

inline constexpr std::string_view kNetworkMessage =
    "The sign-in service could not be reached. Check your internet connection and try again.";
inline constexpr std::string_view kAdminConsentMessage =
    "Your organization requires an administrator to approve this app before it can read mail. "
    "Send your IT team the message shown in the app.";
inline constexpr std::string_view kExpiredMessage = "Sign in again to reconnect this mailbox.";

// --- Token endpoint ---

struct TokenReply {
    std::string access_token;  // never empty
    std::string refresh_token;
    std::string id_token;
    std::string scope;
    double expires_in = 0;   // seconds, never negative
    double obtained_at = 0;  // Unix seconds at which the reply was read
};

using FormPair = std::pair<std::string_view, std::string_view>;

// One form-encoded HTTPS POST to the provider's token endpoint: the reply's JSON value, or the
// failure classified into a SignInError (the provider's own text is never shown). The proxy
// and the CA bundle (SSL_CERT_FILE) come from `env`.
SignInOutcome<Json> post_form(const ProviderConfig& config, std::span<const FormPair> pairs,
                              const platform::Environment& env = platform::system_environment());
// post_form's reading of a reply: `body` as received (empty when it could not be read whole).
SignInOutcome<Json> read_token_endpoint_reply(const ProviderConfig& config, long status,
                                              std::string_view body);
// A successful reply's tokens; Failed when it carries no access token.
SignInOutcome<TokenReply> token_response(const ProviderConfig& config, const Json& value);
// The authorization-code grant with the PKCE verifier; nothing is sent for an empty code.
SignInOutcome<TokenReply> exchange_code(
    const ProviderConfig& config, std::string_view code, std::string_view code_verifier,
    std::string_view redirect_uri,
    const platform::Environment& env = platform::system_environment());

// The one mark besides "-._" that a form component keeps as it stands: "*" in the token
// endpoint's body (the form serializer of the URL Standard), "~" in the authorization address.
enum class FormMark : uint8_t { Star, Tilde };
// Letters, digits, "-._" and the kept mark as they stand, space as "+", every other byte as %XX.
void append_form_component(std::string_view text, FormMark kept, std::string& out);
// The application/x-www-form-urlencoded body of `pairs` (components keep "*"), joined by "=" and
// "&".
std::string encode_form_body(std::span<const FormPair> pairs);
// The first of ALL_PROXY, all_proxy, HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy that holds
// an acceptable proxy address, as the HTTP client is to use it; none means a direct connection.
std::optional<std::string> proxy_from_environment(const platform::Environment& env);

// --- Id token claims (the signature is not checked: the token came straight from the
// provider over a verified connection) ---

// The JSON of a JWT's middle part (unpadded base64url); null when it cannot be read.
Json jwt_payload(std::string_view token);
// The first claim of `names` that is a string holding "@" and no space once trimmed.
std::string first_email_claim(const Json& claims, std::span<const std::string_view> names);
std::string email_claim(std::string_view provider, std::string_view id_token);
// Microsoft's "oid" (when present at all), else "sub"; empty when that is not a string.
std::string account_id_claim(std::string_view provider, std::string_view id_token);

// --- Access-token refresh of a saved account ---

// A fresh access token for a saved account; access tokens are never stored.
struct AccountAccess {
    MailAccount account;       // as find_account gave it
    std::string access_token;  // never empty
};

enum class AccountAccessErrorKind : uint8_t {
    SignIn = 0,       // the token request failed; `sign_in` holds its kind
    NeedsSignIn = 1,  // the stored sign-in is missing or refused: sign in again (exit code 4)
    UnknownAccount = 2,
    AppPasswordAccount = 3,
    TokenStore = 4,   // the token store cannot be read, or its key file is refused
    AccountList = 5,  // the account list cannot be read
};

// Every variant is shown as its message alone; those of the data files name the file, say what
// is wrong and how to mend it.
struct AccountAccessError {
    AccountAccessErrorKind kind;
    std::string message;
    std::optional<SignInErrorKind> sign_in;
};

// Finds the account `selector` names, renews its access token with the stored refresh token
// (the provider chosen by the account's auth_type) and saves the token record back: a new
// refresh token or scope when the reply brings one, and the time of this refresh. A failure to
// save does not fail the refresh.
std::expected<AccountAccess, AccountAccessError> refresh_access_token(
    DataPaths& paths, std::string_view selector,
    const platform::Environment& env = platform::system_environment());

// --- base64url (RFC 4648 section 5), without padding ---

std::string base64url_encode(std::string_view bytes);
// Strict: no "=", nothing outside the alphabet, no lone last character, no stray bits.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace tessivo::accounts
