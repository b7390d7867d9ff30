/*
 * Tests the sign-in helpers: the environment switch and string readers, provider configuration
 * built from environment variables, the sorting of token endpoint replies into error kinds and
 * sentences, token reply parsing, form encoding, proxy choice, and reading of id-token payloads
 * and claims. Each test builds its environment with fake_environment from a plain map, or a
 * hand-made ProviderConfig from named(), so no real provider is reached. The only network traffic
 * is to a closed loopback port, which forces a network failure. Most tests loop over a table of
 * cases and print the failing case's input with each expectation.
 */
#include "accounts/oauth.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>

#include "../support/fake_environment.hpp"
#include "platform/clock.hpp"

namespace tessivo::accounts {
namespace {

using testing_support::fake_environment;
using Variables = std::map<std::string, std::string, std::less<>>;

// --- Providers and switches ---

TEST(EnvFlag, OnOffAndDefault) {
    // One env_flag input: value is the variable's text, with nullopt meaning it is unset; fallback
    // is the default passed in; expected is the result.
    struct Case {
        std::optional<std::string> value;
        bool fallback;
        bool expected;
    };
    // The table shows the rule: an unset or blank value gives the fallback, and a small set of
    // words in any letter case gives true. Any other text gives false even when the fallback is
    // true, so "2" with fallback true gives false. Unicode White_Space around the word is trimmed
    // first.
    const Case cases[] = {
        {std::nullopt, true, true},
        {std::nullopt, false, false},
        {"", true, true},
        {" \t ", false, false},
        {"1", false, true},
        {"on", false, true},
        {"YES", false, true},
        {"True", false, true},
        {"\u00A0true\u3000", false, true},  // Unicode White_Space around it
        {"\x1Ctrue", false, false},         // U+001C is Python whitespace, not White_Space
        {"2", true, false},
        {"no", true, false},
        {"enable", true, false},
        {"y", true, false},
        {"0", true, false},
        {"\uFF54rue", true, false},  // a full-width letter stays itself
    };
    for (const Case& c : cases) {
        Variables variables;
        // Leave FLAG out of the map for nullopt, so that an unset variable is tested apart from an
        // empty one.
        if (c.value) variables["FLAG"] = *c.value;
        EXPECT_EQ(env_flag(fake_environment(variables), "FLAG", c.fallback), c.expected)
            << (c.value ? *c.value : "(unset)") << " default " << c.fallback;
    }
}

// Goes through the real process environment, because only there can a variable hold bytes that are
// not UTF-8.
TEST(EnvFlag, AProcessValueThatIsNotUtf8CountsAsUnset) {
    // The literal is split in two because "\xFF1" would be read as one hex escape that swallows
    // the '1'.
    testing_support::ScopedProcessVariable bad("TESSIVO_TEST_BAD_FLAG", std::string("\xFF"
                                                                                    "1"));
    // The result follows the fallback both ways, so the value is neither read as "1" nor forced to
    // false.
    EXPECT_TRUE(env_flag(platform::system_environment(), "TESSIVO_TEST_BAD_FLAG", true));
    EXPECT_FALSE(env_flag(platform::system_environment(), "TESSIVO_TEST_BAD_FLAG", false));
}

// env_string trims Unicode White_Space, here an em space, tab and no-break space, from both ends.
// An all-blank value becomes nullopt, the same as an unset one, while U+001F is not trimmed.
TEST(EnvString, TrimmedOrNone) {
    const auto env =
        fake_environment({{"A", " \u2003value x\t"}, {"B", " \u00A0 "}, {"C", "\x1Fx"}});
    EXPECT_EQ(env_string(env, "A"), "value x");
    EXPECT_EQ(env_string(env, "B"), std::nullopt);
    EXPECT_EQ(env_string(env, "C"), "\x1Fx");
    EXPECT_EQ(env_string(env, "D"), std::nullopt);
}

// With nothing set, Microsoft is on, with a built-in client id and the "common" tenant, and Google
// is off.
TEST(ProviderConfig, DefaultsWithNothingSet) {
    const auto env = fake_environment({});
    std::optional<ProviderConfig> microsoft = provider_config("microsoft", env);
    ASSERT_TRUE(microsoft);
    // Only the length of the built-in id is checked, so the test does not repeat the id itself.
    EXPECT_EQ(microsoft->client_id.size(), 36u);
    EXPECT_EQ(microsoft->id, "microsoft");
    EXPECT_EQ(microsoft->display_name, "Microsoft");
    EXPECT_EQ(microsoft->redirect_host, "localhost");
    EXPECT_TRUE(microsoft->authorize_url.starts_with("https://"));
    EXPECT_TRUE(microsoft->authorize_url.ends_with("/common/oauth2/v2.0/authorize"));
    EXPECT_TRUE(microsoft->token_url.ends_with("/common/oauth2/v2.0/token"));
    ASSERT_EQ(microsoft->scopes.size(), 4u);
    EXPECT_TRUE(microsoft->scopes[0].ends_with("/IMAP.AccessAsUser.All"));
    EXPECT_EQ(microsoft->scopes[1], "offline_access");
    EXPECT_EQ(microsoft->scopes[2], "openid");
    EXPECT_EQ(microsoft->scopes[3], "email");

    // Google has no default switch, so it gives no config and no sign-in offer.
    EXPECT_EQ(provider_config("google", env), std::nullopt);
    EXPECT_FALSE(sign_in_available("google", env));
    EXPECT_TRUE(sign_in_available("microsoft", env));
}

// Both the switch and the client id are trimmed, and the switch word is matched in any case, so "
// Yes " turns it on.
TEST(ProviderConfig, GoogleNeedsItsSwitchAndAClientId) {
    const auto on = fake_environment(
        {{"TESSIVO_GOOGLE_SIGNIN", " Yes "}, {"TESSIVO_GOOGLE_CLIENT_ID", "  abc.apps  "}});
    std::optional<ProviderConfig> google = provider_config("google", on);
    ASSERT_TRUE(google);
    EXPECT_EQ(google->client_id, "abc.apps");
    EXPECT_EQ(google->id, "google");
    EXPECT_EQ(google->display_name, "Google");
    EXPECT_EQ(google->redirect_host, "127.0.0.1");
    EXPECT_TRUE(google->authorize_url.ends_with("/o/oauth2/v2/auth"));
    EXPECT_TRUE(google->token_url.ends_with("/token"));
    ASSERT_EQ(google->scopes.size(), 3u);
    EXPECT_TRUE(google->scopes[0].starts_with("https://"));
    EXPECT_TRUE(google->scopes[0].ends_with("/"));
    EXPECT_EQ(google->scopes[1], "openid");
    EXPECT_EQ(google->scopes[2], "email");

    // With the switch on but a blank client id there is no config, yet sign_in_available still
    // says true. The offer follows the switch alone, and the missing id only shows up when a
    // config is asked for.
    const auto blank_id =
        fake_environment({{"TESSIVO_GOOGLE_SIGNIN", "TRUE"}, {"TESSIVO_GOOGLE_CLIENT_ID", "  "}});
    EXPECT_EQ(provider_config("google", blank_id), std::nullopt);
    EXPECT_TRUE(sign_in_available("google", blank_id));

    // A client id without the switch is not enough.
    const auto off = fake_environment({{"TESSIVO_GOOGLE_CLIENT_ID", "abc"}});
    EXPECT_EQ(provider_config("google", off), std::nullopt);
}

// Explicit off words turn Microsoft off, while an empty or blank switch counts as unset and keeps
// the default on. A blank client id falls back to the built-in one, and a trimmed tenant replaces
// "common" in both endpoint paths.
TEST(ProviderConfig, MicrosoftSwitchClientAndTenant) {
    // "nope" is not an on word, so, as in the env_flag table, it reads as false even though
    // Microsoft's default is on.
    for (const char* value : {"0", "OFF", "false", "nope"}) {
        const auto env = fake_environment({{"TESSIVO_MICROSOFT_SIGNIN", value}});
        EXPECT_EQ(provider_config("microsoft", env), std::nullopt) << value;
        EXPECT_FALSE(sign_in_available("microsoft", env)) << value;
    }
    for (const char* value : {"", "   "}) {
        const auto env = fake_environment({{"TESSIVO_MICROSOFT_SIGNIN", value}});
        EXPECT_TRUE(provider_config("microsoft", env)) << '"' << value << '"';
    }
    const std::string built_in = provider_config("microsoft", fake_environment({}))->client_id;
    const auto blank_client = fake_environment({{"TESSIVO_MICROSOFT_CLIENT_ID", " \t"}});
    EXPECT_EQ(provider_config("microsoft", blank_client)->client_id, built_in);
    const auto own_client = fake_environment({{"TESSIVO_MICROSOFT_CLIENT_ID", " my-app "}});
    EXPECT_EQ(provider_config("microsoft", own_client)->client_id, "my-app");

    const auto tenant = fake_environment({{"TESSIVO_MICROSOFT_TENANT", " organizations "}});
    std::optional<ProviderConfig> config = provider_config("microsoft", tenant);
    ASSERT_TRUE(config);
    EXPECT_TRUE(config->authorize_url.ends_with("/organizations/oauth2/v2.0/authorize"));
    EXPECT_TRUE(config->token_url.ends_with("/organizations/oauth2/v2.0/token"));
}

// Provider names must match exactly: letter case, a leading space, an unknown name or an empty
// name all give nothing, even with Google fully configured.
TEST(ProviderConfig, OnlyTheExactNames) {
    const auto env =
        fake_environment({{"TESSIVO_GOOGLE_SIGNIN", "1"}, {"TESSIVO_GOOGLE_CLIENT_ID", "abc"}});
    for (const char* name : {"Google", " google", "imap", "MICROSOFT", ""}) {
        EXPECT_EQ(provider_config(name, env), std::nullopt) << name;
        EXPECT_FALSE(sign_in_available(name, env)) << name;
    }
}

#if defined(TESSIVO_TEST_ENDPOINTS)
// Built only with TESSIVO_TEST_ENDPOINTS. The cases show that the base override is taken only for
// https with a loopback host, a non-empty port and no path. A foreign host, plain http, a path, an
// empty port or a host that merely begins with a loopback address leave the real endpoints in
// place.
TEST(ProviderConfig, TestBuildsMoveEndpointsOnlyToLoopback) {
    struct Case {
        std::string base;
        bool used;
    };
    const Case cases[] = {
        {"https://127.0.0.1:8443", true},    {"https://localhost:1", true},
        {"https://evil.example:443", false}, {"http://127.0.0.1:8443", false},
        {"https://127.0.0.1:80/x", false},   {"https://127.0.0.1:", false},
        {"https://127.0.0.1.evil:1", false},
    };
    for (const Case& c : cases) {
        const auto env = fake_environment({{"TESSIVO_TEST_ENDPOINT_BASE", c.base},
                                           {"TESSIVO_GOOGLE_SIGNIN", "1"},
                                           {"TESSIVO_GOOGLE_CLIENT_ID", "g"}});
        // When the base is taken, Google's token URL hangs under it and Microsoft's gets the base
        // plus its default "common" token path.
        EXPECT_EQ(provider_config("google", env)->token_url.starts_with(c.base + "/"), c.used)
            << c.base;
        EXPECT_EQ(
            provider_config("microsoft", env)->token_url == c.base + "/common/oauth2/v2.0/token",
            c.used)
            << c.base;
    }
}
#endif

// --- Token endpoint replies ---

ProviderConfig named(std::string_view display_name) {
    // Builds a config aimed at a closed loopback port. The id is derived from the display name, so
    // "Google" gives "google" and any other name gives "microsoft". The display name is what the
    // error sentences below carry.
    return ProviderConfig{.client_id = "client",
                          .authorize_url = "https://127.0.0.1:1/authorize",
                          .token_url = "https://127.0.0.1:1/token",
                          .id = display_name == "Google" ? "google" : "microsoft",
                          .display_name = display_name,
                          .redirect_host = "127.0.0.1",
                          .scopes = {}};
}

// Every case fails. The table shows the order of checks: consent markers first, then exact,
// case-sensitive error codes, where "Invalid_Grant" falls to Failed rather than Expired. A 5xx
// status, or an error of temporarily_unavailable or server_error, is ProviderBusy even with status
// 200.
TEST(TokenEndpointReply, ErrorClasses) {
    struct Case {
        long status;
        std::string body;
        SignInErrorKind kind;
        std::string message;
    };
    const std::string consent(kAdminConsentMessage);
    // The sentences name Microsoft because every case in the loop uses named("Microsoft").
    const std::string busy = "Microsoft is not responding right now. Try again in a few minutes.";
    const std::string failed = "Microsoft sign-in could not be completed. Try again.";
    const Case cases[] = {
        // The consent markers come first, on the lower-cased error and description.
        {400, R"({"error":"invalid_grant","error_description":"AADSTS65001: no consent"})",
         SignInErrorKind::AdminConsent, consent},
        {400, R"({"error":"access_denied","error_description":"AADSTS90094"})",
         SignInErrorKind::AdminConsent, consent},
        {400, R"({"error":"access_denied"})", SignInErrorKind::Cancelled,
         "Microsoft sign-in was cancelled in the browser."},
        {400, R"({"error":"invalid_grant"})", SignInErrorKind::Expired,
         "Sign in again to reconnect this mailbox."},
        {400, R"({"error":"Invalid_Grant"})", SignInErrorKind::Failed, failed},
        {503, "<html><body>Service Unavailable</body></html>", SignInErrorKind::ProviderBusy, busy},
        {500, "", SignInErrorKind::ProviderBusy, busy},
        {400, "", SignInErrorKind::Failed, failed},
        {200, R"({"error":"temporarily_unavailable"})", SignInErrorKind::ProviderBusy, busy},
        {400, R"({"error":"server_error"})", SignInErrorKind::ProviderBusy, busy},
        {400, R"({"error":5})", SignInErrorKind::Failed, failed},
        // A description that is not a string counts as empty; error_message is then not read.
        {400, R"({"error":"x","error_description":5,"error_message":"consent_required"})",
         SignInErrorKind::Failed, failed},
        {400, R"({"error":"x","error_message":"Interaction_Required now"})",
         SignInErrorKind::AdminConsent, consent},
        {200, R"({"error":null,"access_token":"a"})", SignInErrorKind::Failed, failed},
        {401, R"({"access_token":"a"})", SignInErrorKind::Failed, failed},
    };
    // A reply fails when its status is not a success or it carries an "error" key at all. An
    // "error" of null with status 200 still fails, and so does a 401 that holds an access token.
    for (const Case& c : cases) {
        SignInOutcome<Json> reply = read_token_endpoint_reply(named("Microsoft"), c.status, c.body);
        ASSERT_FALSE(reply) << c.status << ' ' << c.body;
        EXPECT_EQ(reply.error().kind, c.kind) << c.status << ' ' << c.body;
        EXPECT_EQ(reply.error().message, c.message) << c.status << ' ' << c.body;
    }
    // The provider's display name goes into the cancellation sentence.
    SignInOutcome<Json> google =
        read_token_endpoint_reply(named("Google"), 400, R"({"error":"access_denied"})");
    ASSERT_FALSE(google);
    EXPECT_EQ(google.error().message, "Google sign-in was cancelled in the browser.");
}

// A 200 reply is a success whatever the body holds. Parseable JSON of any kind, arrays included,
// is returned as is, and surrounding whitespace is allowed. An empty body, trailing text or a
// byte-order mark gives null instead of a failure.
TEST(TokenEndpointReply, ASuccessIsTheJsonValueOrNull) {
    struct Case {
        std::string body;
        Json expected;
    };
    const Case cases[] = {
        {" {\"access_token\":\"a\",\"b\":[1]} \r\n", Json{{"access_token", "a"}, {"b", {1}}}},
        {"{\"access_token\":\"a\"} trailing", nullptr},
        {"\xEF\xBB\xBF{\"access_token\":\"a\"}", nullptr},
        {"", nullptr},
        {"[1,2]", Json{1, 2}},
        // Invalid UTF-8 is read as U+FFFD before the JSON is parsed.
        {"{\"access_token\":\"a\xFF\"}", Json{{"access_token", "a\uFFFD"}}},
    };
    for (const Case& c : cases) {
        SignInOutcome<Json> reply = read_token_endpoint_reply(named("Google"), 200, c.body);
        ASSERT_TRUE(reply) << c.body;
        EXPECT_EQ(*reply, c.expected) << c.body;
    }
}

// A reply of very many keys, and an id token whose claims have as many: read as no JSON at
// all, so the reply has no access token and the token no e-mail address.
TEST(TokenEndpointReply, ManyKeysReadAsNoJson) {
    std::string many = "{";
    // 800,000 keys is beyond what the reader accepts, so the same text that would parse is read as
    // null.
    for (int i = 0; i < 800'000; ++i) many += "\"k" + std::to_string(i) + "\":0,";
    const std::string reply = many + "\"access_token\":\"a\"}";
    SignInOutcome<Json> read = read_token_endpoint_reply(named("Google"), 200, reply);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->is_null());
    // With status 400 the oversized body yields no readable error code, so the reply falls to
    // plain Failed.
    SignInOutcome<Json> failed = read_token_endpoint_reply(named("Google"), 400, reply);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, SignInErrorKind::Failed);

