#pragma once
// A TCP listener on the loopback address for the sign-in redirect: non-blocking accept, one
// blocking connection at a time with a receive time-out. It never binds anything but a
// loopback address, and every descriptor is close-on-exec, so no child process inherits it.

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

    // IPv4 127.0.0.0/8 or IPv6 ::1.
    bool peer_is_loopback() const;
    void set_receive_timeout(std::chrono::milliseconds limit);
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

    // The port the system chose; 0 when it cannot be read.
    uint16_t port() const { return port_; }
    // A waiting connection, or none (no connection waiting, or accept failed).
    std::optional<Connection> accept();

  private:
    Listener(Socket socket, uint16_t port) : socket_(std::move(socket)), port_(port) {}
    Socket socket_;
    uint16_t port_ = 0;
};

// Whether a socket address is IPv4 127.0.0.0/8 or IPv6 ::1.
bool is_loopback_address(const sockaddr* address);

}  // namespace tessivo::platform
