/*
 * Builds the ImapLink the commands use. A normal build returns it default-constructed. A test
 * build may redirect connections and shrink the reply limits from environment variables, ignoring
 * any value that does not parse.
 */
#include "cli/imap_link.hpp"

#include <charconv>

namespace tessivo::cli {
namespace {

#if defined(TESSIVO_TEST_ENDPOINTS)
// The port of "127.0.0.1:PORT"; none for anything else.
std::optional<uint16_t> loopback_port(std::string_view endpoint) {
    constexpr std::string_view kPrefix = "127.0.0.1:";
    if (!endpoint.starts_with(kPrefix)) return std::nullopt;
    const std::string_view digits = endpoint.substr(kPrefix.size());
    uint16_t port = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (error != std::errc() || end != digits.data() + digits.size() || port == 0) {
        return std::nullopt;
    }
    return port;
}

// A positive number from the environment variable `name`.
std::optional<uint64_t> test_number(const platform::Environment& env, const char* name) {
    const std::optional<std::string> given = env.variable(name);
    if (!given) return std::nullopt;
    uint64_t n = 0;
    const char* end = given->data() + given->size();
    const auto [past, error] = std::from_chars(given->data(), end, n);
    // Zero, a sign or trailing text makes the variable count as unset.
    if (error != std::errc() || past != end || n == 0) return std::nullopt;
    return n;
}
#endif

}  // namespace

accounts::ImapLink imap_link() {
    accounts::ImapLink link;
#if defined(TESSIVO_TEST_ENDPOINTS)
    std::optional<std::string> endpoint = link.env.variable("TESSIVO_TEST_IMAP_ENDPOINT");
    if (std::optional<uint16_t> port = endpoint ? loopback_port(*endpoint) : std::nullopt) {
        // The host and port the account names are ignored; only the stream settings pass through.
        link.connect = [port = *port](std::string_view, uint16_t,
                                      const platform::StreamSettings& settings) {
            return platform::connect_stream("127.0.0.1", port, settings);
        };
    }
    // The reply limits, small enough for a test to reach them in seconds.
    if (auto ms = test_number(link.env, "TESSIVO_TEST_IMAP_REPLY_WAIT_MS")) {
        link.limits.wait = std::chrono::milliseconds(*ms);
    }
    if (auto rate = test_number(link.env, "TESSIVO_TEST_IMAP_FLOOR_RATE")) {
        link.limits.floor_rate = *rate;
    }
    if (auto count = test_number(link.env, "TESSIVO_TEST_IMAP_UNTAGGED")) {
        link.limits.untagged = static_cast<std::size_t>(*count);
    }
#endif
    return link;
}

}  // namespace tessivo::cli
