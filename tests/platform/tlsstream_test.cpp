// The stream layer on real loopback sockets: a peer that never answers is given up after the
// time limit, in plain text and during the TLS handshake, and a peer that went away gives a
// failed write, never SIGPIPE.

#include "platform/tlsstream.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/listener.hpp"

namespace tessivo::platform {
namespace {

using namespace std::chrono_literals;

TEST(ByteStream, SilentPeerTimesOut) {
    auto listener = Listener::open_loopback("127.0.0.1");
    ASSERT_TRUE(listener);
    for (bool tls : {false, true}) {
        StreamSettings settings;
        settings.use_tls = tls;
        settings.io_limit = 200ms;
        const auto start = std::chrono::steady_clock::now();
        // The connection waits in the listener's backlog; nothing is ever sent on it.
        auto stream = connect_stream("127.0.0.1", listener->port(), settings);
        if (stream) {
            char byte = 0;
            EXPECT_FALSE((*stream)->read_some(std::span<char>(&byte, 1))) << tls;
        }
        EXPECT_EQ(stream.has_value(), !tls);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << tls;
    }
}

TEST(ByteStream, ClosedPeerFailsWritesWithoutSignal) {
    auto listener = Listener::open_loopback("127.0.0.1");
    ASSERT_TRUE(listener);
    StreamSettings settings;
    settings.use_tls = false;
    auto stream = connect_stream("127.0.0.1", listener->port(), settings);
    ASSERT_TRUE(stream);
    std::optional<Connection> peer;
    for (int i = 0; i < 100 && !peer; ++i) {
        peer = listener->accept();
        if (!peer) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(peer);
    peer.reset();  // the server goes away
    const std::string block(65536, 'x');
    bool failed = false;
    for (int i = 0; i < 200 && !failed; ++i) {
        failed = !(*stream)->write_all(block);
        if (!failed) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(failed);
}

TEST(ByteStream, NothingListening) {
    uint16_t port = 0;
    {
        auto listener = Listener::open_loopback("127.0.0.1");
        ASSERT_TRUE(listener);
        port = listener->port();
    }
    for (bool tls : {false, true}) {
        StreamSettings settings;
        settings.use_tls = tls;
        EXPECT_FALSE(connect_stream("127.0.0.1", port, settings)) << tls;
    }
}

}  // namespace
}  // namespace tessivo::platform
