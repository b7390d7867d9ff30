/*
 * Runs one browser sign-in from start to finish. browser_sign_in makes a random PKCE verifier and
 * a state, opens a loopback listener, builds the authorization address and opens it in the
 * browser. It then waits in wait_for_code, which passes every request that reaches the listener to
 * answer_redirect_request and sends each one a page, and it exchanges the code that comes back for
 * tokens. The state text made at the start is the only thing that ties a redirect to this sign-in,
 * and every request is checked against it. The form encoding helpers build the outgoing query and
 * decode the query of the redirect.
 */
#include "accounts/signin.hpp"

#include <fmt/format.h>

#include <vector>

#include "accounts/oauth.hpp"
#include "platform/browser.hpp"
#include "platform/listener.hpp"
#include "platform/random.hpp"
#include "pystr.hpp"
#include "sha256.hpp"

namespace tessivo::accounts {
namespace {

using namespace std::chrono_literals;

// reply_page fills {title} and {body} with replace_all. {title} appears twice, in the title
// element and in the h1, so every occurrence is replaced and not just the first. The texts placed
// here are this file's constants and carry no markup.
constexpr std::string_view kPageTemplate =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
    "content=\"width=device-width, initial-scale=1\"><title>{title} \u00B7 Tessivo</title><style>"
    "body{margin:0;min-height:100vh;display:grid;place-items:center;background:#f0f5f5;"
    "color:#142d37;font:16px/1.5 \"Segoe UI\",system-ui,sans-serif}"
    ".card{background:#fff;border:1px solid #dbe3e5;border-radius:15px;padding:34px 38px;"
    "max-width:460px;box-shadow:0 1px 2px rgba(20,45,55,.06)}"
    "h1{margin:0 0 10px;font-size:22px;font-weight:600}"
    "p{margin:0;color:#526773}"
    ".mark{display:inline-grid;place-items:center;width:38px;height:38px;border-radius:10px;"
    "background:#142d37;color:#c7f171;font-weight:700;margin-bottom:18px}"
    "</style></head><body><main class=\"card\"><div class=\"mark\">ts</div><h1>{title}</h1>"
    "<p>{body}</p></main></body></html>";

constexpr std::string_view kStartAgain = "Start the sign-in from Tessivo again.";
// The status of each page picks the reason phrase in reply_head: 404 gives "Not Found", 200 gives
// "OK", and every other status gives "Bad Request".
constexpr ReplyPage kNotFoundPage{404, "Page not found",
                                  "This address only handles the sign-in reply."};
constexpr ReplyPage kBadStatePage{400, "This sign-in link is not valid", kStartAgain};
constexpr ReplyPage kNoCodePage{400, "Missing authorization code", kStartAgain};
// A refusal from the provider still gets status 200, because for the browser the exchange ended
// normally. The error itself goes back to the caller through RedirectAnswer::outcome, not through
// this page.
constexpr ReplyPage kNotCompletedPage{200, "Sign-in was not completed",
                                      "You can close this tab and try again from Tessivo."};
constexpr ReplyPage kConnectedPage{200, "You\u2019re connected.",
                                   "You can close this tab. Tessivo is finishing the setup."};

constexpr std::string_view kListenerMessage =
    "A local sign-in listener could not be started on this PC.";
constexpr std::string_view kBrowserMessage =
    "Your default browser could not be opened. Sign in again, or use an app password under "
    "Other provider.";
// The text says 3 minutes to match the default wait_limit of 180 seconds; a caller that passes
// another wait_limit still gets this text.
constexpr std::string_view kTimeoutMessage =
    "No response from the browser sign-in after 3 minutes. Try again, or use an app password "
    "under Other provider.";
constexpr std::string_view kBusyMessage = "The sign-in service is busy. Try again in a moment.";

// These bounds go to platform::RequestReader in wait_for_code, together with kMaxOpenConnections.
// kPollPause is passed to each reader.next call, so the timeout and the browser check come round
// again after every poll.
constexpr std::size_t kRequestLimit = 8192;
constexpr auto kReceiveLimit = 5000ms;
constexpr auto kPollPause = 150ms;
// Connections open at once while waiting; a browser opens a few.
constexpr std::size_t kMaxOpenConnections = 32;

// The search resumes after the inserted text (at + to.size()). A replacement that itself contains
// `from` is therefore not replaced again, and the loop still ends: replacing "{title}" with "x
// {title}" happens once.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

SignInError failure(SignInErrorKind kind, std::string message) {
    return SignInError{kind, std::move(message)};
}

// The provider's refusal carried by the redirect. access_denied comes before the consent
// markers here, unlike in a token reply, and server_error is not told apart.
SignInError redirect_error(const ProviderConfig& config, std::string_view error,
                           std::string_view description) {
    // The consent markers are searched for in the error and the description joined by a space and
    // lower-cased, so a marker in either one is found.
    const std::string combined = pystr::to_lower(fmt::format("{} {}", error, description));
    if (error == "access_denied") {
        return failure(
            SignInErrorKind::Cancelled,
            fmt::format("{} sign-in was cancelled in the browser.", config.display_name));
    }
    for (std::string_view marker : kConsentMarkers) {
        if (combined.find(marker) != std::string::npos) {
            return failure(SignInErrorKind::AdminConsent, std::string(kAdminConsentMessage));
        }
    }
    // This check comes after the consent markers, so a busy error whose description holds a marker
    // is reported as AdminConsent.
    if (error == "temporarily_unavailable") {
        return failure(SignInErrorKind::ProviderBusy, std::string(kBusyMessage));
    }
    return failure(
        SignInErrorKind::Failed,
        fmt::format("{} sign-in could not be completed. Try again.", config.display_name));
}

// Waits for the browser's redirect: connections are read together and each answered and
// closed, until one carries this sign-in's state with a code or an error, the launcher ends
// with a failure (no browser will come), or the limit passes.
SignInOutcome<std::string> wait_for_code(platform::Listener& listener,
                                         platform::BrowserLaunch& browser,
                                         const ProviderConfig& config, std::string_view state,
                                         std::chrono::seconds limit) {
    // The reader is made once, outside the loop, so connections that are still open carry over
    // from one poll to the next.
    platform::RequestReader reader(kMaxOpenConnections, kReceiveLimit, kRequestLimit);
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        // The elapsed time is cut to whole seconds, so with a limit of 180 s the wait ends once
        // 180 full seconds have passed.
        const auto waited = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::steady_clock::now() - start);
        if (waited >= limit) {
            return std::unexpected(failure(SignInErrorKind::Local, std::string(kTimeoutMessage)));
        }
        // Every request is answered, even one that does not end the wait (a favicon request gets
        // 404, a wrong state gets 400), so the browser is never left waiting for a reply.
        for (platform::Request& request : reader.next(listener, kPollPause)) {
            RedirectAnswer answer = answer_redirect_request(request.bytes, state, config);
            write_reply_page(request.connection, answer.page.status, answer.page.title,
                             answer.page.body);
            if (answer.outcome) return std::move(*answer.outcome);
        }
        // browser.failed() is only asked once reap() reports that the launcher has ended. While it
        // is still running, or after it has ended well, the wait goes on.
        if (browser.reap() && browser.failed()) {
            return std::unexpected(failure(SignInErrorKind::Failed, std::string(kBrowserMessage)));
        }
    }
}

}  // namespace

