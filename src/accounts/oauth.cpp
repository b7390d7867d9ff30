/*
 * Carries out the OAuth steps of a browser sign-in and of a later token refresh. provider_config
 * builds each provider's endpoints and client id from environment variables. exchange_code and
 * refresh_access_token build form fields, which post_form encodes and sends over HTTPS.
 * read_token_endpoint_reply sorts the reply into either a JSON value or a SignInErrorKind with a
 * message, and token_response turns the JSON into a TokenReply. refresh_access_token links this
 * flow to the saved account list and the token store: it finds the account, takes its refresh
 * token, asks the provider and writes back the refreshed record. The base64url and JWT helpers
 * read the email address and account id out of an id token's payload.
 */
#include "accounts/oauth.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "accounts/secrets.hpp"
#include "platform/clock.hpp"
#include "platform/http.hpp"
#include "pystr.hpp"

namespace tessivo::accounts {
namespace {

// The providers' own addresses and the product's application registration: build constants.
constexpr std::string_view kGoogleAuthorizeHost = "https://accounts.google.com";
constexpr std::string_view kGoogleTokenHost = "https://oauth2.googleapis.com";
constexpr std::string_view kMicrosoftSignInHost = "https://login.microsoftonline.com";
constexpr std::string_view kBuiltInMicrosoftClientId = "00000000-0000-0000-0000-000000000000";
constexpr std::string_view kUserAgent = "Tessivo/1.1 (+https://tessivo.example)";

// Joined with single spaces into the scope field of a refresh request.
constexpr std::array<std::string_view, 3> kGoogleScopes = {"https://mail.google.com/", "openid",
                                                           "email"};
constexpr std::array<std::string_view, 4> kMicrosoftScopes = {
    "https://outlook.office.com/IMAP.AccessAsUser.All", "offline_access", "openid", "email"};

// Tried in this order by proxy_from_environment: the general variable, then the HTTPS one, then
// the HTTP one, with upper case before lower case at each step.
constexpr std::array<std::string_view, 6> kProxyVariables = {
    "ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"};

// Claim names tried in this order for the address; the first that holds a text with an '@' and no
// space wins.
constexpr std::array<std::string_view, 4> kMicrosoftEmailClaims = {"preferred_username", "email",
                                                                   "upn", "unique_name"};
constexpr std::array<std::string_view, 2> kOtherEmailClaims = {"email", "preferred_username"};

// `host` (scheme and host of a provider address), or in a test build the loopback test server
// that TESSIVO_TEST_ENDPOINT_BASE names ("https://127.0.0.1:PORT" or "https://localhost:PORT").
std::string endpoint_host([[maybe_unused]] const platform::Environment& env,
                          std::string_view host) {
#if defined(TESSIVO_TEST_ENDPOINTS)
    // The base is used only when it is exactly one of the two loopback prefixes followed by one to
    // five ASCII digits; any other value falls through to the real host.
    if (std::optional<std::string> base = env.variable("TESSIVO_TEST_ENDPOINT_BASE")) {
        for (std::string_view prefix : {"https://127.0.0.1:", "https://localhost:"}) {
            if (!base->starts_with(prefix)) continue;
            const std::string_view port = std::string_view(*base).substr(prefix.size());
            if (!port.empty() && port.size() <= 5 &&
                std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) {
                // The whole base replaces the host, so callers append the same paths to the test
                // server as they would to the provider.
                return *base;
            }
        }
    }
#endif
    return std::string(host);
}

// Gives null both for a missing member and for a value that is not an object, such as the null a
// failed parse leaves, so callers need no type check first.
const Json* member(const Json& value, std::string_view name) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(name);
    return it == value.end() ? nullptr : &*it;
}

// The text of a member that is a JSON string; empty for any other type or no member.
std::string string_member(const Json& value, std::string_view name) {
    const Json* found = member(value, name);
    return found != nullptr && found->is_string() ? found->get<std::string>() : std::string();
}

// One JSON text with only JSON whitespace around it; null when it is anything else (a
// byte-order mark included) or beyond the reader's bounds.
Json parse_json_document(std::string_view text) {
    // A failed parse becomes null rather than an error, and member() finds nothing in null, so a
    // reply that is not JSON reads like an object with no members.
    return parse_json_text(text).value_or(Json(nullptr));
}

// A decimal floating-point text as Rust's f64 parser reads it: an optional sign, digits with
// an optional fraction and exponent, or inf/infinity/nan; no blanks.
std::optional<double> parse_float_text(std::string_view text) {
    // from_chars takes no leading '+', so one is stripped here. "+-1" and "++1" are then refused,
    // because from_chars would otherwise accept the second sign.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-') || text.starts_with('+')) return std::nullopt;
    }
    double value = 0;
    const std::string digits(text);
    const char* end = digits.data() + digits.size();
    // chars_format::general accepts both fixed and scientific notation, so "3600", "3.6e3" and
    // "3600.0" all give 3600.
    auto [stop, error] = std::from_chars(digits.data(), end, value, std::chars_format::general);
    if (error != std::errc() || stop != end || text.empty()) return std::nullopt;
    return value;
}

