#pragma once
// HTTPS POSTs through libcurl for the sign-in's token requests: https only, the peer's
// certificate checked against the system CA store (or a given bundle), the proxy chosen by the
// caller and nothing taken from curl's own environment handling, time and size bounded, nothing
// printed. Redirects are followed only to https on the same host and port, since the requests
// carry refresh tokens and PKCE verifiers.

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"

namespace tessivo::platform {

struct HttpsPost {
    std::string_view url;
    std::string_view body;
    std::span<const std::string_view> headers;  // "Name: value" lines
    std::string_view user_agent;
    std::optional<std::string> proxy;              // none: a direct connection
    std::optional<std::string> ca_file;            // none: the system CA store
    std::chrono::milliseconds time_limit{30'000};  // connect, send and read, redirects included
    std::size_t body_limit = std::size_t{10} << 20;
    int max_redirects = 5;
};

struct HttpsReply {
    long status = 0;
    // Empty when the body exceeded the limit or could not be read whole.
    std::string body;
};

// The reply once a status line came back; an error (its text only for diagnostics) when none
// did: no connection, a refused certificate, a time-out, too many redirects.
Result<HttpsReply> https_post(const HttpsPost& request);

// `address` as the client is to use it ("host:port" gets the http scheme), or none when it is
// no proxy address the client accepts (schemes http, https, socks4, socks4a, socks5, socks5h).
std::optional<std::string> proxy_address(std::string_view address);

}  // namespace tessivo::platform
