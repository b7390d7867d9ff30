// The whole browser sign-in against a provider on loopback: a TLS server with a certificate
// from a CA made by the test, and a stand-in for xdg-open that plays the browser with curl.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "../support/bounded_wait.hpp"
#include "../support/fake_environment.hpp"
#include "../support/loopback_provider.hpp"
#include "accounts/signin.hpp"
#include "platform/listener.hpp"

namespace tessivo::accounts {
namespace {

using nlohmann::json;
using testing_support::LoopbackProvider;
using testing_support::ScopedProcessVariable;
using testing_support::TempDir;
using testing_support::TestCertificates;

// Runs the whole browser sign-in through browser_sign_in against LoopbackProvider, with
// SSL_CERT_FILE pointing at the test CA so TLS to the provider verifies. The fixture puts an
// executable script named xdg-open first on PATH. The script reads the redirect port and the state
// out of the address it is given and uses curl to visit the sign-in's loopback listener, saving
// each response head and body under browser_ + ".d". Each test follows the same order: script the
// provider's replies, install the browser, call sign_in (which also reaps the script), then
// inspect the pages through page() and the provider's recorded requests through request_to().
// read_file returns an empty string for a missing file, which collect_browser relies on.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Builds a three-part, dot-joined token with a fixed header and a fixed last part, so equal claims
// always give an equal string, which lets a test compare the returned id_token with a fresh call.
std::string id_token(const json& claims) {
    return base64url_encode(R"({"alg":"RS256","typ":"JWT"})") + "." +
           base64url_encode(claims.dump()) + ".c2lnbmF0dXJl";
}

// The redirect listener's answer to one request of the fake browser: the last response head
// (curl -L writes every hop's) and the body.
struct Page {
    // Starts at the last "HTTP/" found, so with curl -L the provider's redirect heads are dropped
    // and only the listener's reply remains.
    std::string head;
    std::string body;
};

// Member order matters: certificates_ is built from dir_ and provider_ from both, so they must
// stay declared in this order.
class BrowserSignInTest : public ::testing::Test {
  protected:
    // GTEST_SKIP in SetUp skips every test of this fixture, because the sign-in only goes to the
    // loopback provider in a build with the test endpoints.
    void SetUp() override {
#if !defined(TESSIVO_TEST_ENDPOINTS)
        GTEST_SKIP() << "needs a build with TESSIVO_TEST_ENDPOINTS";
#endif
    }

    // The client ids set here are the values the tests later find in the authorization query and
    // token form, for example "ms-client".
    platform::Environment environment() const {
        return testing_support::fake_environment({
            {"TESSIVO_TEST_ENDPOINT_BASE", provider_.base()},
            {"SSL_CERT_FILE", certificates_.ca_file()},
            {"TESSIVO_GOOGLE_SIGNIN", "1"},
            {"TESSIVO_GOOGLE_CLIENT_ID", "google-client"},
            {"TESSIVO_MICROSOFT_CLIENT_ID", "ms-client"},
        });
    }

