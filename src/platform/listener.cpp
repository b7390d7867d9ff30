#include "platform/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace tessivo::platform {
namespace {

struct AddressListDeleter {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Socket::~Socket() {
    if (fd_ >= 0) ::close(fd_);
}

bool is_loopback_address(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        in_addr ip{};
        std::memcpy(&ip, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, sizeof ip);
        return (ntohl(ip.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6) {
        in6_addr ip{};
        std::memcpy(&ip, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, sizeof ip);
        return IN6_IS_ADDR_LOOPBACK(&ip);
    }
    return false;
}

bool Connection::peer_is_loopback() const {
    return is_loopback_address(reinterpret_cast<const sockaddr*>(&peer_));
}

void Connection::set_receive_timeout(std::chrono::milliseconds limit) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    (void)setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

std::string Connection::receive_once(std::size_t limit) {
    std::string bytes(limit, '\0');
    ssize_t got = ::recv(socket_.fd(), bytes.data(), limit, 0);
    while (got < 0 && errno == EINTR) got = ::recv(socket_.fd(), bytes.data(), limit, 0);
    bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return bytes;
}

bool Connection::send_all(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(socket_.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

Result<Listener> Listener::open_loopback(std::string_view host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string name(host);
    if (int rc = getaddrinfo(name.c_str(), "0", &hints, &found); rc != 0) {
        return std::unexpected(Error{gai_strerror(rc)});
    }
    std::unique_ptr<addrinfo, AddressListDeleter> list(found);
    int last_error = EADDRNOTAVAIL;
    for (const addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
        // The redirect carries the authorization code: never listen beyond this machine.
        if (!is_loopback_address(a->ai_addr)) continue;
        Socket socket(::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (socket.fd() < 0 || ::bind(socket.fd(), a->ai_addr, a->ai_addrlen) != 0 ||
            ::listen(socket.fd(), 128) != 0) {
            last_error = errno;
            continue;
        }
        const int flags = ::fcntl(socket.fd(), F_GETFL);
        if (flags >= 0) (void)::fcntl(socket.fd(), F_SETFL, flags | O_NONBLOCK);
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        uint16_t port = 0;
        if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
            if (bound.ss_family == AF_INET) {
                port = ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
            } else if (bound.ss_family == AF_INET6) {
                port = ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port);
            }
        }
        return Listener(std::move(socket), port);
    }
    return std::unexpected(os_error(last_error));
}

std::optional<Connection> Listener::accept() {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    // Without SOCK_NONBLOCK the accepted socket is blocking whatever the listener is.
    Socket socket(
        ::accept4(socket_.fd(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
    if (socket.fd() < 0) return std::nullopt;
    return Connection(std::move(socket), peer);
}

}  // namespace tessivo::platform