SignInError error_of(SignInErrorKind kind, std::string message) {
    return SignInError{kind, std::move(message)};
}

// combined is already lower-case, so each marker is matched as a substring of the lower-cased
// error code and description.
bool contains_consent_marker(std::string_view combined) {
    return std::ranges::any_of(kConsentMarkers, [&](std::string_view marker) {
        return combined.find(marker) != std::string_view::npos;
    });
}

// Maps A–Z to 0–25, a–z to 26–51, digits to 52–61, '-' to 62 and '_' to 63. '+', '/', '=' and
// every other byte give -1.
int base64url_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

}  // namespace

// The value is trimmed and lower-cased. A value that is set but empty keeps the fallback, while
// any text other than 1, on, yes or true means false, so "maybe" turns a flag that defaults to on
// off.
bool env_flag(const platform::Environment& env, std::string_view name, bool fallback) {
    std::optional<std::string> value = env.variable(name);
    if (!value) return fallback;
    const std::string lowered = pystr::to_lower(pystr::trim_unicode_white_space(*value));
    if (lowered.empty()) return fallback;
    return lowered == "1" || lowered == "on" || lowered == "yes" || lowered == "true";
}

// A value made only of blanks counts as unset.
std::optional<std::string> env_string(const platform::Environment& env, std::string_view name) {
    std::optional<std::string> value = env.variable(name);
    if (!value) return std::nullopt;
    const std::string_view trimmed = pystr::trim_unicode_white_space(*value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<ProviderConfig> provider_config(std::string_view provider,
                                              const platform::Environment& env) {
    if (provider == "google") {
        // Google sign-in needs both the flag, which is off by default, and a client id; if either
        // is missing there is no config.
        const bool on = env_flag(env, "TESSIVO_GOOGLE_SIGNIN", false);
        std::optional<std::string> client = env_string(env, "TESSIVO_GOOGLE_CLIENT_ID");
        if (!client || !on) return std::nullopt;
        return ProviderConfig{
            .client_id = std::move(*client),
            .authorize_url = endpoint_host(env, kGoogleAuthorizeHost) + "/o/oauth2/v2/auth",
            .token_url = endpoint_host(env, kGoogleTokenHost) + "/token",
            .id = "google",
            .display_name = "Google",
            .redirect_host = "127.0.0.1",
            .scopes = kGoogleScopes,
        };
    }
    if (provider == "microsoft") {
        // Microsoft is on unless the flag says otherwise, and it falls back to the built-in client
        // id when no client id variable is set.
        if (!env_flag(env, "TESSIVO_MICROSOFT_SIGNIN", true)) return std::nullopt;
        std::string client = env_string(env, "TESSIVO_MICROSOFT_CLIENT_ID")
                                 .value_or(std::string(kBuiltInMicrosoftClientId));
        // The tenant becomes a path segment of the authority, so "common" gives
        // ".../common/oauth2/v2.0/token".
        const std::string tenant = env_string(env, "TESSIVO_MICROSOFT_TENANT").value_or("common");
        const std::string authority =
            fmt::format("{}/{}", endpoint_host(env, kMicrosoftSignInHost), tenant);
        return ProviderConfig{
            .client_id = std::move(client),
            .authorize_url = fmt::format("{}/oauth2/v2.0/authorize", authority),
            .token_url = fmt::format("{}/oauth2/v2.0/token", authority),
            .id = "microsoft",
            .display_name = "Microsoft",
            .redirect_host = "localhost",
            .scopes = kMicrosoftScopes,
        };
    }
    return std::nullopt;
}

// Reads only the flags, with the same defaults as provider_config. So a Google flag that is on
// without a client id answers true here, even though provider_config gives no config.
bool sign_in_available(std::string_view provider, const platform::Environment& env) {
    if (provider == "google") return env_flag(env, "TESSIVO_GOOGLE_SIGNIN", false);
    if (provider == "microsoft") return env_flag(env, "TESSIVO_MICROSOFT_SIGNIN", true);
    return false;
}

// Encodes for a form body: letters, digits, '-', '.', '_' and the chosen mark pass through
// unchanged, a space becomes '+', and every other byte becomes %XX in upper-case hex. With Star,
// "a b/c~" gives "a+b%2Fc%7E".
void append_form_component(std::string_view text, FormMark kept, std::string& out) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const char mark = kept == FormMark::Star ? '*' : '~';
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == mark) {
            out.push_back(c);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            // byte is unsigned, so the bytes of UTF-8 text index the table without going negative:
            // "é" (C3 A9) gives "%C3%A9".
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0x0F]);
        }
    }
}