    // Installs the fake xdg-open: with `strays`, it first sends the listener a request for
    // another path, one without state and one with the state but no code; then it opens the
    // address and follows the provider's redirect back to the listener.
    // With `idle`, it first opens that many connections to the listener that send nothing and
    // stay open until it ends, and gives the redirect less time than one idle connection's
    // receive limit.
    void install_browser(bool strays, int idle = 0) {
        // The script keeps its output in "$0.d", which is browser_ + ".d", and writes its pid
        // there before doing anything else, so collect_browser can find it even when the script
        // fails early.
        const std::string bin = dir_.make_folder("bin");
        // The port sed takes the digits between the last %3A and the next %2F of the encoded
        // redirect_uri, so http%3A%2F%2Flocalhost%3A5000%2F gives 5000. fetch saves a head and a
        // body under the name given as its first argument.
        std::string script =
            "#!/bin/bash\n"
            "out=\"$0.d\"; mkdir -p \"$out\"; echo $$ > \"$out/pid\"\n"
            "port=$(printf '%s' \"$1\" | sed -n "
            "'s/.*redirect_uri=[^&]*%3A\\([0-9]*\\)%2F.*/\\1/p')\n"
            "state=$(printf '%s' \"$1\" | sed -n 's/.*[?&]state=\\([^&]*\\).*/\\1/p')\n"
            "fetch() { curl -sS --max-time 10 -D \"$out/$1.head\" -o \"$out/$1.body\" \"$2\"; }\n";
        // The three stray requests go over plain HTTP straight to the listener before the real
        // address is opened: an unknown path, a code with no state, and the right state with no
        // code.
        if (strays) {
            script +=
                "fetch stray-path \"http://127.0.0.1:$port/favicon.ico\"\n"
                "fetch no-state \"http://127.0.0.1:$port/?code=forged\"\n"
                "fetch no-code \"http://127.0.0.1:$port/?state=$state\"\n";
        }
        // Uses bash's /dev/tcp, which is why the script runs under bash. File descriptors start at
        // 3 ($((i + 2)) with i from 1), so stdin, stdout and stderr are not replaced, and each
        // connection stays open until the script exits.
        if (idle > 0) {
            script += "for i in $(seq 1 " + std::to_string(idle) +
                      "); do eval \"exec $((i + 2))<>/dev/tcp/127.0.0.1/$port\"; done\n";
        }
        // -L follows the provider's HTTPS redirect back to the listener, and --cacert trusts the
        // test CA for the provider hop. The 4 s limit with idle connections is what makes the test
        // fail if the listener waits on them.
        script += "curl -sS --max-time " + std::string(idle > 0 ? "4" : "10") + " -L --cacert '" +
                  certificates_.ca_file() +
                  "' -D \"$out/final.head\" -o \"$out/final.body\" \"$1\"\n";
        browser_ = dir_.write("bin/xdg-open", script);
        // ASSERT in a void helper only leaves this function, and the test then goes on without an
        // executable browser.
        ASSERT_EQ(chmod(browser_.c_str(), 0700), 0);
        // emplace destroys any PATH override held before and puts the fake browser's folder first,
        // ahead of the system folders curl and sed come from.
        path_.emplace("PATH", bin + ":/usr/bin:/bin");
    }

    // Signs in with everything on stdout and stderr captured: the sign-in prints nothing itself.
    SignInOutcome<SignInResult> sign_in(std::string_view provider,
                                        std::chrono::seconds limit = std::chrono::seconds(60)) {
        const platform::Environment env = environment();
        std::optional<ProviderConfig> config = provider_config(provider, env);
        // A throw here ends the test with an uncaught-exception failure instead of a null
        // dereference below.
        if (!config) throw std::runtime_error("no provider config");
        SignInOptions options;
        // Each notice is stored so tests can check how many there were and that they name the
        // address but hold no secret.
        options.show_address = [this](std::string_view notice) { notices_.emplace_back(notice); };
        options.wait_limit = limit;
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        SignInOutcome<SignInResult> result = browser_sign_in(*config, options, env);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        // Called after capture has ended, so a slow browser script cannot hold up or write into
        // the captured output.
        collect_browser();
        return result;
    }

