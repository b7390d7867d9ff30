/*
 * Runs Listener, Connection and RequestReader over real loopback TCP sockets, checking that they
 * bind only to loopback hosts, accept without blocking, receive once with a byte limit and a
 * timeout, send to a vanished peer, and treat idle, silent and over-cap connections in the reader;
 * a table then checks is_loopback_address. The helpers make client sockets whose receives time
 * out, so a missing answer fails a test instead of hanging it. accept_within polls accept, because
 * accept returns at once when no client waits.
 */
#include "platform/listener.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "../support/bounded_wait.hpp"

namespace tessivo::platform {
namespace {

// A client socket connected to 127.0.0.1:port.
Socket connect_to(uint16_t port) {
    // If socket fails, the connect below fails too and reports it, so the test goes on and fails
    // rather than stopping here.
    Socket client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Nothing has to accept first: the connection waits in the listener's queue until
    // accept_within or the reader takes it, as every test here does after connecting.
    if (::connect(client.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ADD_FAILURE() << "connect failed";
    }
    // An answer or a close the test waits for that never comes fails the receive.
    const timeval limit{.tv_sec = testing_support::whole_seconds(testing_support::kWaitLimit),
                        .tv_usec = 0};
    ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // After kWaitLimit a recv on this socket returns -1, which is what the "-1: ..." messages on
    // the receive checks mean.
    return client;
}

// The port goes in network byte order; port 0 lets the system choose a free one, as the probe
// below uses.
sockaddr_in6 ipv6_loopback(uint16_t port) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    return address;
}

// Whether this machine has an IPv6 loopback to bind.
bool have_ipv6_loopback() {
    // Binding ::1 at port 0 fails where IPv6 or its loopback is turned off, and the tests that
    // need both families are then skipped.
    Socket probe(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in6 address = ipv6_loopback(0);
    return probe.fd() >= 0 &&
           ::bind(probe.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// accept gives an empty optional at once when nobody waits, so this retries every 10 ms until the
// limit; 2 s means about 200 tries, then nullopt.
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
    // Wildcard IPv4, an ordinary unicast address and the IPv6 wildcard must all be refused;
    // numeric hosts keep the result free of name resolution.
    for (const char* host : {"0.0.0.0", "192.0.2.1", "::"}) {  // numeric: no name lookup
        EXPECT_FALSE(Listener::open_loopback(host)) << host;
    }
}

TEST(Listener, AcceptsWithoutBlockingAndTalksToTheClient) {
    Result<Listener> listener = Listener::open_loopback("127.0.0.1");
    ASSERT_TRUE(listener);
    const auto start = std::chrono::steady_clock::now();
    // With no client waiting, accept must return empty within 100 ms, which shows the listening
    // socket does not block.
    EXPECT_FALSE(listener->accept());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));

    Socket client = connect_to(listener->port());
    std::optional<Connection> connection = accept_within(*listener, std::chrono::seconds(2));
    ASSERT_TRUE(connection);
    EXPECT_TRUE(connection->peer_is_loopback());
    // 16 bytes is the request line with its CR LF; the send must go through whole.
    ASSERT_EQ(::send(client.fd(), "GET / HTTP/1.1\r\n", 16, 0), 16);
    connection->set_receive_timeout(std::chrono::seconds(2));
    // A single receive_once with room for 8192 bytes returns just the 16 bytes that were sent.
    EXPECT_EQ(connection->receive_once(8192), "GET / HTTP/1.1\r\n");
    EXPECT_TRUE(connection->send_all("answer"));
    char buffer[16];
    EXPECT_EQ(::recv(client.fd(), buffer, sizeof buffer, 0), 6)
        << "-1: no answer within the receive limit";
}

TEST(Listener, AReceiveReadsOnceUpToItsLimitAndTimesOut) {
    Result<Listener> listener = Listener::open_loopback("127.0.0.1");
    ASSERT_TRUE(listener);
    Socket silent = connect_to(listener->port());
    std::optional<Connection> connection = accept_within(*listener, std::chrono::seconds(2));
    ASSERT_TRUE(connection);
    // No data ever arrives, so receive_once returns empty once the 300 ms timeout passes; 250 ms
    // allows for clock slack and 3 s is the upper bound.
    connection->set_receive_timeout(std::chrono::milliseconds(300));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(connection->receive_once(8192), "");
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    EXPECT_LT(waited, std::chrono::seconds(3));

    ASSERT_EQ(::send(silent.fd(), "abcdef", 6, 0), 6);
    // Of the 6 bytes waiting, a limit of 4 returns only the first 4 in one call.
    EXPECT_EQ(connection->receive_once(4), "abcd");
}

TEST(Listener, SendingToAClosedPeerFailsWithoutASignal) {
    Result<Listener> listener = Listener::open_loopback("127.0.0.1");
    ASSERT_TRUE(listener);
    std::optional<Connection> connection;
    {
        // The client socket closes at the end of this block, so the connection's peer is gone
        // before anything is sent.
        Socket client = connect_to(listener->port());
        connection = accept_within(*listener, std::chrono::seconds(2));
        ASSERT_TRUE(connection);
    }
    const std::string large(1 << 20, 'x');
    bool sent = true;
    // The first sends of 1 MiB may still fit the socket buffers before the reset arrives, so up to
    // 8 are tried, 8 MiB in all, stopping at the first failure.
    for (int i = 0; i < 8 && sent; ++i) sent = connection->send_all(large);
    EXPECT_FALSE(sent);  // and the process is still here: no SIGPIPE
}

TEST(Listener, BothLoopbacksAtOnePortAreOurs) {
    if (!have_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
    Result<Listener> listener = Listener::open_both_loopbacks();
    ASSERT_TRUE(listener) << listener.error().message;
    ASSERT_GT(listener->port(), 0);
    // One descriptor per address family: IPv4 and IPv6 loopback.
    EXPECT_EQ(listener->descriptors().size(), 2u);

    // Nobody else can take ::1 at the port.
    Socket other(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in6 address = ipv6_loopback(listener->port());
    // EADDRINUSE shows the listener itself holds ::1 at this port, not only 127.0.0.1.
    EXPECT_NE(::bind(other.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(errno, EADDRINUSE);

    // A client over ::1 and one over 127.0.0.1 are both accepted.
    Socket v6(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(v6.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    Socket v4 = connect_to(listener->port());
    // Two clients, one per family, both waiting; the order they come out of accept is not fixed,
    // so each is only checked to be from loopback.
    for (int i = 0; i < 2; ++i) {
        std::optional<Connection> connection = accept_within(*listener, std::chrono::seconds(2));
        ASSERT_TRUE(connection) << i;
        EXPECT_TRUE(connection->peer_is_loopback());
    }
}

// Serves until a request with bytes comes, at most `passes` passes of 50 ms.
std::optional<Request> first_request(RequestReader& reader, Listener& listener, int passes) {
    // Each pass waits up to 50 ms in next, which returns whatever connections it finished during
    // that pass; a request with no bytes means a connection was handed back without data, which is
    // wrong here.
    for (int i = 0; i < passes; ++i) {
        for (Request& request : reader.next(listener, std::chrono::milliseconds(50))) {
            if (!request.bytes.empty()) return std::move(request);
            ADD_FAILURE() << "an idle connection came back";
        }
    }
    return std::nullopt;
}

TEST(RequestReader, IdleConnectionsHoldUpNoOther) {
    Result<Listener> listener = Listener::open_both_loopbacks();
    ASSERT_TRUE(listener);
    // A cap of 32 and a 30 s limit, so the idle connections below are neither dropped nor timed
    // out during the test.
    RequestReader reader(32, std::chrono::seconds(30), 8192);
    std::vector<Socket> idle;
    idle.reserve(6);
    // Six clients that connect and never send; they are opened before the client that does send.
    for (int i = 0; i < 6; ++i) idle.push_back(connect_to(listener->port()));
    Socket client = connect_to(listener->port());
    ASSERT_EQ(::send(client.fd(), "GET /?a HTTP/1.1\r\n", 18, 0), 18);

    // 40 passes are 2 s at most, far below the idle connections' 30 s.
    std::optional<Request> request = first_request(reader, *listener, 40);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->bytes, "GET /?a HTTP/1.1\r\n");
    // After the request is handed out, only the six idle connections are still counted as open.
    EXPECT_EQ(reader.open_count(), 6u);  // served while the idle ones are open
    EXPECT_TRUE(request->connection.send_all("answer"));
    char buffer[16];
    EXPECT_EQ(::recv(client.fd(), buffer, sizeof buffer, 0), 6)
        << "-1: no answer within the receive limit";
}

TEST(RequestReader, ASilentConnectionComesBackEmptyAfterItsLimit) {
    Result<Listener> listener = Listener::open_both_loopbacks();
    ASSERT_TRUE(listener);
    // A 200 ms limit; the loop allows up to 100 passes of 50 ms, 5 s, for the silent connection to
    // come back.
    RequestReader reader(32, std::chrono::milliseconds(200), 8192);
    Socket silent = connect_to(listener->port());
    std::vector<Request> done;
    for (int i = 0; i < 100 && done.empty(); ++i) {
        done = reader.next(*listener, std::chrono::milliseconds(50));
    }
    // It comes back exactly once, with no bytes, and is no longer counted as open.
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].bytes, "");
    EXPECT_EQ(reader.open_count(), 0u);
}

TEST(RequestReader, BeyondTheCapTheOldestIsClosedUnanswered) {
    Result<Listener> listener = Listener::open_both_loopbacks();
    ASSERT_TRUE(listener);
    // A cap of 2: the third open connection pushes the oldest out.
    RequestReader reader(2, std::chrono::seconds(30), 8192);
    Socket oldest = connect_to(listener->port());
    // This pass takes in the oldest connection; it has sent nothing, so there is nothing to
    // return.
    EXPECT_TRUE(reader.next(*listener, std::chrono::milliseconds(50)).empty());
    std::vector<Socket> newer;
    newer.reserve(2);
    for (int i = 0; i < 2; ++i) newer.push_back(connect_to(listener->port()));
    ASSERT_EQ(::send(newer.back().fd(), "GET / HTTP/1.1\r\n", 16, 0), 16);

    std::optional<Request> request = first_request(reader, *listener, 40);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->bytes, "GET / HTTP/1.1\r\n");
    char byte;
    // recv returning 0 is an orderly close with no bytes, that is, the oldest was dropped without
    // an answer.
    EXPECT_EQ(::recv(oldest.fd(), &byte, 1, 0), 0)
        << "-1: not closed within the receive limit";  // without a byte
    // One newer connection stays open; the one that sent was handed out with its request.
    EXPECT_EQ(reader.open_count(), 1u);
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
        // The storage is zeroed, so the port and every other field left unset are zero.
        sockaddr_storage storage{};
        // A colon in the text marks an IPv6 address; anything else is parsed as IPv4.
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