// Names and values are encoded alike and joined with '=' and '&' in the order given; an empty span
// gives an empty body.
std::string encode_form_body(std::span<const FormPair> pairs) {
    std::string out;
    for (size_t i = 0; i < pairs.size(); ++i) {
        if (i > 0) out.push_back('&');
        append_form_component(pairs[i].first, FormMark::Star, out);
        out.push_back('=');
        append_form_component(pairs[i].second, FormMark::Star, out);
    }
    return out;
}

std::optional<std::string> proxy_from_environment(const platform::Environment& env) {
    // A variable that is set but that proxy_address does not accept does not end the search; the
    // next name is tried.
    for (std::string_view name : kProxyVariables) {
        if (std::optional<std::string> value = env.variable(name)) {
            if (std::optional<std::string> address = platform::proxy_address(*value)) {
                return address;
            }
        }
    }
    return std::nullopt;
}

SignInOutcome<Json> post_form(const ProviderConfig& config, std::span<const FormPair> pairs,
                              const platform::Environment& env) {
    static constexpr std::array<std::string_view, 2> kHeaders = {
        "Accept: application/json", "Content-Type: application/x-www-form-urlencoded"};
    const std::string body = encode_form_body(pairs);
    platform::HttpsPost request{
        .url = config.token_url,
        .body = body,
        .headers = kHeaders,
        .user_agent = kUserAgent,
        .proxy = proxy_from_environment(env),
        .ca_file = std::nullopt,
    };
    // A non-empty SSL_CERT_FILE names the CA bundle the request is checked against; otherwise
    // ca_file stays unset.
    if (std::optional<std::string> bundle = env.variable("SSL_CERT_FILE");
        bundle && !bundle->empty()) {
        request.ca_file = std::move(bundle);
    }
    Result<platform::HttpsReply> reply = platform::https_post(request);
    // Every transport failure maps to the one Network message, while an HTTP error status still
    // reaches the reply reader below.
    if (!reply)
        return std::unexpected(error_of(SignInErrorKind::Network, std::string(kNetworkMessage)));
    return read_token_endpoint_reply(config, reply->status, reply->body);
}