    // Waits for the fake browser, should the sign-in have returned before it ended.
    void collect_browser() const {
        const std::string pid = read_file(browser_ + ".d/pid");
        // An empty pid means the script never ran, so there is nothing to reap.
        if (pid.empty()) return;
        const pid_t browser = std::stoi(pid);
        siginfo_t info{};
        // Not a child any more: the sign-in collected it already.
        if (waitid(P_PID, static_cast<id_t>(browser), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            return;
        }
        // Bounded, so a script that never ends becomes a test failure instead of a hang.
        const auto ended = testing_support::wait_for_child(
            browser, testing_support::WaitClock::now() + testing_support::kWaitLimit,
            "the stand-in browser");
        if (!ended) ADD_FAILURE() << ended.error();
    }

    Page page(std::string_view name) const {
        std::string head = read_file(browser_ + ".d/" + std::string(name) + ".head");
        head = head.substr(head.rfind("HTTP/"));
        return {head, read_file(browser_ + ".d/" + std::string(name) + ".body")};
    }

    json request_to(std::string_view path_end) const {
        // Returns the first recorded request whose path ends with path_end, or null, which callers
        // check with is_null. "/auth" matches Google's "/o/oauth2/v2/auth" but not
        // ".../authorize".
        for (const json& request : provider_.requests()) {
            if (request["path"].get<std::string>().ends_with(path_end)) return request;
        }
        return nullptr;
    }

    TempDir dir_;
    TestCertificates certificates_{dir_};
    LoopbackProvider provider_{dir_, certificates_};
    std::string browser_;
    std::optional<ScopedProcessVariable> path_;
    std::vector<std::string> notices_;
};

// The reply pages' exact heads: status line and length.
void expect_page(const Page& page, std::string_view status_line, size_t length,
                 std::string_view title) {
    EXPECT_TRUE(page.head.starts_with(status_line)) << page.head;
    EXPECT_NE(page.head.find("Content-Length: " + std::to_string(length) + "\r\n"),
              std::string::npos)
        << page.head;
    for (std::string_view line : {"Content-Type: text/html; charset=utf-8\r\n",
                                  "Cache-Control: no-store\r\n", "Referrer-Policy: no-referrer\r\n",
                                  "X-Content-Type-Options: nosniff\r\n", "Connection: close\r\n"}) {
        EXPECT_NE(page.head.find(line), std::string::npos) << line << page.head;
    }
    EXPECT_EQ(page.body.size(), length);
    EXPECT_NE(page.body.find("<h1>" + std::string(title) + "</h1>"), std::string::npos);
}

// The claims differ on purpose: the email must come from preferred_username with its spaces
// trimmed, not from "email", and the account id from "oid", not "sub".
TEST_F(BrowserSignInTest, MicrosoftFromTheBrowserToTheTokens) {
    const json claims = {{"preferred_username", " Ann@Example.org "},
                         {"email", "other@example.org"},
                         {"oid", "oid-1"},
                         {"sub", "sub-1"}};
    const json tokens = {{"token_type", "Bearer"},       {"scope", "IMAP.AccessAsUser.All"},
                         {"expires_in", 3599},           {"access_token", "AT-secret"},
                         {"refresh_token", "RT-secret"}, {"id_token", id_token(claims)}};
    provider_.script({
        {"/common/oauth2/v2.0/authorize",
         {{"authorize", {{"code", "code-123"}, {"state", "$state"}}}}},
        {"/common/oauth2/v2.0/token", {{"status", 200}, {"body", tokens.dump()}}},
    });
    // With strays, the listener must answer three wrong requests and keep waiting until the real
    // redirect arrives.
    install_browser(/*strays=*/true);

    SignInOutcome<SignInResult> result = sign_in("microsoft");
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->email, "Ann@Example.org");
    EXPECT_EQ(result->provider_account_id, "oid-1");
    EXPECT_EQ(result->access_token, "AT-secret");
    EXPECT_EQ(result->refresh_token, "RT-secret");
    EXPECT_EQ(result->id_token, id_token(claims));
    EXPECT_EQ(result->scope, "IMAP.AccessAsUser.All");
    EXPECT_EQ(result->expires_in, 3599);
    EXPECT_GT(result->obtained_at, 0);
    EXPECT_EQ(result->provider, "microsoft");

    // Stray requests get their pages and the wait goes on; the redirect gets the last one.
    expect_page(page("stray-path"), "HTTP/1.1 404 Not Found\r\n", 847, "Page not found");
    expect_page(page("no-state"), "HTTP/1.1 400 Bad Request\r\n", 872,
                "This sign-in link is not valid");
    expect_page(page("no-code"), "HTTP/1.1 400 Bad Request\r\n", 864, "Missing authorization code");
    expect_page(page("final"), "HTTP/1.1 200 OK\r\n", 868, "You\u2019re connected.");

    // The authorization request.
    const json authorize = request_to("/authorize");
    ASSERT_FALSE(authorize.is_null());
    const std::string query = authorize["query"];
    const std::string redirect_uri = query_params(query, "redirect_uri");
    EXPECT_TRUE(redirect_uri.starts_with("http://localhost:")) << redirect_uri;
    EXPECT_TRUE(redirect_uri.ends_with("/"));
    EXPECT_EQ(query_params(query, "client_id"), "ms-client");
    EXPECT_EQ(query_params(query, "response_type"), "code");
    EXPECT_EQ(query_params(query, "scope"),
              "https://outlook.office.com/IMAP.AccessAsUser.All offline_access openid email");
    // 43 characters is what 32 bytes give in base64url without padding: 256 bits / 6 rounds up to
    // 43.
    EXPECT_EQ(query_params(query, "state").size(), 43u);
    EXPECT_EQ(query_params(query, "code_challenge_method"), "S256");
    EXPECT_EQ(query_params(query, "response_mode"), "query");
    EXPECT_EQ(query_params(query, "prompt"), "select_account");

