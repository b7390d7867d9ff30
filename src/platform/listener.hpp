#pragma once
// A TCP listener on the loopback address for the sign-in redirect: non-blocking accept, and
// connections served one at a time (blocking, with a receive time-out) or together
// (`RequestReader`). It never binds anything but a loopback address, and every descriptor is
// close-on-exec, so no child process inherits it.

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"

namespace tessivo::platform {

// An owned socket descriptor, closed when dropped.
class Socket {
  public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket();

    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

// An accepted connection, in blocking mode.
class Connection {
  public:
    Connection(Socket socket, const sockaddr_storage& peer)
        : socket_(std::move(socket)), peer_(peer) {}

    int fd() const { return socket_.fd(); }
    // IPv4 127.0.0.0/8 or IPv6 ::1.
    bool peer_is_loopback() const;
    void set_receive_timeout(std::chrono::milliseconds limit);
    void set_send_timeout(std::chrono::milliseconds limit);
    // One receive of at most `limit` bytes; a failure or a time-out gives no bytes.
    std::string receive_once(std::size_t limit);
    // Sends every byte (never raising SIGPIPE); false when the peer is gone.
    bool send_all(std::string_view bytes);

  private:
    Socket socket_;
    sockaddr_storage peer_;
};

class Listener {
  public:
    // Listens (backlog 128) on the first address of `host` with port 0 that is a loopback
    // address and can be bound; an error when there is none.
    static Result<Listener> open_loopback(std::string_view host);
    // Listens on 127.0.0.1 and on ::1 at the same port, chosen by the system, so that no other
    // program of this machine can take the other address of "localhost" at that port and
    // receive what was meant for us. When ::1 is taken at the chosen port, another port is
    // tried, kBindAttempts times in all. A machine without an IPv6 loopback (no IPv6, or no
    // ::1) listens on 127.0.0.1 alone: no program there can bind ::1 either.
    static Result<Listener> open_both_loopbacks();
    static constexpr int kBindAttempts = 16;

    // The port the system chose; 0 when it cannot be read.
    uint16_t port() const { return port_; }
    // A waiting connection on any of the addresses, or none (none waiting, or accept failed).
    std::optional<Connection> accept();
    // The listening descriptors, one per address, for poll().
    std::vector<int> descriptors() const;

  private:
    Listener(std::vector<Socket> sockets, uint16_t port)
        : sockets_(std::move(sockets)), port_(port) {}
    std::vector<Socket> sockets_;
    uint16_t port_ = 0;
    std::size_t next_ = 0;  // the address asked first, in turn, so that none starves the other
};

// A request as one receive got it: the bytes, empty when the receive failed, the peer closed
// without sending, or its time limit passed first.
struct Request {
    Connection connection;
    std::string bytes;
};

// Connections of a listener served together, so that a peer that connects and sends nothing
// holds up no other: each has its own receive limit, counted from its accept, and a single
// receive. At most `max_open` are open at once; a connection that comes beyond that closes the
// oldest open one unanswered, since a live request is sent as soon as its connection is made
// and a browser's idle spare connections are the older ones. Connections from a peer that is
// not a loopback address are closed at once without a byte sent.
class RequestReader {
  public:
    RequestReader(std::size_t max_open, std::chrono::milliseconds receive_limit,
                  std::size_t request_limit)
        : max_open_(max_open), receive_limit_(receive_limit), request_limit_(request_limit) {}

    // Accepts the connections that wait, then waits at most `pause` for any open one to send;
    // returns those that received or whose limit passed, oldest first.
    std::vector<Request> next(Listener& listener, std::chrono::milliseconds pause);
    std::size_t open_count() const { return open_.size(); }

  private:
    struct Open {
        Connection connection;
        std::chrono::steady_clock::time_point deadline;
    };
    void accept_waiting(Listener& listener);

    std::size_t max_open_;
    std::chrono::milliseconds receive_limit_;
    std::size_t request_limit_;
    std::deque<Open> open_;
};

// Whether a socket address is IPv4 127.0.0.0/8 or IPv6 ::1.
bool is_loopback_address(const sockaddr* address);

}  // namespace tessivo::platform