    const std::string claims = many + "\"email\":\"a@b.c\"}";
    // "h" and "s" fill the header and signature parts; only the middle part is read.
    const std::string token = "h." + base64url_encode(claims) + ".s";
    EXPECT_TRUE(jwt_payload(token).is_null());
    EXPECT_EQ(email_claim("microsoft", token), "");
    EXPECT_EQ(account_id_claim("google", token), "");
}

// expires_in may be a JSON number or a string. The cases show that negatives, booleans, null and
// malformed strings all become 0, that the string form takes a leading "+" and an exponent ("+1e3"
// gives 1000), that "inf" gives infinity and that fractions are kept. A trailing space, hex, "nan"
// or "+-1" gives 0.
TEST(TokenResponse, ReadsTheTokensAndTheLifetime) {
    struct Case {
        Json expires_in;
        double expected;
    };
    const Case cases[] = {
        {3599, 3599},   {"3600", 3600}, {-5, 0},    {true, 0},         {"3600 ", 0},
        {"+1e3", 1000}, {12.5, 12.5},   {"nan", 0}, {"-7", 0},         {"0x10", 0},
        {Json(), 0},    {"", 0},        {"1_0", 0}, {"inf", INFINITY}, {"+-1", 0},
    };
    for (const Case& c : cases) {
        Json value = {{"access_token", "at"}, {"expires_in", c.expires_in}};
        SignInOutcome<TokenReply> reply = token_response(named("Google"), value);
        ASSERT_TRUE(reply) << c.expires_in.dump();
        EXPECT_EQ(reply->expires_in, c.expected) << c.expires_in.dump();
    }

    // obtained_at must be stamped by the clock during the call, so it is bracketed by two reads. A
    // missing expires_in gives 0, and a non-string scope gives an empty scope.
    const double before = platform::now_unix_seconds();
    SignInOutcome<TokenReply> full = token_response(
        named("Google"),
        Json{{"access_token", "at"}, {"refresh_token", "rt"}, {"id_token", "it"}, {"scope", 7}});
    ASSERT_TRUE(full);
    EXPECT_EQ(full->access_token, "at");
    EXPECT_EQ(full->refresh_token, "rt");
    EXPECT_EQ(full->id_token, "it");
    EXPECT_EQ(full->scope, "");
    EXPECT_EQ(full->expires_in, 0);
    EXPECT_GE(full->obtained_at, before);
    EXPECT_LE(full->obtained_at, platform::now_unix_seconds());
}

// Null, an array, an empty or non-string access_token, or a refresh token alone all fail the same
// way, with the provider's name in the sentence.
TEST(TokenResponse, NoAccessTokenFails) {
    for (const Json& value : {Json(), Json{{"access_token", ""}}, Json{{"access_token", 5}},
                              Json{{"refresh_token", "rt"}}, Json::array()}) {
        SignInOutcome<TokenReply> reply = token_response(named("Google"), value);
        ASSERT_FALSE(reply) << value.dump();
        EXPECT_EQ(reply.error().kind, SignInErrorKind::Failed);
        EXPECT_EQ(reply.error().message, "Google returned no access token.");
    }
}

// Kind Failed, rather than Network, shows that the empty code was refused before any request was
// made.
TEST(ExchangeCode, AnEmptyCodeSendsNothing) {
    // The token address is a closed loopback port: a request would end as a network failure.
    SignInOutcome<TokenReply> reply = exchange_code(named("Microsoft"), "", "verifier",
                                                    "http://localhost:1/", fake_environment({}));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, SignInErrorKind::Failed);
    EXPECT_EQ(reply.error().message, "The provider did not return an authorization code.");
}