    // The code exchange: the verifier matches the challenge sent before.
    const json token = request_to("/token");
    ASSERT_FALSE(token.is_null());
    EXPECT_EQ(token["method"], "POST");
    const std::string form = token["body"];
    const std::string verifier = query_params(form, "code_verifier");
    EXPECT_EQ(verifier.size(), 64u);
    // PKCE check: the challenge in the first request must be derived from the verifier sent later
    // in the token form.
    EXPECT_EQ(code_challenge_of(verifier), query_params(query, "code_challenge"));
    // Checks the field order of the form, up to the verifier, which is random and so checked
    // separately above.
    EXPECT_TRUE(form.starts_with("grant_type=authorization_code&code=code-123&redirect_uri=" +
                                 encode_form_component(redirect_uri) +
                                 "&client_id=ms-client&code_verifier="))
        << form;
    // No field containing "secret" means no client secret is sent in the code exchange.
    EXPECT_EQ(form.find("secret"), std::string::npos);
    EXPECT_EQ(token["headers"]["accept"], "application/json");
    EXPECT_EQ(token["headers"]["content-type"], "application/x-www-form-urlencoded");
    EXPECT_TRUE(token["headers"]["user-agent"].get<std::string>().starts_with("Tessivo/1.1 (+"));

    // The notice names the address, and nothing secret.
    ASSERT_EQ(notices_.size(), 1u);
    // The address starts on a new line of the notice, and its host and port are the provider's,
    // taken from the test base.
    EXPECT_NE(notices_[0].find("\nhttps://127.0.0.1:" + std::to_string(provider_.port()) +
                               "/common/oauth2/v2.0/authorize?client_id=ms-client&"),
              std::string::npos)
        << notices_[0];
    for (const std::string& secret :
         {verifier, std::string("code-123"), std::string("AT-secret"), std::string("RT-secret")}) {
        EXPECT_EQ(notices_[0].find(secret), std::string::npos) << secret;
    }
}

// The browser's reply carries an error instead of a code. The listener still answers 200 with the
// not-completed page, and no token request is made.
TEST_F(BrowserSignInTest, GoogleCancelledInTheBrowser) {
    provider_.script({{"/o/oauth2/v2/auth",
                       {{"authorize", {{"error", "access_denied"}, {"state", "$state"}}}}}});
    install_browser(/*strays=*/false);
    SignInOutcome<SignInResult> result = sign_in("google");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, SignInErrorKind::Cancelled);
    EXPECT_EQ(result.error().message, "Google sign-in was cancelled in the browser.");
    expect_page(page("final"), "HTTP/1.1 200 OK\r\n", 875, "Sign-in was not completed");
    EXPECT_TRUE(request_to("/token").is_null());