std::string encode_form_component(std::string_view text) {
    std::string out;
    append_form_component(text, FormMark::Tilde, out);
    return out;
}

std::string decode_form_component(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            bytes.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && pystr::hex_digit_value(text[i + 1]) >= 0 &&
                   pystr::hex_digit_value(text[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(pystr::hex_digit_value(text[i + 1]) * 16 +
                                              pystr::hex_digit_value(text[i + 2])));
            i += 2;
        } else {
            bytes.push_back(c);
        }
    }
    return pystr::replace_invalid_utf8(bytes);
}

// Names are decoded before the comparison, so "st%61te=x" matches "state". A piece with no "="
// counts as present with an empty value, and the first match wins, so "state&state=abc" yields an
// empty text.
std::string query_params(std::string_view query, std::string_view name) {
    for (std::string_view piece : pystr::split_on(query, '&')) {
        const size_t equals = piece.find('=');
        const std::string_view raw_name = piece.substr(0, equals);
        if (decode_form_component(raw_name) != name) continue;
        return equals == std::string_view::npos ? std::string()
                                                : decode_form_component(piece.substr(equals + 1));
    }
    return {};
}

// The unpadded base64url text is longer than `count`. 64 bytes give 86 characters, and the 32
// bytes of the state give 43.
Result<std::string> random_urlsafe(std::size_t count) {
    Result<std::string> bytes = platform::random_bytes(count);
    if (!bytes) return std::unexpected(bytes.error());
    return base64url_encode(*bytes);
}

