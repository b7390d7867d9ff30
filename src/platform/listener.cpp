/*
 * Socket owns one descriptor, and listen_at makes each listening socket; the two Listener
 * factories choose loopback addresses and keep the resulting sockets. Listener::accept asks its
 * sockets in turn, and each accepted Connection is blocking and remembers its peer. RequestReader
 * keeps a deque of open connections, each with a deadline. Every call to next first accepts what
 * waits, then polls the listening descriptors and the open connections together with one wait. It
 * then gives back the connections that became readable or timed out, in the order they were
 * opened, and leaves the rest for the next call.
 */
#include "platform/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <expected>
#include <memory>

namespace tessivo::platform {
namespace {

// Lets a unique_ptr free a getaddrinfo result on every return path.
struct AddressListDeleter {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

// A non-blocking socket listening (backlog 128) at the address, or the errno that stopped it.
std::expected<Socket, int> listen_at(const sockaddr* address, socklen_t length) {
    // The family comes from the address itself, so one helper serves both IPv4 and IPv6.
    Socket socket(::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.fd() < 0) return std::unexpected(errno);
    if (address->sa_family == AF_INET6) {
        // ::1 only, never the IPv4 side of a dual-stack socket.
        const int on = 1;
        if (::setsockopt(socket.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
            return std::unexpected(errno);
        }
    }
    if (::bind(socket.fd(), address, length) != 0 || ::listen(socket.fd(), 128) != 0) {
        return std::unexpected(errno);
    }
    // O_NONBLOCK is set only after listen; a failure to read or set the flags is not reported.
    const int flags = ::fcntl(socket.fd(), F_GETFL);
    if (flags >= 0) (void)::fcntl(socket.fd(), F_SETFL, flags | O_NONBLOCK);
    return socket;
}

// The local port of a bound socket; 0 when it cannot be read.
uint16_t local_port(const Socket& socket) {
    // sockaddr_storage is large enough for either family, so one buffer serves getsockname for
    // both.
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) return 0;
    if (bound.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
    }
    if (bound.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port);
    }
    return 0;
}

}  // namespace

// The guard against self-move keeps the descriptor from being closed and then taken over as -1.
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

namespace {
void set_timeout(int fd, int option, std::chrono::milliseconds limit) {
    timeval tv{};
    // 1500 ms gives tv_sec 1 and tv_usec 500000; a failing setsockopt leaves the socket without
    // that limit.
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    (void)setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}
}  // namespace

void Connection::set_receive_timeout(std::chrono::milliseconds limit) {
    set_timeout(socket_.fd(), SO_RCVTIMEO, limit);
}

void Connection::set_send_timeout(std::chrono::milliseconds limit) {
    set_timeout(socket_.fd(), SO_SNDTIMEO, limit);
}

std::string Connection::receive_once(std::size_t limit) {
    std::string bytes(limit, '\0');
    ssize_t got = ::recv(socket_.fd(), bytes.data(), limit, 0);
    while (got < 0 && errno == EINTR) got = ::recv(socket_.fd(), bytes.data(), limit, 0);
    // A time-out, an error or an orderly close all come out as an empty string, trimmed from the
    // buffer of `limit` bytes.
    bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return bytes;
}

bool Connection::send_all(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(socket_.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        // A return of 0 or an error other than EINTR, such as a send time-out, counts as the peer
        // being gone.
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

Result<Listener> Listener::open_loopback(std::string_view host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // With service "0" and AI_NUMERICSERV, no service lookup happens and bind lets the system pick
    // the port.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string name(host);
    if (int rc = getaddrinfo(name.c_str(), "0", &hints, &found); rc != 0) {
        return std::unexpected(Error{gai_strerror(rc)});
    }
    std::unique_ptr<addrinfo, AddressListDeleter> list(found);
    // This is reported when the host resolves but none of its addresses is a loopback.
    int last_error = EADDRNOTAVAIL;
    for (const addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
        // The redirect carries the authorization code: never listen beyond this machine.
        if (!is_loopback_address(a->ai_addr)) continue;
        std::expected<Socket, int> socket = listen_at(a->ai_addr, a->ai_addrlen);
        if (!socket) {
            last_error = socket.error();
            continue;
        }
        // The first loopback address that binds wins; later addresses of the host are never tried.
        const uint16_t port = local_port(*socket);
        std::vector<Socket> sockets;
        sockets.push_back(std::move(*socket));
        return Listener(std::move(sockets), port);
    }
    return std::unexpected(os_error(last_error));
}

Result<Listener> Listener::open_both_loopbacks() {
    int last_error = EADDRINUSE;
    for (int attempt = 0; attempt < kBindAttempts; ++attempt) {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::expected<Socket, int> first =
            listen_at(reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
        // An IPv4 failure ends at once: only a taken ::1 port is worth another attempt.
        if (!first) return std::unexpected(os_error(first.error()));
        const uint16_t port = local_port(*first);
        // Without a readable port, ::1 could not be bound at the same port.
        if (port == 0) return std::unexpected(os_error(EADDRNOTAVAIL));
        std::vector<Socket> sockets;
        sockets.push_back(std::move(*first));

        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_addr = in6addr_loopback;
        // The v4 socket stays in `sockets` while this binds; if the attempt is abandoned, it is
        // closed when `sockets` goes out of scope, and the next attempt gets a new port.
        v6.sin6_port = htons(port);
        std::expected<Socket, int> second =
            listen_at(reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
        if (second) {
            sockets.push_back(std::move(*second));
            return Listener(std::move(sockets), port);
        }
        last_error = second.error();
        if (last_error == EAFNOSUPPORT || last_error == EADDRNOTAVAIL) {
            return Listener(std::move(sockets), port);  // no IPv6 loopback on this machine
        }
        // Only EADDRINUSE leads to another attempt; any other error ends the loop and is returned.
        if (last_error != EADDRINUSE) break;
    }
    return std::unexpected(os_error(last_error));
}

std::vector<int> Listener::descriptors() const {
    std::vector<int> fds;
    fds.reserve(sockets_.size());
    for (const Socket& socket : sockets_) fds.push_back(socket.fd());
    return fds;
}

// With two sockets and next_ at 0, socket 0 is tried and next_ becomes 1; if nothing waits there,
// socket 1 is tried and next_ returns to 0, so each socket is asked at most once per call.
std::optional<Connection> Listener::accept() {
    for (std::size_t tried = 0; tried < sockets_.size(); ++tried) {
        const Socket& listening = sockets_[next_];
        next_ = (next_ + 1) % sockets_.size();
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        // Without SOCK_NONBLOCK the accepted socket is blocking whatever the listener is.
        Socket socket(
            ::accept4(listening.fd(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
        // On a listener with nothing waiting, accept4 gives -1, and the empty Socket is dropped
        // without a close.
        if (socket.fd() >= 0) return Connection(std::move(socket), peer);
    }
    return std::nullopt;
}

void RequestReader::accept_waiting(Listener& listener) {
    // At most one round of the cap per call, so that a flood of connections cannot keep the
    // open ones from being read.
    for (std::size_t accepted = 0; accepted < max_open_; ++accepted) {
        std::optional<Connection> connection = listener.accept();
        if (!connection) return;
        // Dropping the connection here closes it, yet it still counts toward this call's cap.
        if (!connection->peer_is_loopback()) continue;  // closed without a byte sent
        // With max_open 4 and four already open, a fifth accepted connection closes the oldest;
        // the pop_front drops it unanswered.
        if (open_.size() >= max_open_) open_.pop_front();
        // poll() tells when a receive will not wait, and a reply page fits in the send
        // buffer; the limits only bound a peer that misbehaves in between.
        connection->set_receive_timeout(receive_limit_);
        connection->set_send_timeout(receive_limit_);
        open_.push_back(
            Open{std::move(*connection), std::chrono::steady_clock::now() + receive_limit_});
    }
}

std::vector<Request> RequestReader::next(Listener& listener, std::chrono::milliseconds pause) {
    accept_waiting(listener);
    const std::vector<int> listening = listener.descriptors();
    std::vector<pollfd> watched;
    watched.reserve(listening.size() + open_.size());
    // The listening sockets are watched too, so a new connection ends the wait early; it is
    // accepted on the next call.
    for (int fd : listening) watched.push_back(pollfd{fd, POLLIN, 0});
    auto now = std::chrono::steady_clock::now();
    std::chrono::milliseconds wait = pause;
    for (const Open& open : open_) {
        watched.push_back(pollfd{open.connection.fd(), POLLIN, 0});
        // Rounding up keeps poll from waking a fraction early and looping: a deadline 2.3 ms away
        // becomes a 3 ms wait, and one already passed becomes 0.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(std::max<std::chrono::nanoseconds>(
                open.deadline - now, std::chrono::nanoseconds::zero()));
        wait = std::min(wait, left);
    }
    // The poll entries keep their order: listening descriptors first, then the open connections in
    // deque order.
    int ready = ::poll(watched.data(), watched.size(), static_cast<int>(wait.count()));
    if (ready < 0) ready = 0;  // an interrupted wait is a short one

    std::vector<Request> done;
    now = std::chrono::steady_clock::now();
    std::deque<Open> still_open;
    for (std::size_t i = 0; i < open_.size(); ++i) {
        // Any event counts, POLLHUP and POLLERR included; the single receive then gives whatever
        // bytes there are, or none.
        const short events = watched[listening.size() + i].revents;
        if (events != 0) {
            std::string bytes = open_[i].connection.receive_once(request_limit_);
            done.push_back(Request{std::move(open_[i].connection), std::move(bytes)});
        } else if (now >= open_[i].deadline) {
            done.push_back(Request{std::move(open_[i].connection), std::string()});
        } else {
            still_open.push_back(std::move(open_[i]));
        }
    }
    // Connections are either handed out or carried over in their original order, so the oldest
    // stays first.
    open_ = std::move(still_open);
    return done;
}

}  // namespace tessivo::platform