    // Google's own parameters: offline access and consent prompt, which Microsoft's query does not
    // carry.
    const std::string query = request_to("/auth")["query"];
    EXPECT_TRUE(query_params(query, "redirect_uri").starts_with("http://127.0.0.1:"));
    EXPECT_EQ(query_params(query, "client_id"), "google-client");
    EXPECT_EQ(query_params(query, "access_type"), "offline");
    EXPECT_EQ(query_params(query, "prompt"), "consent");
    EXPECT_EQ(query_params(query, "include_granted_scopes"), "true");
}

// The redirect succeeds in each case and the failure comes from the token reply, so the error has
// to be mapped from the token endpoint's status and body.
TEST_F(BrowserSignInTest, TokenReplyFailuresAfterTheRedirect) {
    // The second token's email has no "@", so the result has no usable address.
    const std::string with_email = id_token({{"email", "a@b.c"}, {"sub", "1"}});
    const std::string without_email = id_token({{"email", "no address"}, {"sub", "1"}});
    struct Case {
        json reply;
        SignInErrorKind kind;
        std::string message;
    };
    const Case cases[] = {
        {{{"status", 400}, {"body", R"({"error":"invalid_grant"})"}},
         SignInErrorKind::Expired,
         "Sign in again to reconnect this mailbox."},
        {{{"status", 503}, {"body", "<html>busy</html>"}},
         SignInErrorKind::ProviderBusy,
         "Google is not responding right now. Try again in a few minutes."},
        {{{"status", 400},
          {"body", R"({"error":"invalid_request","error_description":"AADSTS65001"})"}},
         SignInErrorKind::AdminConsent,
         std::string(kAdminConsentMessage)},
        // Larger than 10 MiB: the body is dropped, so there is no access token.
        {{{"status", 200},
          {"body", json{{"access_token", "a"}, {"id_token", with_email}}.dump()},
          {"pad", 10 * 1024 * 1024}},
         SignInErrorKind::Failed,
         "Google returned no access token."},
        {{{"status", 200},
          {"body", json{{"access_token", "a"}, {"id_token", without_email}}.dump()}},
         SignInErrorKind::Failed,
         "Google did not return an email address for this account. Try again and approve the "
         "email permission."},
    };
    // Each case scripts the provider again and rewrites the script, whose fetch overwrites
    // final.head and final.body, so page() always reads the current case.
    for (const Case& c : cases) {
        provider_.script({
            {"/o/oauth2/v2/auth", {{"authorize", {{"code", "c"}, {"state", "$state"}}}}},
            {"/token", c.reply},
        });
        install_browser(/*strays=*/false);
        SignInOutcome<SignInResult> result = sign_in("google");
        ASSERT_FALSE(result) << c.message;
        EXPECT_EQ(result.error().kind, c.kind) << c.message;
        EXPECT_EQ(result.error().message, c.message);
        // The browser had already been told that the sign-in went through.
        expect_page(page("final"), "HTTP/1.1 200 OK\r\n", 868, "You\u2019re connected.");
    }
}

// PATH holds only an empty folder, so xdg-open cannot be found. Default options are passed and
// sign_in is not used, so there is no pid file to collect.
TEST_F(BrowserSignInTest, NoBrowserToOpen) {
    path_.emplace("PATH", dir_.make_folder("empty"));
    const platform::Environment env = environment();
    SignInOutcome<SignInResult> result =
        browser_sign_in(*provider_config("microsoft", env), {}, env);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, SignInErrorKind::Failed);
    EXPECT_EQ(result.error().message,
              "Your default browser could not be opened. Sign in again, or use an app password "
              "under Other provider.");
}

// Idle connections send nothing. Passing with both counts shows that open-but-silent local sockets
// neither block the redirect nor use up the listener's connection slots.
TEST_F(BrowserSignInTest, IdleLocalConnectionsDoNotHoldTheRedirect) {
    const json tokens = {{"access_token", "AT"},
                         {"id_token", id_token({{"email", "a@b.c"}, {"sub", "1"}})}};
    // Fewer idle connections than may be open at once, and more: the oldest then make room.
    for (int idle : {6, 40}) {
        provider_.script({
            {"/common/oauth2/v2.0/authorize",
             {{"authorize", {{"code", "code-1"}, {"state", "$state"}}}}},
            {"/common/oauth2/v2.0/token", {{"status", 200}, {"body", tokens.dump()}}},
        });
        install_browser(/*strays=*/false, idle);
        SignInOutcome<SignInResult> result = sign_in("microsoft", std::chrono::seconds(30));
        // The streamed message, and with it error(), is only evaluated when the assertion fails.
        ASSERT_TRUE(result) << idle << ": " << result.error().message;
        EXPECT_EQ(result->email, "a@b.c");
        // Served while the idle connections were open, within the redirect's 4 s.
        expect_page(page("final"), "HTTP/1.1 200 OK\r\n", 868, "You\u2019re connected.");
    }
}