SignInOutcome<Json> read_token_endpoint_reply(const ProviderConfig& config, long status,
                                              std::string_view body) {
    // Invalid UTF-8 is replaced before parsing, so stray bytes in a reply do not on their own
    // prevent it from being read.
    Json value = parse_json_document(pystr::replace_invalid_utf8(body));
    // Success needs both a status below 400 and no "error" member. A 200 whose body is not JSON
    // passes as null and then fails in token_response for lack of an access token.
    if (status < 400 && member(value, "error") == nullptr) return value;

    const std::string error = string_member(value, "error");
    // error_description is used whenever that member exists, even when it is not a string, in
    // which case the description is empty and error_message is not consulted.
    const std::string description = member(value, "error_description") != nullptr
                                        ? string_member(value, "error_description")
                                        : string_member(value, "error_message");
    const std::string combined = pystr::to_lower(error + " " + description);
    const std::string_view name = config.display_name;
    // Checked first, so a consent marker decides the kind even when the error code is
    // access_denied or invalid_grant.
    if (contains_consent_marker(combined)) {
        return std::unexpected(
            error_of(SignInErrorKind::AdminConsent, std::string(kAdminConsentMessage)));
    }
    if (error == "access_denied") {
        return std::unexpected(
            error_of(SignInErrorKind::Cancelled,
                     fmt::format("{} sign-in was cancelled in the browser.", name)));
    }
    // refresh_access_token turns this kind into its request to sign in again.
    if (error == "invalid_grant") {
        return std::unexpected(error_of(SignInErrorKind::Expired, std::string(kExpiredMessage)));
    }
    // For example, status 503 with {"error":"invalid_request"} gives ProviderBusy, while status
    // 400 with the same body falls through to Failed.
    if (status >= 500 || error == "server_error" || error == "temporarily_unavailable") {
        return std::unexpected(error_of(
            SignInErrorKind::ProviderBusy,
            fmt::format("{} is not responding right now. Try again in a few minutes.", name)));
    }
    return std::unexpected(
        error_of(SignInErrorKind::Failed,
                 fmt::format("{} sign-in could not be completed. Try again.", name)));
}

SignInOutcome<TokenReply> token_response(const ProviderConfig& config, const Json& value) {
    TokenReply reply;
    reply.access_token = string_member(value, "access_token");
    if (reply.access_token.empty()) {
        return std::unexpected(
            error_of(SignInErrorKind::Failed,
                     fmt::format("{} returned no access token.", config.display_name)));
    }
    // expires_in may be a number or a numeric string. An absent member leaves the reply's default,
    // an unreadable string gives 0, and NaN or a negative value becomes 0; "3600" gives 3600.
    if (const Json* expires = member(value, "expires_in")) {
        double seconds = 0;
        if (expires->is_number()) {
            seconds = expires->get<double>();
        } else if (expires->is_string()) {
            seconds = parse_float_text(expires->get_ref<const std::string&>()).value_or(0);
        }
        reply.expires_in = std::isnan(seconds) || seconds < 0 ? 0 : seconds;
    }
    reply.refresh_token = string_member(value, "refresh_token");
    reply.id_token = string_member(value, "id_token");
    reply.scope = string_member(value, "scope");
    // The local time at which the reply was read, not a time the provider sent.
    reply.obtained_at = platform::now_unix_seconds();
    return reply;
}

SignInOutcome<TokenReply> exchange_code(const ProviderConfig& config, std::string_view code,
                                        std::string_view code_verifier,
                                        std::string_view redirect_uri,
                                        const platform::Environment& env) {
    // An empty code is refused before any request is sent.
    if (code.empty()) {
        return std::unexpected(error_of(SignInErrorKind::Failed,
                                        "The provider did not return an authorization code."));
    }
    const std::array<FormPair, 5> pairs = {{
        {"grant_type", "authorization_code"},
        {"code", code},
        {"redirect_uri", redirect_uri},
        {"client_id", config.client_id},
        {"code_verifier", code_verifier},
    }};
    SignInOutcome<Json> value = post_form(config, pairs, env);
    if (!value) return std::unexpected(std::move(value.error()));
    return token_response(config, *value);
}

