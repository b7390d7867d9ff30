/*
 * Sends real HTTPS requests from https_post to a LoopbackProvider. That local server answers each
 * path as the test's script says and records every request it receives as JSON. TestCertificates
 * supplies the CA file that requests trust. post_to builds a form POST with fixed headers, a user
 * agent, no proxy and that CA file, and each test changes one field of it. The tests pin down what
 * is sent, the certificate check, the https-only rule, the body limit, the redirect rules and
 * their count, the time limit and the use of proxies. proxy_address is checked on its own.
 */
#include "platform/http.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>

#include "../support/fake_environment.hpp"
#include "../support/loopback_provider.hpp"

namespace tessivo::platform {
namespace {

using testing_support::LoopbackProvider;
using testing_support::TempDir;
using testing_support::TestCertificates;

constexpr std::array<std::string_view, 2> kHeaders = {
    "Accept: application/json", "Content-Type: application/x-www-form-urlencoded"};

class HttpsPostTest : public ::testing::Test {
  protected:
    HttpsPost post_to(const std::string& path) {
        url_ = provider_.base() + path;
        return HttpsPost{.url = url_,
                         .body = "a=1&b=2",
                         .headers = kHeaders,
                         .user_agent = "Tessivo/1.1 (+test)",
                         .proxy = std::nullopt,
                         .ca_file = certificates_.ca_file()};
    }