// Port 1 on loopback refuses the connection, which post_form reports as Network with
// kNetworkMessage.
TEST(PostForm, AnUnreachableEndpointIsANetworkFailure) {
    const std::array<FormPair, 1> pairs = {{{"grant_type", "refresh_token"}}};
    SignInOutcome<Json> reply = post_form(named("Microsoft"), pairs, fake_environment({}));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, SignInErrorKind::Network);
    EXPECT_EQ(reply.error().message, kNetworkMessage);
    // The sentence lengths are pinned, so any edit to these constants makes this test fail.
    EXPECT_EQ(kNetworkMessage.size(), 87u);
    EXPECT_EQ(kAdminConsentMessage.size(), 136u);
    EXPECT_EQ(kExpiredMessage.size(), 40u);
}

// A space becomes "+", and "*-._" stay as they are while "~" and "!" are escaped. UTF-8 bytes are
// percent-encoded in upper-case hex, pairs are joined by "&", and an empty value keeps its "=". No
// pairs give an empty string.
TEST(EncodeFormBody, WhatwgSerializer) {
    const std::array<FormPair, 3> pairs = {{
        {"redirect_uri", "http://localhost:8/"},
        {"a b", "*-._~!é"},
        {"empty", ""},
    }};
    EXPECT_EQ(encode_form_body(pairs),
              "redirect_uri=http%3A%2F%2Flocalhost%3A8%2F&a+b=*-._%7E%21%C3%A9&empty=");
    EXPECT_EQ(encode_form_body({}), "");
}