std::expected<AccountAccess, AccountAccessError> refresh_access_token(
    DataPaths& paths, std::string_view selector, const platform::Environment& env) {
    using Kind = AccountAccessErrorKind;
    // An account list that cannot be read stops the refresh here with its own sentence.
    auto found = find_account(paths, selector);
    if (!found) {
        return std::unexpected(
            AccountAccessError{Kind::AccountList, std::move(found.error().message), std::nullopt});
    }
    std::optional<MailAccount>& account = *found;
    if (!account) {
        return std::unexpected(AccountAccessError{
            Kind::UnknownAccount,
            fmt::format("No saved account matches {}. Add it with `tessivo accounts add "
                        "--provider microsoft`.",
                        selector),
            std::nullopt});
    }
    const bool google = account->auth_type == "oauth_google";
    // Only the two OAuth types can be refreshed; every other type is answered as an app-password
    // account.
    if (!google && account->auth_type != "oauth_ms") {
        return std::unexpected(AccountAccessError{
            Kind::AppPasswordAccount,
            fmt::format("{} uses an app password; the command line does not read its password. "
                        "Use --mailbox with a Thunderbird INBOX, or reconnect it with browser "
                        "sign-in.",
                        account->label),
            std::nullopt});
    }
    // One sentence whatever the reason: no id, no stored entry, or a refused refresh token.
    const auto needs_sign_in = [&] {
        return std::unexpected(AccountAccessError{
            Kind::NeedsSignIn,
            fmt::format("The saved sign-in for {0} cannot be refreshed. Run `tessivo accounts "
                        "login {0}` and try again.",
                        account->username),
            std::nullopt});
    };
    // Without an account_id there is no key to look up in the token store.
    if (account->account_id.empty()) return needs_sign_in();
    // A token store that cannot be read is passed on with its message, and no request is sent.
    Result<TokenMap> store = load_token_store(paths);
    if (!store) {
        return std::unexpected(
            AccountAccessError{Kind::TokenStore, std::move(store.error().message), std::nullopt});
    }
    const std::optional<TokenRecord> stored = find_token_record(*store, account->account_id);
    // The stored provider is only required to be there: auth_type decides whom to ask.
    if (!stored || stored->refresh_token.empty() || stored->provider.empty()) {
        return needs_sign_in();
    }
    const std::string_view provider = google ? "google" : "microsoft";
    const std::optional<ProviderConfig> config = provider_config(provider, env);
    if (!config) {
        return std::unexpected(
            AccountAccessError{Kind::SignIn,
                               fmt::format("{} sign-in is not configured in this build.",
                                           google ? "Google" : "Microsoft"),
                               SignInErrorKind::NotConfigured});
    }
    // The configured scopes joined with single spaces, so three scopes a, b and c give "a b c".
    std::string scope;
    for (std::string_view item : config->scopes) {
        if (!scope.empty()) scope.push_back(' ');
        scope.append(item);
    }
    const std::array<FormPair, 4> pairs = {{
        {"grant_type", "refresh_token"},
        {"refresh_token", stored->refresh_token},
        {"client_id", config->client_id},
        {"scope", scope},
    }};
    SignInOutcome<Json> value = post_form(*config, pairs, env);
    // A failed post keeps its error and a successful one is turned into a TokenReply, so both
    // paths share the error handling below.
    SignInOutcome<TokenReply> reply =
        value ? token_response(*config, *value) : std::unexpected(std::move(value.error()));
    if (!reply) {
        // A refused refresh token (invalid_grant) gets the same sign-in sentence as a missing one.
        if (reply.error().kind == SignInErrorKind::Expired) return needs_sign_in();
        return std::unexpected(
            AccountAccessError{Kind::SignIn, std::move(reply.error().message), reply.error().kind});
    }
    // The provider may leave out a new refresh token or scope, and the stored ones are then kept.
    // obtained_at keeps the stored value, while last_refresh records this exchange.
    const TokenRecord record{
        .provider = stored->provider,
        .email = stored->email,
        .refresh_token =
            reply->refresh_token.empty() ? stored->refresh_token : reply->refresh_token,
        .provider_account_id = stored->provider_account_id,
        .scopes = reply->scope.empty() ? stored->scopes : reply->scope,
        .obtained_at = stored->obtained_at,
        .last_refresh = platform::now_unix_seconds(),
    };
    // Whether it was saved is of no consequence: the old record then stays in the file. Only an
    // entry still there is changed: an account removed during the exchange gets no token back.
    (void)update_token_record(paths, account->account_id, record);
    // The access token is handed only to the caller; the record written above does not contain it.
    return AccountAccess{std::move(*account), std::move(reply->access_token)};
}