    // Members are built in declaration order, and certificates_ and provider_ take dir_ and
    // certificates_ when they are built, so this order has to stay.
    TempDir dir_;
    TestCertificates certificates_{dir_};
    LoopbackProvider provider_{dir_, certificates_};
    std::string url_;
};

TEST_F(HttpsPostTest, SendsTheFormAndReadsTheReply) {
    // A 400 status still counts as a reply, not an error. The recorded header names are lower
    // case.
    provider_.script({{"/token", {{"status", 400}, {"body", R"({"error":"x"})"}}}});
    Result<HttpsReply> reply = https_post(post_to("/token"));
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(reply->body, R"({"error":"x"})");
    const auto requests = provider_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "POST");
    EXPECT_EQ(requests[0]["body"], "a=1&b=2");
    EXPECT_EQ(requests[0]["headers"]["accept"], "application/json");
    EXPECT_EQ(requests[0]["headers"]["content-type"], "application/x-www-form-urlencoded");
    EXPECT_EQ(requests[0]["headers"]["user-agent"], "Tessivo/1.1 (+test)");
}

TEST_F(HttpsPostTest, RefusesAPeerThatTheTrustedAuthoritiesDidNotCertify) {
    provider_.script({{"/token", {{"body", "{}"}}}});
    HttpsPost request = post_to("/token");
    // No request reaches the provider, so the refusal happens before anything is sent.
    request.ca_file = std::nullopt;  // the system store does not know the test's authority
    EXPECT_FALSE(https_post(request));
    EXPECT_TRUE(provider_.requests().empty());
}

TEST_F(HttpsPostTest, SpeaksHttpsOnly) {
    HttpsPost request = post_to("/token");
    const std::string plain = "http://127.0.0.1:" + std::to_string(provider_.port()) + "/token";
    // The provider is listening, yet a plain http URL is still refused.
    request.url = plain;
    EXPECT_FALSE(https_post(request));
}

TEST_F(HttpsPostTest, KeepsABodyUpToTheLimitAndDropsALargerOne) {
    struct Case {
        int size;
        bool chunked;  // no length announced: the cap strikes while the body is read
        bool kept;
    };
    // At a limit of 1000, a 1000-byte body is kept whole. A 1001-byte body is dropped entirely,
    // not cut, while the reply still succeeds with status 200, whether the length is announced or
    // the body is chunked.
    const Case cases[] = {
        {1000, false, true}, {1001, false, false}, {1000, true, true}, {1001, true, false}};
    for (const Case c : cases) {
        provider_.script(
            {{"/big", {{"status", 200}, {"body", ""}, {"pad", c.size}, {"chunked", c.chunked}}}});
        HttpsPost request = post_to("/big");
        request.body_limit = 1000;
        Result<HttpsReply> reply = https_post(request);
        ASSERT_TRUE(reply) << c.size << ' ' << c.chunked;
        EXPECT_EQ(reply->status, 200) << c.size << ' ' << c.chunked;
        EXPECT_EQ(reply->body.size(), c.kept ? 1000u : 0u) << c.size << ' ' << c.chunked;
    }
}

TEST_F(HttpsPostTest, FollowsRedirectsOnlyToHttpsOnTheSameHost) {
    const std::string port = std::to_string(provider_.port());
    provider_.script({
        {"/token", {{"status", 200}, {"body", "final"}}},
        {"/same-307", {{"status", 307}, {"headers", {{"Location", "/token"}}}}},
        {"/same-303", {{"status", 303}, {"headers", {{"Location", "/token"}}}}},
        {"/other-host",
         {{"status", 307}, {"headers", {{"Location", "https://localhost:" + port + "/token"}}}}},
        {"/plain",
         {{"status", 307}, {"headers", {{"Location", "http://127.0.0.1:" + port + "/token"}}}}},
    });
    struct Case {
        std::string path;
        long status;
        std::string final_method;  // of the last request the server saw
        size_t requests;
    };
    const Case cases[] = {
        {"/same-307", 200, "POST", 2},    // repeated as it was, form included
        {"/same-303", 200, "GET", 2},     // turned into a GET without the form
        {"/other-host", 307, "POST", 1},  // another host name would get the form: not followed
        {"/plain", 307, "POST", 1},       // nor plain http
    };
    for (const Case& c : cases) {
        // Clearing the provider's log makes each case's request count its own.
        provider_.forget_requests();
        Result<HttpsReply> reply = https_post(post_to(c.path));
        ASSERT_TRUE(reply) << c.path;
        EXPECT_EQ(reply->status, c.status) << c.path;
        const auto requests = provider_.requests();
        ASSERT_EQ(requests.size(), c.requests) << c.path;
        EXPECT_EQ(requests.back()["method"], c.final_method) << c.path;
        // A repeated POST carries the form again, while the GET sent after a 303 carries an empty
        // body.
        EXPECT_EQ(requests.back()["body"], c.final_method == "POST" ? "a=1&b=2" : "") << c.path;
    }
}

TEST_F(HttpsPostTest, StopsAfterFiveRedirects) {
    nlohmann::json answers;
    // Builds the chain /r0 to /r1 and so on up to /r6, which answers 200. Starting at /r1 takes
    // five redirects to reach /r6, and starting at /r0 takes six, one more than allowed.
    for (int i = 0; i < 6; ++i) {
        answers["/r" + std::to_string(i)] = {
            {"status", 307}, {"headers", {{"Location", "/r" + std::to_string(i + 1)}}}};
    }
    answers["/r6"] = {{"status", 200}, {"body", "end"}};
    provider_.script(answers);
    EXPECT_TRUE(https_post(post_to("/r1")));   // five redirects
    EXPECT_FALSE(https_post(post_to("/r0")));  // six
}

TEST_F(HttpsPostTest, EndsAtTheTimeLimit) {
    // The provider holds its answer well past the 700 ms limit. The 4-second bound shows the
    // request ends near the limit instead of waiting for the reply.
    provider_.script({{"/slow", {{"delay", 5}, {"body", "late"}}}});
    HttpsPost request = post_to("/slow");
    request.time_limit = std::chrono::milliseconds(700);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(https_post(request));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST_F(HttpsPostTest, UsesTheGivenProxyAndNoneFromTheProcessEnvironment) {
    provider_.script({{"/token", {{"body", "direct"}}}});
    // Nothing listens on port 9 of 127.0.0.1: a request through it fails.
    const std::string dead = "http://127.0.0.1:9";
    // The environment names the dead proxy under all three variables, yet the direct request
    // succeeds, so https_post ignores them.
    testing_support::ScopedProcessVariable all("ALL_PROXY", dead);
    testing_support::ScopedProcessVariable https("HTTPS_PROXY", dead);
    testing_support::ScopedProcessVariable lower("https_proxy", dead);
    Result<HttpsReply> direct = https_post(post_to("/token"));
    ASSERT_TRUE(direct) << direct.error().message;
    EXPECT_EQ(direct->body, "direct");

    HttpsPost proxied = post_to("/token");
    proxied.proxy = dead;
    // A proxy given in the request is used, and through the dead one the request fails.
    EXPECT_FALSE(https_post(proxied));
}

TEST(ProxyAddress, AcceptsProxyUrlsAndHostPorts) {
    struct Case {
        std::string_view value;
        std::optional<std::string> address;
    };
    const Case cases[] = {
        {"http://proxy.example:3128", "http://proxy.example:3128"},
        {"proxy.example:8080", "http://proxy.example:8080"},
        {"socks5h://user:pw@127.0.0.1:1080", "socks5h://user:pw@127.0.0.1:1080"},
        {"HTTPS://proxy.example", "HTTPS://proxy.example"},
        {"", std::nullopt},
        {"ftp://proxy.example", std::nullopt},
        {"http://", std::nullopt},
        {"http://proxy example:80", std::nullopt},
        {"http://proxy.example:99999", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(proxy_address(c.value), c.address) << c.value;
}

}  // namespace
}  // namespace tessivo::platform
