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
#endif

}  // namespace

accounts::ImapLink imap_link() {
    accounts::ImapLink link;
#if defined(TESSIVO_TEST_ENDPOINTS)
    std::optional<std::string> endpoint = link.env.variable("TESSIVO_TEST_IMAP_ENDPOINT");
    if (std::optional<uint16_t> port = endpoint ? loopback_port(*endpoint) : std::nullopt) {
        link.connect = [port = *port](std::string_view, uint16_t,
                                      const platform::StreamSettings& settings) {
            return platform::connect_stream("127.0.0.1", port, settings);
        };
    }
#endif
    return link;
}

}  // namespace tessivo::cli
