#include "platform/listener.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace tessivo::platform {
namespace {

// A client socket connected to 127.0.0.1:port.
Socket connect_to(uint16_t port) {
    Socket client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(client.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ADD_FAILURE() << "connect failed";
    }
    return client;
}

std::optional<Connection> accept_within(Listener& listener, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (std::optional<Connection> connection = listener.accept()) return connection;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

TEST(Listener, BindsLoopbackAddressesOnly) {
    Result<Listener> listener = Listener::open_loopback("127.0.0.1");
    ASSERT_TRUE(listener) << listener.error().message;
    EXPECT_GT(listener->port(), 0);
    for (const char* host : {"0.0.0.0", "192.0.2.1", "::"}) {  // numeric: no name lookup
        EXPECT_FALSE(Listener::open_loopback(host)) << host;
    }
}

TEST(Listener, AcceptsWithoutBlockingAndTalksToTheClient) {
    Result<Listener> listener = Listener::open_loopback("127.0.0.1");
    ASSERT_TRUE(listener);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(listener->accept());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));

    Socket client = connect_to(listener->port());
    std::optional<Connection> connection = accept_within(*listener, std::chrono::seconds(2));
    ASSERT_TRUE(connection);
    EXPECT_TRUE(connection->peer_is_loopback());
    ASSERT_EQ(::send(client.fd(), "GET / HTTP/1.1\r\n", 16, 0), 16);
    connection->set_receive_timeout(std::chrono::seconds(2));
    EXPECT_EQ(connection->receive_once(8192), "GET / HTTP/1.1\r\n");
    EXPECT_TRUE(connection->send_all("answer"));
    char buffer[16];
    EXPECT_EQ(::recv(client.fd(), buffer, sizeof buffer, 0), 6);
}

TEST(Listener, AReceiveReadsOnceUpToItsLimitAndTimesOut) {
    Result<Listener> listener = Listener::open_loopback("127.0.0.1");
    ASSERT_TRUE(listener);
    Socket silent = connect_to(listener->port());
    std::optional<Connection> connection = accept_within(*listener, std::chrono::seconds(2));
    ASSERT_TRUE(connection);
    connection->set_receive_timeout(std::chrono::milliseconds(300));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(connection->receive_once(8192), "");
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    EXPECT_LT(waited, std::chrono::seconds(3));

    ASSERT_EQ(::send(silent.fd(), "abcdef", 6, 0), 6);
    EXPECT_EQ(connection->receive_once(4), "abcd");
}

TEST(Listener, SendingToAClosedPeerFailsWithoutASignal) {
    Result<Listener> listener = Listener::open_loopback("127.0.0.1");
    ASSERT_TRUE(listener);
    std::optional<Connection> connection;
    {
        Socket client = connect_to(listener->port());
        connection = accept_within(*listener, std::chrono::seconds(2));
        ASSERT_TRUE(connection);
    }
    const std::string large(1 << 20, 'x');
    bool sent = true;
    for (int i = 0; i < 8 && sent; ++i) sent = connection->send_all(large);
    EXPECT_FALSE(sent);  // and the process is still here: no SIGPIPE
}

TEST(LoopbackAddress, Ipv4EightAndIpv6One) {
    struct Case {
        const char* text;
        bool loopback;
    };
    const Case cases[] = {
        {"127.0.0.1", true}, {"127.255.0.9", true},       {"128.0.0.1", false},
        {"10.0.0.1", false}, {"0.0.0.0", false},          {"::1", true},
        {"::", false},       {"::ffff:127.0.0.1", false}, {"fe80::1", false},
    };
    for (const Case& c : cases) {
        sockaddr_storage storage{};
        if (std::string_view(c.text).find(':') != std::string_view::npos) {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
            v6->sin6_family = AF_INET6;
            ASSERT_EQ(inet_pton(AF_INET6, c.text, &v6->sin6_addr), 1) << c.text;
        } else {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
            v4->sin_family = AF_INET;
            ASSERT_EQ(inet_pton(AF_INET, c.text, &v4->sin_addr), 1) << c.text;
        }
        EXPECT_EQ(is_loopback_address(reinterpret_cast<const sockaddr*>(&storage)), c.loopback)
            << c.text;
    }
}

}  // namespace
}  // namespace tessivo::platform
