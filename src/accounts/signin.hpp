#pragma once
// Browser sign-in: the OAuth 2.0 authorization-code flow for native applications, with PKCE
// (S256), the user's browser, and a redirect to a listener on 127.0.0.1 and ::1 at a port the
// system chooses; the code that comes back is exchanged for tokens (accounts/oauth).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/oauth.hpp"
#include "error.hpp"
#include "platform/env.hpp"

namespace tessivo::platform {
class Connection;
}

namespace tessivo::accounts {

struct SignInOptions {
    // Receives the notice that holds the sign-in address (lines without the final line end),
    // so that the sign-in also works with a browser on another machine; empty under --quiet.
    std::function<void(std::string_view notice)> show_address;
    // How long the browser has to come back with the redirect.
    std::chrono::seconds wait_limit{180};
};

// Signs in at the provider in the default browser and exchanges the code for tokens; blocks
// for up to the wait limit plus the token request.
SignInOutcome<SignInResult> browser_sign_in(
    const ProviderConfig& config, const SignInOptions& options = {},
    const platform::Environment& env = platform::system_environment());

// The provider's authorization address with the query of this sign-in.
std::string build_authorization_url(const ProviderConfig& config, std::string_view state,
                                    std::string_view code_challenge, std::string_view redirect_uri);
// Letters, digits and "-._~" kept, space as "+", every other byte as %XX.
std::string encode_form_component(std::string_view text);
// "+" as space, %XX (either case) as its byte, a lone "%" kept; the bytes then read as UTF-8
// with U+FFFD for what is not.
std::string decode_form_component(std::string_view text);
// The decoded value of the first parameter called `name`; empty when there is none.
std::string query_params(std::string_view query, std::string_view name);
// `count` random bytes as unpadded base64url.
Result<std::string> random_urlsafe(std::size_t count);
// Unpadded base64url of the SHA-256 digest of the verifier.
std::string code_challenge_of(std::string_view code_verifier);

// The HTML page of the redirect's answers.
std::string reply_page(std::string_view title, std::string_view body);
// The response head for a page of `length` bytes.
std::string reply_head(uint16_t status, std::size_t length);
// Sends the head, then the page; a failed send is not reported.
void write_reply_page(platform::Connection& connection, uint16_t status, std::string_view title,
                      std::string_view body);

struct ReplyPage {
    uint16_t status;
    std::string_view title;
    std::string_view body;
};

// What one request to the redirect listener means: the page to answer it with, and, once it is
// the redirect of this sign-in, its code or the provider's refusal (none: keep waiting).
struct RedirectAnswer {
    ReplyPage page;
    std::optional<SignInOutcome<std::string>> outcome;
};
RedirectAnswer answer_redirect_request(std::string_view request, std::string_view state,
                                       const ProviderConfig& config);

}  // namespace tessivo::accounts