// Unpadded base64url: every 3 bytes give 4 characters, and a final 1 or 2 bytes give 2 or 3, so
// "M" (0x4D) gives "TQ". The reservation (n*4+2)/3 is exactly that length.
std::string base64url_encode(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve((bytes.size() * 4 + 2) / 3);
    size_t i = 0;
    auto byte = [&bytes](size_t at) {
        return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at]));
    };
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes fill 24 bits, which are read out as four 6-bit indexes starting from the
        // top.
        const uint32_t group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        for (int shift = 18; shift >= 0; shift -= 6)
            out.push_back(kAlphabet[(group >> shift) & 63]);
    }
    if (const size_t left = bytes.size() - i; left > 0) {
        // A missing byte counts as zero, so the last character of a partial group carries zero low
        // bits.
        const uint32_t group = byte(i) << 16 | (left == 2 ? byte(i + 1) << 8 : 0);
        out.push_back(kAlphabet[(group >> 18) & 63]);
        out.push_back(kAlphabet[(group >> 12) & 63]);
        if (left == 2) out.push_back(kAlphabet[(group >> 6) & 63]);
    }
    return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
    // A length of the form 4k+1 leaves a final character whose 6 bits cannot complete a byte, so
    // such a text is refused.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        const int value = base64url_value(c);
        // Any character outside the alphabet is refused, '=' padding included.
        if (value < 0) return std::nullopt;
        bits = bits << 6 | static_cast<uint32_t>(value);
        count += 6;
        // Whenever 8 or more bits are pending, the top 8 become a byte and only the remainder is
        // kept, so bits never holds more than 13 bits.
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
            bits &= (1u << count) - 1;
        }
    }
    // "TQ" decodes to "M" with four zero bits left over, while "TR" leaves a 1 and is refused.
    if (bits != 0) return std::nullopt;  // bits left over in the last character must be zero
    return out;
}

// Takes the text between the first and second '.', or up to the end when there is no second, drops
// trailing '=' padding, then decodes and parses it. Every failure gives null, which member() reads
// as having no claims.
Json jwt_payload(std::string_view token) {
    const size_t first = token.find('.');
    if (first == std::string_view::npos) return nullptr;
    std::string_view middle = token.substr(first + 1);
    middle = middle.substr(0, middle.find('.'));
    while (middle.ends_with('=')) middle.remove_suffix(1);
    std::optional<std::string> bytes = base64url_decode(middle);
    if (!bytes) return nullptr;
    return parse_json_document(*bytes);
}

std::string first_email_claim(const Json& claims, std::span<const std::string_view> names) {
    for (std::string_view name : names) {
        const Json* claim = member(claims, name);
        if (claim == nullptr || !claim->is_string()) continue;
        const std::string_view trimmed =
            pystr::trim_unicode_white_space(claim->get_ref<const std::string&>());
        // A claim counts as an address only when its trimmed text has an '@' and no ASCII space;
        // otherwise the next name is tried, and if none qualifies the result is empty.
        if (trimmed.find('@') != std::string_view::npos &&
            trimmed.find(' ') == std::string_view::npos) {
            return std::string(trimmed);
        }
    }
    return {};
}

std::string email_claim(std::string_view provider, std::string_view id_token) {
    const Json claims = jwt_payload(id_token);
    // Microsoft tokens are searched under four claim names starting with preferred_username; any
    // other provider is searched under email first.
    if (provider == "microsoft") return first_email_claim(claims, kMicrosoftEmailClaims);
    return first_email_claim(claims, kOtherEmailClaims);
}

std::string account_id_claim(std::string_view provider, std::string_view id_token) {
    const Json claims = jwt_payload(id_token);
    // For Microsoft, an "oid" member of any type is chosen over "sub"; when that member is not a
    // string, the result is empty and "sub" is not consulted.
    const char* name = provider == "microsoft" && member(claims, "oid") != nullptr ? "oid" : "sub";
    return string_member(claims, name);
}

}  // namespace tessivo::accounts