TEST_F(BrowserSignInTest, RedirectOverIpv6IsServed) {
    {
        // Binding ::1 with port 0 only probes for IPv6 loopback. The socket closes at the end of
        // the block, before the sign-in starts.
        platform::Socket probe(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        if (probe.fd() < 0 ||
            ::bind(probe.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            GTEST_SKIP() << "no IPv6 loopback on this machine";
    }
    const json tokens = {{"access_token", "AT"},
                         {"id_token", id_token({{"email", "a@b.c"}, {"sub", "1"}})}};
    // Only the token endpoint is scripted, because this browser skips the provider and sends the
    // code straight to the listener.
    provider_.script({{"/common/oauth2/v2.0/token", {{"status", 200}, {"body", tokens.dump()}}}});
    // The browser comes back to [::1] at the redirect's port, as a browser resolving localhost
    // to ::1 first does.
    const std::string bin = dir_.make_folder("bin");
    // -g turns off curl's URL globbing so the brackets of [::1] are sent as written.
    browser_ = dir_.write(
        "bin/xdg-open",
        "#!/bin/sh\n"
        "out=\"$0.d\"; mkdir -p \"$out\"; echo $$ > \"$out/pid\"\n"
        "port=$(printf '%s' \"$1\" | sed -n 's/.*redirect_uri=[^&]*%3A\\([0-9]*\\)%2F.*/\\1/p')\n"
        "state=$(printf '%s' \"$1\" | sed -n 's/.*[?&]state=\\([^&]*\\).*/\\1/p')\n"
        "curl -sS -g --max-time 10 -D \"$out/final.head\" -o \"$out/final.body\" "
        "\"http://[::1]:$port/?code=code-6&state=$state\"\n");
    ASSERT_EQ(chmod(browser_.c_str(), 0700), 0);
    path_.emplace("PATH", bin + ":/usr/bin:/bin");

    SignInOutcome<SignInResult> result = sign_in("microsoft", std::chrono::seconds(30));
    ASSERT_TRUE(result) << result.error().message;
    expect_page(page("final"), "HTTP/1.1 200 OK\r\n", 868, "You\u2019re connected.");
    const json token = request_to("/token");
    ASSERT_FALSE(token.is_null());
    // The code taken from the IPv6 redirect is the one sent in the token exchange.
    EXPECT_EQ(query_params(token["body"].get<std::string>(), "code"), "code-6");
}

TEST_F(BrowserSignInTest, ALauncherThatFailsEndsTheWaitAtOnce) {
    const std::string bin = dir_.make_folder("bin");
    path_.emplace("PATH", bin + ":/usr/bin:/bin");
    // An exit status other than 0, and death by a signal. The limit is long enough that
    // running it out would give the other message.
    for (const char* end : {"exit 3", "kill -9 $$"}) {
        browser_ =
            dir_.write("bin/xdg-open", "#!/bin/sh\nmkdir -p \"$0.d\"; echo $$ > \"$0.d/pid\"\n" +
                                           std::string(end) + "\n");
        ASSERT_EQ(chmod(browser_.c_str(), 0700), 0);
        SignInOutcome<SignInResult> result = sign_in("microsoft", std::chrono::seconds(20));
        ASSERT_FALSE(result) << end;
        EXPECT_EQ(result.error().kind, SignInErrorKind::Failed) << end;
        EXPECT_EQ(result.error().message,
                  "Your default browser could not be opened. Sign in again, or use an app "
                  "password under Other provider.")
            << end;
    }
    // No request reached the provider in either case, because the address was never opened.
    EXPECT_TRUE(provider_.requests().empty());
}

// The script exits at once without visiting anything, so only the 1 s wait limit ends the sign-in.
TEST_F(BrowserSignInTest, NoRedirectWithinTheLimit) {
    const std::string bin = dir_.make_folder("bin");
    browser_ = dir_.write("bin/xdg-open", "#!/bin/sh\nmkdir -p \"$0.d\"; echo $$ > \"$0.d/pid\"\n");
    ASSERT_EQ(chmod(browser_.c_str(), 0700), 0);
    path_.emplace("PATH", bin + ":/usr/bin:/bin");
    const auto start = std::chrono::steady_clock::now();
    SignInOutcome<SignInResult> result = sign_in("microsoft", std::chrono::seconds(1));
    // The wait must really run to the limit, not end when the launcher exits with status 0.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, SignInErrorKind::Local);
    // The message names 3 minutes whatever limit is passed in.
    EXPECT_EQ(result.error().message,
              "No response from the browser sign-in after 3 minutes. Try again, or use an app "
              "password under Other provider.");
    EXPECT_TRUE(provider_.requests().empty());
}

}  // namespace
}  // namespace tessivo::accounts
