// The pieces of the browser sign-in that need no browser: PKCE values, the authorization
// address, the redirect's query and its answers.

#include <gtest/gtest.h>

#include <set>

#include "accounts/signin.hpp"

namespace tessivo::accounts {
namespace {

// Tests the parts of the sign-in that need no sockets: the PKCE challenge and random values, form
// encoding and decoding, query_params, build_authorization_url, the reply page and head, and
// answer_redirect_request, which turns a raw request into a page and maybe an outcome. The
// microsoft() and google() configs use example hosts, and the redirect and URL tests run against
// them. The scope arrays are constexpr, so the configs can refer to them without copying.
constexpr std::array<std::string_view, 4> kMicrosoftScopes = {
    "https://outlook.office.com/IMAP.AccessAsUser.All", "offline_access", "openid", "email"};
constexpr std::array<std::string_view, 3> kGoogleScopes = {"https://mail.google.com/", "openid",
                                                           "email"};

ProviderConfig microsoft() {
    // Designated initializers must follow the members' declared order. The scopes array's order is
    // the order they appear in the scope parameter.
    return ProviderConfig{.client_id = "client-1",
                          .authorize_url = "https://login.example/common/oauth2/v2.0/authorize",
                          .token_url = "https://login.example/common/oauth2/v2.0/token",
                          .id = "microsoft",
                          .display_name = "Microsoft",
                          .redirect_host = "localhost",
                          .scopes = kMicrosoftScopes};
}

ProviderConfig google() {
    return ProviderConfig{.client_id = "g.apps",
                          .authorize_url = "https://accounts.example/o/oauth2/v2/auth",
                          .token_url = "https://oauth2.example/token",
                          .id = "google",
                          .display_name = "Google",
                          .redirect_host = "127.0.0.1",
                          .scopes = kGoogleScopes};
}

// Only the URL-safe alphabet, with no "=", so a padded value fails. An empty string passes.
bool is_base64url(std::string_view text) {
    return text.find_first_not_of(
               "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
           std::string_view::npos;
}

// The challenge is the base64url SHA-256 of the verifier's ASCII text, with the trailing "="
// removed.
TEST(Pkce, ChallengeIsTheUnpaddedSha256OfTheVerifier) {
    // The example of RFC 7636, appendix B.
    EXPECT_EQ(code_challenge_of("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// The argument counts random bytes, not characters: 64 bytes give 86 characters (512 / 6 rounded
// up) and 32 give 43. Twenty distinct states show the values are not repeated.
TEST(Pkce, RandomValuesHaveTheirLengthsAndDiffer) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        Result<std::string> verifier = random_urlsafe(64);
        Result<std::string> state = random_urlsafe(32);
        ASSERT_TRUE(verifier && state);
        EXPECT_EQ(verifier->size(), 86u);
        EXPECT_EQ(state->size(), 43u);
        EXPECT_TRUE(is_base64url(*verifier) && is_base64url(*state));
        seen.insert(*state);
    }
    EXPECT_EQ(seen.size(), 20u);
}

TEST(FormComponent, Encode) {
    // Letters, digits and "-._~" stay as they are, a space becomes "+", every other byte becomes
    // upper-case %XX, and "é" is its two UTF-8 bytes.
    EXPECT_EQ(encode_form_component("aZ09-._~ */:?&=é"), "aZ09-._~+%2A%2F%3A%3F%26%3D%C3%A9");
    EXPECT_EQ(encode_form_component(""), "");
}

TEST(FormComponent, Decode) {
    struct Case {
        std::string_view text;
        std::string expected;
    };
    // Malformed escapes ("%2x", a trailing "%", "%4") stay literal, and "%%41" keeps the first "%"
    // and decodes the rest. Hex digits may be either case, "+" becomes a space while "%2B" stays
    // "+", and a lone, raw or truncated invalid UTF-8 sequence becomes one U+FFFD.
    const Case cases[] = {
        {"%41%2x+%", "A%2x %"}, {"%C3%A9", "é"}, {"%c3%a9", "é"},      {"%FF", "\uFFFD"},
        {"%4", "%4"},           {"%%41", "%A"},  {"a+b%2Bc", "a b+c"}, {"\xE9", "\uFFFD"},
        {"%E2%82", "\uFFFD"},   {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(decode_form_component(c.text), c.expected) << c.text;
}

TEST(QueryParams, FirstMatchDecoded) {
    struct Case {
        std::string_view query;
        std::string_view name;
        std::string expected;
    };
    // The first match wins, even when it is empty. A name without "=" yields "", empty segments
    // are skipped, the value runs from the first "=", and names are compared case-sensitively. A
    // missing name and an empty value both return "".
    const Case cases[] = {
        {"state=x&state=y", "state", "x"},
        {"code=a%2Fb+c&state=s", "code", "a/b c"},
        {"st%61te=v", "state", "v"},  // names are decoded before they are compared
        {"state", "state", ""},
        {"state=&state=y", "state", ""},  // an empty first one still counts
        {"a=1&&b=2", "b", "2"},
        {"a=b=c", "a", "b=c"},
        {"", "state", ""},
        {"State=x", "state", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(query_params(c.query, c.name), c.expected) << c.query << " / " << c.name;
    }
}

TEST(AuthorizationUrl, MicrosoftHasNineParameters) {
    // The fixed order is client_id, response_type, redirect_uri, scope, state, code_challenge,
    // S256, then Microsoft's response_mode and prompt. Scopes are joined with "+", the encoded
    // space.
    EXPECT_EQ(build_authorization_url(microsoft(), "st-1", "ch_1", "http://localhost:5000/"),
              "https://login.example/common/oauth2/v2.0/authorize?client_id=client-1"
              "&response_type=code&redirect_uri=http%3A%2F%2Flocalhost%3A5000%2F"
              "&scope=https%3A%2F%2Foutlook.office.com%2FIMAP.AccessAsUser.All+offline_access+"
              "openid+email&state=st-1&code_challenge=ch_1&code_challenge_method=S256"
              "&response_mode=query&prompt=select_account");
}

TEST(AuthorizationUrl, GoogleHasTenParameters) {
    // Same first seven parameters, then Google's access_type, prompt and include_granted_scopes in
    // place of Microsoft's two.
    EXPECT_EQ(build_authorization_url(google(), "st", "ch", "http://127.0.0.1:1/"),
              "https://accounts.example/o/oauth2/v2/auth?client_id=g.apps&response_type=code"
              "&redirect_uri=http%3A%2F%2F127.0.0.1%3A1%2F"
              "&scope=https%3A%2F%2Fmail.google.com%2F+openid+email&state=st&code_challenge=ch"
              "&code_challenge_method=S256&access_type=offline&prompt=consent"
              "&include_granted_scopes=true");
}

// The 404 page, written out in full.
constexpr std::string_view kNotFoundPage =
    R"(<!doctype html><html lang="en"><head><meta charset="utf-8"><meta name="viewport" )"
    R"(content="width=device-width, initial-scale=1"><title>Page not found · Tessivo</title>)"
    R"(<style>body{margin:0;min-height:100vh;display:grid;place-items:center;)"
    R"(background:#f0f5f5;color:#142d37;font:16px/1.5 "Segoe UI",system-ui,sans-serif})"
    R"(.card{background:#fff;border:1px solid #dbe3e5;border-radius:15px;padding:34px 38px;)"
    R"(max-width:460px;box-shadow:0 1px 2px rgba(20,45,55,.06)})"
    R"(h1{margin:0 0 10px;font-size:22px;font-weight:600}p{margin:0;color:#526773})"
    R"(.mark{display:inline-grid;place-items:center;width:38px;height:38px;border-radius:10px;)"
    R"(background:#142d37;color:#c7f171;font-weight:700;margin-bottom:18px}</style></head>)"
    R"(<body><main class="card"><div class="mark">ts</div><h1>Page not found</h1>)"
    R"(<p>This address only handles the sign-in reply.</p></main></body></html>)";

TEST(ReplyPage, TheTemplateFilledIn) {
    // The title goes into both <title>, followed by " · Tessivo", and <h1>; the body goes into
    // <p>. 847 counts bytes, and the "·" takes two of them.
    EXPECT_EQ(reply_page("Page not found", "This address only handles the sign-in reply."),
              kNotFoundPage);
    EXPECT_EQ(kNotFoundPage.size(), 847u);
    // Texts go in unescaped, and a body that holds "{title}" is not filled in again.
    const std::string page = reply_page("<b>T</b>", "{title}");
    EXPECT_NE(page.find("<title><b>T</b> \u00B7 Tessivo</title>"), std::string::npos);
    EXPECT_NE(page.find("<p>{title}</p>"), std::string::npos);
}

TEST(ReplyPage, Head) {
    // Header order is fixed, and the head ends with the blank line, so it can be sent straight
    // before the body.
    EXPECT_EQ(reply_head(404, 847),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\n"
              "Content-Length: 847\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"
              "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(reply_head(200, 1).starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(reply_head(400, 1).starts_with("HTTP/1.1 400 Bad Request\r\n"));
    EXPECT_TRUE(reply_head(302, 1).starts_with("HTTP/1.1 302 Bad Request\r\n"));
}

// Each request is checked for its page status and title, and for whether the wait ends with a
// code, with an error, or not at all.
TEST(RedirectRequest, PagesAndOutcomes) {
    struct Case {
        std::string request;
        uint16_t status;
        std::string_view title;
        std::optional<std::string> code;       // the loop ends with it
        std::optional<SignInErrorKind> error;  // or with this failure
    };
    const std::string state = "S-1";
    const std::string head = " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    const std::string_view connected = "You\u2019re connected.";
    const std::string_view bad_state = "This sign-in link is not valid";
    const std::string_view no_code = "Missing authorization code";
    const std::string_view not_completed = "Sign-in was not completed";
    const std::string_view not_found = "Page not found";
    // Rules the cases show. The method may be GET or POST, the path must be exactly "/" or absent
    // before "?" (an escaped "?" or "//" gives 404), and headers and line endings are optional.
    // The state must equal the first state parameter case for case, so a wrong, duplicated-first
    // or missing state, a double space, or a bare "GET" gives the invalid-link page even when an
    // error is present. An error beats a code that comes with it.
    const Case cases[] = {
        {"GET /?code=abc&state=S-1" + head, 200, connected, "abc", std::nullopt},
        {"POST /?state=S-1&code=abc" + head, 200, connected, "abc", std::nullopt},
        {"GET ?state=S%2D1&code=a%20b" + head, 200, connected, "a b", std::nullopt},
        {"GET /?code=abc&state=S-1", 200, connected, "abc", std::nullopt},
        {"GET /?code=abc&state=S-1\n", 200, connected, "abc", std::nullopt},
        {"GET /favicon.ico" + head, 404, not_found, std::nullopt, std::nullopt},
        {"GET /%3Fcode=abc&state=S-1" + head, 404, not_found, std::nullopt, std::nullopt},
        {"GET //?code=abc&state=S-1" + head, 404, not_found, std::nullopt, std::nullopt},
        {"GET /?code=abc" + head, 400, bad_state, std::nullopt, std::nullopt},
        {"GET /?code=abc&state=s-1" + head, 400, bad_state, std::nullopt, std::nullopt},
        {"GET /?state=x&state=S-1&code=abc" + head, 400, bad_state, std::nullopt, std::nullopt},
        {"GET  /?code=abc&state=S-1" + head, 400, bad_state, std::nullopt, std::nullopt},
        {"GET", 400, bad_state, std::nullopt, std::nullopt},
        {"", 400, bad_state, std::nullopt, std::nullopt},
        {"GET /?state=S-1" + head, 400, no_code, std::nullopt, std::nullopt},
        {"GET /?state=S-1&code=" + head, 400, no_code, std::nullopt, std::nullopt},
        // access_denied is tested before the consent markers in a redirect.
        {"GET /?state=S-1&error=access_denied&error_description=AADSTS65001+x" + head, 200,
         not_completed, std::nullopt, SignInErrorKind::Cancelled},
        {"GET /?state=S-1&error=invalid_request&error_description=AADSTS65001+x" + head, 200,
         not_completed, std::nullopt, SignInErrorKind::AdminConsent},
        {"GET /?state=S-1&error=Consent_Required" + head, 200, not_completed, std::nullopt,
         SignInErrorKind::AdminConsent},
        {"GET /?state=S-1&error=temporarily_unavailable" + head, 200, not_completed, std::nullopt,
         SignInErrorKind::ProviderBusy},
        {"GET /?state=S-1&error=server_error&code=abc" + head, 200, not_completed, std::nullopt,
         SignInErrorKind::Failed},
        {"GET /?error=access_denied" + head, 400, bad_state, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        // outcome is empty while the wait should go on; otherwise it holds the code or the
        // failure.
        RedirectAnswer answer = answer_redirect_request(c.request, state, microsoft());
        EXPECT_EQ(answer.page.status, c.status) << c.request;
        EXPECT_EQ(answer.page.title, c.title) << c.request;
        // A page alone, such as a 404 or a bad state, must never end the wait.
        ASSERT_EQ(answer.outcome.has_value(), c.code.has_value() || c.error.has_value())
            << c.request;
        if (c.code) {
            ASSERT_TRUE(*answer.outcome) << c.request;
            EXPECT_EQ(**answer.outcome, *c.code) << c.request;
        }
        if (c.error) {
            ASSERT_FALSE(*answer.outcome) << c.request;
            EXPECT_EQ(answer.outcome->error().kind, *c.error) << c.request;
        }
    }
}

TEST(RedirectRequest, ErrorMessages) {
    struct Case {
        std::string error;
        std::string message;
    };
    // The messages name the config's display name, Google here, except the busy message. The
    // second case appends an error_description whose upper-case ADMIN_CONSENT still counts as a
    // consent marker.
    const Case cases[] = {
        {"access_denied", "Google sign-in was cancelled in the browser."},
        {"x&error_description=needs+ADMIN_CONSENT", std::string(kAdminConsentMessage)},
        {"temporarily_unavailable", "The sign-in service is busy. Try again in a moment."},
        {"server_error", "Google sign-in could not be completed. Try again."},
    };
    for (const Case& c : cases) {
        // The request line has no headers at all, which is enough for the answer.
        RedirectAnswer answer =
            answer_redirect_request("GET /?state=s&error=" + c.error + " HTTP/1.1", "s", google());
        ASSERT_TRUE(answer.outcome && !*answer.outcome) << c.error;
        EXPECT_EQ(answer.outcome->error().message, c.message) << c.error;
    }
}

}  // namespace
}  // namespace tessivo::accounts