std::string code_challenge_of(std::string_view code_verifier) {
    const Sha256 digest = sha256(code_verifier);
    return base64url_encode(
        std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string build_authorization_url(const ProviderConfig& config, std::string_view state,
                                    std::string_view code_challenge,
                                    std::string_view redirect_uri) {
    // The scopes are joined by single spaces, which encode_form_component turns into "+".
    std::string scope;
    for (std::string_view s : config.scopes) {
        if (!scope.empty()) scope.push_back(' ');
        scope.append(s);
    }
    // Any provider id other than "microsoft" gets the Google parameters below.
    const bool microsoft = config.id == "microsoft";
    std::vector<std::pair<std::string_view, std::string_view>> parameters = {
        {"client_id", config.client_id},
        {"response_type", "code"},
        {"redirect_uri", redirect_uri},
        {"scope", scope},
        {"state", state},
        {"code_challenge", code_challenge},
        {"code_challenge_method", "S256"},
    };
    if (microsoft) {
        // response_mode=query puts the code in the query of the redirect, which is the only place
        // answer_redirect_request looks for it.
        parameters.insert(parameters.end(),
                          {{"response_mode", "query"}, {"prompt", "select_account"}});
    } else {
        // access_type=offline asks Google for a refresh token, and prompt=consent asks the user
        // again even for an account that has already agreed.
        parameters.insert(parameters.end(), {{"access_type", "offline"},
                                             {"prompt", "consent"},
                                             {"include_granted_scopes", "true"}});
    }
    // config.authorize_url must carry no query of its own, because "?" is appended to it directly.
    std::string url = config.authorize_url;
    url.push_back('?');
    for (size_t i = 0; i < parameters.size(); ++i) {
        if (i > 0) url.push_back('&');
        // Both names and values are encoded, and the parameters keep the order listed above.
        url += fmt::format("{}={}", encode_form_component(parameters[i].first),
                           encode_form_component(parameters[i].second));
    }
    return url;
}

std::string reply_page(std::string_view title, std::string_view body) {
    std::string page(kPageTemplate);
    replace_all(page, "{title}", title);
    replace_all(page, "{body}", body);
    return page;
}

std::string reply_head(uint16_t status, std::size_t length) {
    const std::string_view reason = status == 404   ? "Not Found"
                                    : status == 200 ? "OK"
                                                    : "Bad Request";
    // Connection: close goes with answering each connection once and closing it, and the length is
    // that of the page's UTF-8 bytes.
    return fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
        "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"
        "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n",
        status, reason, length);
}

void write_reply_page(platform::Connection& connection, uint16_t status, std::string_view title,
                      std::string_view body) {
    // The results of the sends are discarded, so a browser tab that closed early has no effect on
    // the sign-in.
    const std::string page = reply_page(title, body);
    (void)connection.send_all(reply_head(status, page.size()));
    (void)connection.send_all(page);
}

RedirectAnswer answer_redirect_request(std::string_view request, std::string_view state,
                                       const ProviderConfig& config) {
    // The request is made valid UTF-8 first, and only its first line is read. For example, "GET
    // /?state=s&code=c HTTP/1.1\r\n..." gives the target "/?state=s&code=c", the path "/" and the
    // query "state=s&code=c".
    const std::string text = pystr::replace_invalid_utf8(request);
    std::string_view line = std::string_view(text).substr(0, text.find('\n'));
    // The check on line.size() strips "\r" only when a "\n" was found, that is, when the line
    // ended inside the request.
    if (line.size() < text.size() && line.ends_with('\r')) line.remove_suffix(1);
    std::string_view target;
    // A line without a space leaves the target empty. For a non-empty state, such a request then
    // falls through to the bad-state page.
    if (const size_t space = line.find(' '); space != std::string_view::npos) {
        target = line.substr(space + 1);
        target = target.substr(0, target.find(' '));
    }
    const size_t question = target.find('?');
    const std::string_view path = target.substr(0, question);
    const std::string_view query =
        question == std::string_view::npos ? std::string_view() : target.substr(question + 1);

    // Only "/" or an empty path is taken, and the method is never checked. Any other path, such as
    // "/favicon.ico", gets 404 and the wait continues.
    if (!path.empty() && path != "/") return {kNotFoundPage, std::nullopt};
    // The state is checked before the error and the code, so no request without this sign-in's
    // state can end the wait, even one that carries an error.
    if (query_params(query, "state") != state) return {kBadStatePage, std::nullopt};
    // An error takes precedence over a code in the same query.
    if (std::string error = query_params(query, "error"); !error.empty()) {
        return {kNotCompletedPage, std::unexpected(redirect_error(
                                       config, error, query_params(query, "error_description")))};
    }
    std::string code = query_params(query, "code");
    // A request with the right state but neither an error nor a code gets 400, and the wait
    // continues.
    if (code.empty()) return {kNoCodePage, std::nullopt};
    return {kConnectedPage, std::move(code)};
}

SignInOutcome<SignInResult> browser_sign_in(const ProviderConfig& config,
                                            const SignInOptions& options,
                                            const platform::Environment& env) {
    Result<std::string> verifier_text = random_urlsafe(64);
    Result<std::string> state = random_urlsafe(32);
    // A failure to get random bytes for either value is reported as a general failure, with the
    // same message as an unexplained provider refusal.
    if (!verifier_text || !state) {
        return std::unexpected(failure(
            SignInErrorKind::Failed,
            fmt::format("{} sign-in could not be completed. Try again.", config.display_name)));
    }
    // The verifier is cut to 64 of its 86 characters, which stays within the 43 to 128 characters
    // that PKCE allows.
    const std::string code_verifier = verifier_text->substr(0, 64);
    const std::string code_challenge = code_challenge_of(code_verifier);

    // Microsoft's redirect address names localhost, which a browser may reach on either
    // loopback address: both are ours at the port, so that no other program gets the code.
    Result<platform::Listener> listener = platform::Listener::open_both_loopbacks();
    if (!listener) {
        return std::unexpected(failure(SignInErrorKind::Local, std::string(kListenerMessage)));
    }
    // The same redirect_uri goes into the authorization address and into exchange_code, because
    // the token request must repeat the address the code was issued for.
    const std::string redirect_uri =
        fmt::format("http://{}:{}/", config.redirect_host, listener->port());
    const std::string url = build_authorization_url(config, *state, code_challenge, redirect_uri);

    // The notice is shown before the browser is launched, so the address has already been shown
    // even when open_in_browser then fails.
    if (options.show_address) {
        options.show_address(
            fmt::format("If your browser does not open, go to this address to sign in:\n{}", url));
    }
    Result<platform::BrowserLaunch> browser = platform::open_in_browser(url);
    if (!browser) {
        return std::unexpected(failure(SignInErrorKind::Failed, std::string(kBrowserMessage)));
    }
    SignInOutcome<std::string> code =
        wait_for_code(*listener, *browser, config, *state, options.wait_limit);
    if (!code) return std::unexpected(std::move(code.error()));

    SignInOutcome<TokenReply> reply =
        exchange_code(config, *code, code_verifier, redirect_uri, env);
    if (!reply) return std::unexpected(std::move(reply.error()));
    // The email is required, so a token reply whose id token lacks it ends the sign-in with an
    // error instead of a SignInResult with an empty email.
    std::string email = email_claim(config.id, reply->id_token);
    if (email.empty()) {
        return std::unexpected(failure(
            SignInErrorKind::Failed,
            fmt::format("{} did not return an email address for this account. Try again and "
                        "approve the email permission.",
                        config.display_name)));
    }
    return SignInResult{
        .email = std::move(email),
        .provider_account_id = account_id_claim(config.id, reply->id_token),
        .access_token = std::move(reply->access_token),
        .refresh_token = std::move(reply->refresh_token),
        .id_token = std::move(reply->id_token),
        .scope = std::move(reply->scope),
        .expires_in = reply->expires_in,
        .obtained_at = reply->obtained_at,
        .provider = config.id,
    };
}

}  // namespace tessivo::accounts