// The two uses differ only in the one mark they keep besides "-._".
TEST(AppendFormComponent, KeepsTheChosenMark) {
    // Star keeps "*" and escapes "~", while Tilde does the opposite. In both, a space becomes "+"
    // and the NUL byte becomes %00.
    const std::pair<FormMark, std::string_view> cases[] = {
        {FormMark::Star, "aZ09-._*%7E+%2F%3A%3F%26%3D%C3%A9%00"},
        {FormMark::Tilde, "aZ09-._%2A~+%2F%3A%3F%26%3D%C3%A9%00"},
    };
    for (const auto& [mark, expected] : cases) {
        std::string out;
        // The explicit length of 18 takes in the final NUL; a string_view built from the literal
        // alone would stop before it.
        append_form_component(std::string_view("aZ09-._*~ /:?&=\xC3\xA9\0", 18), mark, out);
        EXPECT_EQ(out, expected);
    }
}

TEST(ProxyFromEnvironment, FirstAcceptableInOrder) {
    struct Case {
        Variables variables;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {{}, std::nullopt},
        {{{"http_proxy", "http://h:1"}, {"HTTPS_PROXY", "http://s:2"}}, "http://s:2"},
        {{{"ALL_PROXY", "socks5://a:3"}, {"all_proxy", "http://b:4"}}, "socks5://a:3"},
        {{{"all_proxy", "b:4"}, {"HTTPS_PROXY", "http://s:2"}}, "http://b:4"},
        // Values the client does not accept are skipped.
        {{{"ALL_PROXY", ""}, {"HTTPS_PROXY", "ftp://x:1"}, {"http_proxy", "http://h:1"}},
         "http://h:1"},
        {{{"ALL_PROXY", "not a proxy"}}, std::nullopt},
        {{{"NO_PROXY", "*"}, {"https_proxy", "http://s:2"}}, "http://s:2"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(proxy_from_environment(fake_environment(c.variables)), c.expected)
            << c.variables.size();
    }
}

// --- Id tokens ---

std::string jwt(std::string_view payload) {
    // Builds a token with an unsigned header and a dummy signature; the claim readers below accept
    // it, so they do not check the signature part.
    return base64url_encode(R"({"alg":"none"})") + "." + base64url_encode(payload) + ".sig";
}

// Encoding uses the URL alphabet without padding. The three bytes here produce both '-' and '_',
// and every length from 0 to 4 bytes round-trips.
TEST(Base64Url, RoundTripAndStrictDecoding) {
    for (std::string_view bytes : {"", "f", "fo", "foo", "foob", "\xFB\xFF\xFE"}) {
        EXPECT_EQ(base64url_decode(base64url_encode(bytes)), std::string(bytes)) << bytes;
    }
    EXPECT_EQ(base64url_encode("\xFB\xFF\xFE"), "-__-");
    struct Case {
        std::string_view text;
        std::optional<std::string> expected;
    };
    // Decoding is strict: it refuses padding, a lone final character, leftover bits that are not
    // zero, '+', '/' and spaces.
    const Case cases[] = {
        {"Zm9v", "foo"},        {"Zm8", "fo"},           {"Zg", "f"},
        {"Zm9=", std::nullopt}, {"Z", std::nullopt},  // a lone last character
        {"Zh", std::nullopt},                         // bits left over that are not zero
        {"Zm+v", std::nullopt},                       // standard alphabet
        {"Zm/v", std::nullopt}, {"Zm 9v", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(base64url_decode(c.text), c.expected) << c.text;
}

// The payload is the text after the first dot, up to a second dot if there is one. Trailing '='
// padding is stripped before strict decoding, but an '=' inside is refused. The decoded text must
// be JSON without a byte-order mark and with valid UTF-8, otherwise the result is null, as it is
// for an empty middle part.
TEST(JwtPayload, ReadsTheMiddlePart) {
    const std::string claims = R"({"email":"a@b.c"})";
    const std::string middle = base64url_encode(claims);
    struct Case {
        std::string token;
        bool readable;
    };
    const Case cases[] = {
        {"h." + middle + ".s", true},
        {"h." + middle, true},           // no second dot: the rest
        {"h." + middle + "==.s", true},  // padding removed first
        {"h." + middle + ".s.t", true},
        {middle, false},                          // no dot at all
        {"h.e30=.s", true},                       // {}
        {"h." + middle + "=x.s", false},          // "=" inside
        {"h.eyJlbWFpbCI6ImFAYi5jIn0+.s", false},  // standard alphabet
        {"h." + base64url_encode("not json") + ".s", false},
        {"h." + base64url_encode("{\"a\":\"\xFF\"}") + ".s", false},
        {"h." + base64url_encode("\xEF\xBB\xBF{}") + ".s", false},
        {"h..s", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(!jwt_payload(c.token).is_null(), c.readable) << c.token;
    }
    // A readable payload is exactly the parsed claims.
    EXPECT_EQ(jwt_payload("h." + middle + ".s"), Json::parse(claims));
}

// For Microsoft, preferred_username comes first and is skipped when it is not a string or not an
// address, and upn comes before unique_name. For Google, email comes before preferred_username and
// unique_name is not read. Values are trimmed and must hold an '@' and no inner U+0020. A payload
// that is not an object, or a malformed token, gives "".
TEST(EmailClaim, ProviderOrderAndChecks) {
    struct Case {
        std::string_view provider;
        std::string claims;
        std::string expected;
    };
    const Case cases[] = {
        {"microsoft", R"({"preferred_username":" a@b.c ","email":"x@y.z"})", "a@b.c"},
        {"microsoft", R"({"preferred_username":"Ann Lee","email":"ann@x.y"})", "ann@x.y"},
        {"microsoft", R"({"preferred_username":5,"upn":"u@x.y","unique_name":"n@x.y"})", "u@x.y"},
        {"microsoft", R"({"unique_name":"n@x.y"})", "n@x.y"},
        {"google", R"({"upn":"u@x.y","preferred_username":"p@x.y","email":"e@x.y"})", "e@x.y"},
        {"google", R"({"email":"no-at","preferred_username":"p@x.y"})", "p@x.y"},
        {"google", R"({"unique_name":"n@x.y"})", ""},
        {"google", "[\"e@x.y\"]", ""},
        // Only the blank U+0020 is refused inside; other blanks are not looked at.
        {"google", "{\"email\":\"a\\u00a0b@c\"}", "a\u00A0b@c"},
        {"google", "{\"email\":\"\\u2003e@x.y\\t\"}", "e@x.y"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(email_claim(c.provider, jwt(c.claims)), c.expected) << c.claims;
    }
    EXPECT_EQ(email_claim("google", "not a token"), "");
}

// Microsoft takes oid and falls back to sub only when oid is absent; a present non-string oid
// gives "". Google reads sub alone. Ids are returned untrimmed, and a null sub gives "".
TEST(AccountIdClaim, OidThenSubForMicrosoft) {
    struct Case {
        std::string_view provider;
        std::string claims;
        std::string expected;
    };
    const Case cases[] = {
        {"microsoft", R"({"oid":"o-1","sub":"s-1"})", "o-1"},
        {"microsoft", R"({"oid":5,"sub":"s-1"})", ""},  // present but not a string: no fallback
        {"microsoft", R"({"sub":"s-1"})", "s-1"},
        {"microsoft", R"({"sub":" s-1 "})", " s-1 "},
        {"google", R"({"oid":"o-1","sub":"s-2"})", "s-2"},
        {"google", R"({"sub":null})", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(account_id_claim(c.provider, jwt(c.claims)), c.expected) << c.claims;
    }
}

}  // namespace
}  // namespace tessivo::accounts
