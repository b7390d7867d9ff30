#include "platform/tlsstream.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "platform/listener.hpp"

namespace tessivo::platform {
namespace {

// What one receive of a TLS stream may take from its socket at once.
constexpr std::size_t kTlsReadBufferBytes = std::size_t{256} << 10;

Error failure(std::string_view what) {
    return Error{std::string(what)};
}

void set_io_limit(int fd, std::chrono::milliseconds limit) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    // Best effort: without them the socket still works, only without a bound on each wait.
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Waits until the socket has something to read, for at most `limit` (the single wait's bound)
// and never past the deadline; false when nothing came in time.
bool ready_before(int fd, std::chrono::milliseconds limit,
                  std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return false;
        // Rounded up, so that a wait that ends finds the deadline passed.
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(left);
        if (limit.count() > 0) ms = std::min(ms, limit);  // zero: no bound of its own
        pollfd wait{fd, POLLIN, 0};
        const int n = ::poll(&wait, 1, static_cast<int>(std::min<int64_t>(ms.count(), INT_MAX)));
        if (n > 0) return true;
        if (n == 0 || errno != EINTR) return false;
    }
}

// One receive, retried when a signal interrupts it; -1 on failure, time-out or a passed
// deadline. What has already arrived is taken at once: only a receive that would wait meets the
// deadline, and a reply that streams in costs one system call per read.
ssize_t receive(int fd, char* data, std::size_t size, std::chrono::milliseconds limit,
                const Deadline& deadline) {
    for (;;) {
        const ssize_t n = ::recv(fd, data, size, deadline ? MSG_DONTWAIT : 0);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        const bool would_wait = deadline && (errno == EAGAIN || errno == EWOULDBLOCK);
        if (!would_wait || !ready_before(fd, limit, *deadline)) return -1;
    }
}

// One send that never raises SIGPIPE, retried when a signal interrupts it.
ssize_t send_some(int fd, const char* data, std::size_t size) {
    for (;;) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n >= 0 || errno != EINTR) return n;
    }
}

Result<Socket> connect_tcp(std::string_view host, uint16_t port, std::chrono::milliseconds limit) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string name(host);
    const std::string service = std::to_string(port);
    if (getaddrinfo(name.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
        return std::unexpected(failure("name resolution failed"));
    }
    const addrinfo first = *found;
    sockaddr_storage address{};
    std::memcpy(&address, first.ai_addr, std::min<std::size_t>(first.ai_addrlen, sizeof address));
    const socklen_t address_length = first.ai_addrlen;
    freeaddrinfo(found);

    Socket socket(
        ::socket(first.ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, first.ai_protocol));
    if (socket.fd() < 0) return std::unexpected(failure("socket failed"));
    if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), address_length) != 0) {
        if (errno != EINPROGRESS) return std::unexpected(failure("connect failed"));
        pollfd wait{socket.fd(), POLLOUT, 0};
        const int waited = ::poll(&wait, 1, static_cast<int>(limit.count()));
        if (waited <= 0) return std::unexpected(failure("connect timed out"));
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            return std::unexpected(failure("connect failed"));
        }
    }
    const int flags = fcntl(socket.fd(), F_GETFL);
    if (flags < 0 || fcntl(socket.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return std::unexpected(failure("socket mode could not be set"));
    }
    return socket;
}

// A stream over a socket of its own, whose limits can be read back.
class SocketStream : public ByteStream {
  public:
    virtual int socket_fd() const = 0;
};

class PlainStream final : public SocketStream {
  public:
    PlainStream(Socket socket, std::chrono::milliseconds io_limit)
        : socket_(std::move(socket)), io_limit_(io_limit) {}
    int socket_fd() const override { return socket_.fd(); }

    Result<std::size_t> read_some(std::span<char> buffer) override {
        const ssize_t n = receive(socket_.fd(), buffer.data(), buffer.size(), io_limit_, deadline_);
        if (n < 0) return std::unexpected(failure("receive failed"));
        return static_cast<std::size_t>(n);
    }
    Result<void> write_all(std::string_view bytes) override {
        while (!bytes.empty()) {
            const ssize_t n = send_some(socket_.fd(), bytes.data(), bytes.size());
            if (n <= 0) return std::unexpected(failure("send failed"));
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }
    void set_deadline(Deadline deadline) override { deadline_ = deadline; }

  private:
    Socket socket_;
    std::chrono::milliseconds io_limit_;
    Deadline deadline_;
};

// What the socket BIO reads and writes through. `ready_only` makes a receive take only what
// has already arrived: a read that found some bytes goes on with the records the socket holds
// without waiting for more.
struct BioSocket {
    int fd = -1;
    bool ready_only = false;
    std::chrono::milliseconds io_limit{0};
    Deadline deadline;
};

// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE on a closed connection;
// this one sends with MSG_NOSIGNAL. Its data is the BioSocket.
BioSocket& bio_socket(BIO* bio) {
    return *static_cast<BioSocket*>(BIO_get_data(bio));
}

int bio_write(BIO* bio, const char* data, int size) {
    BIO_clear_retry_flags(bio);
    const ssize_t n = send_some(bio_socket(bio).fd, data, static_cast<std::size_t>(size));
    return n < 0 ? -1 : static_cast<int>(n);
}

int bio_read(BIO* bio, char* data, int size) {
    BIO_clear_retry_flags(bio);
    const BioSocket& socket = bio_socket(bio);
    if (socket.ready_only) {
        ssize_t n = 0;
        do {
            n = ::recv(socket.fd, data, static_cast<std::size_t>(size), MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            BIO_set_retry_read(bio);
            return -1;
        }
        return n < 0 ? -1 : static_cast<int>(n);
    }
    const ssize_t n =
        receive(socket.fd, data, static_cast<std::size_t>(size), socket.io_limit, socket.deadline);
    return n < 0 ? -1 : static_cast<int>(n);
}

long bio_ctrl(BIO*, int command, long, void*) {
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int bio_create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

// Built once; OpenSSL's method table, never changed after.
const BIO_METHOD* socket_method() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* made =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tessivo socket");
        if (made != nullptr) {
            BIO_meth_set_write(made, bio_write);
            BIO_meth_set_read(made, bio_read);
            BIO_meth_set_ctrl(made, bio_ctrl);
            BIO_meth_set_create(made, bio_create);
        }
        return made;
    }();
    return method;
}

struct ContextDeleter {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SslDeleter {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

bool is_ip_literal(const std::string& host) {
    in_addr v4{};
    in6_addr v6{};
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 ||
           inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

class TlsStream final : public SocketStream {
  public:
    TlsStream(Socket socket, std::unique_ptr<BioSocket> bio_socket,
              std::unique_ptr<SSL_CTX, ContextDeleter> context,
              std::unique_ptr<SSL, SslDeleter> ssl)
        : socket_(std::move(socket)),
          bio_socket_(std::move(bio_socket)),
          context_(std::move(context)),
          ssl_(std::move(ssl)) {}
    ~TlsStream() override {
        // close_notify, without waiting for the peer's; a failure is of no interest here.
        (void)SSL_shutdown(ssl_.get());
        ERR_clear_error();
    }
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;
    int socket_fd() const override { return socket_.fd(); }
    void set_deadline(Deadline deadline) override { bio_socket_->deadline = deadline; }

    Result<std::size_t> read_some(std::span<char> buffer) override {
        const int want = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
        const int n = SSL_read(ssl_.get(), buffer.data(), want);
        if (n > 0) {
            const auto got = static_cast<std::size_t>(n);
            return got + read_ready(buffer.subspan(got));
        }
        const int error = SSL_get_error(ssl_.get(), n);
        ERR_clear_error();
        // Only the peer's close_notify is an end of stream; a cut connection is a failure.
        if (error == SSL_ERROR_ZERO_RETURN) return 0;
        return std::unexpected(failure("TLS receive failed"));
    }
    Result<void> write_all(std::string_view bytes) override {
        while (!bytes.empty()) {
            const int want = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX));
            const int n = SSL_write(ssl_.get(), bytes.data(), want);
            if (n <= 0) {
                ERR_clear_error();
                return std::unexpected(failure("TLS send failed"));
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }

  private:
    // One SSL_read gives at most one record (4 KiB from some servers); the records that have
    // already arrived are taken too, without waiting for more. A failure here is left for the
    // next read to report.
    std::size_t read_ready(std::span<char> rest) {
        std::size_t total = 0;
        bio_socket_->ready_only = true;
        while (total < rest.size()) {
            const int want = static_cast<int>(std::min<std::size_t>(rest.size() - total, INT_MAX));
            const int n = SSL_read(ssl_.get(), rest.data() + total, want);
            if (n <= 0) {
                ERR_clear_error();
                break;
            }
            total += static_cast<std::size_t>(n);
        }
        bio_socket_->ready_only = false;
        return total;
    }

    Socket socket_;  // declared first, so that it is closed after the TLS objects are freed
    std::unique_ptr<BioSocket> bio_socket_;  // the BIO's data, freed after the SSL object
    std::unique_ptr<SSL_CTX, ContextDeleter> context_;
    std::unique_ptr<SSL, SslDeleter> ssl_;
};

Result<std::unique_ptr<ByteStream>> start_tls(Socket socket, const std::string& host,
                                              const StreamSettings& settings) {
    std::unique_ptr<SSL_CTX, ContextDeleter> context(SSL_CTX_new(TLS_client_method()));
    if (!context || socket_method() == nullptr) {
        ERR_clear_error();
        return std::unexpected(failure("TLS could not be set up"));
    }
    SSL_CTX* ctx = context.get();
    bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1;
    ok = ok && (settings.ca_file
                    ? SSL_CTX_load_verify_locations(ctx, settings.ca_file->c_str(), nullptr) == 1
                    : SSL_CTX_set_default_verify_paths(ctx) == 1);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // Read ahead: one receive takes what the socket holds (several records) into a larger
    // buffer, so that a reply streaming in costs few system calls.
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, kTlsReadBufferBytes);
    std::unique_ptr<SSL, SslDeleter> ssl(ok ? SSL_new(ctx) : nullptr);
    if (!ssl) {
        ERR_clear_error();
        return std::unexpected(failure("TLS could not be set up"));
    }
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ok = X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER) == 1;
    if (is_ip_literal(host)) {
        // An address is matched against the certificate's IP entries and is never sent as SNI.
        ok = ok && X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
    } else {
        // SSL_set_tlsext_host_name spelled out: the macro casts in the old style.
        ok = ok &&
             SSL_ctrl(ssl.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                      const_cast<char*>(host.c_str())) == 1 &&
             X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
    }
    BIO* bio = ok ? BIO_new(socket_method()) : nullptr;
    if (bio == nullptr) {
        ERR_clear_error();
        return std::unexpected(failure("TLS could not be set up"));
    }
    auto bio_socket = std::make_unique<BioSocket>();
    bio_socket->fd = socket.fd();
    bio_socket->io_limit = settings.io_limit;
    BIO_set_data(bio, bio_socket.get());
    SSL_set_bio(ssl.get(), bio, bio);  // the SSL object owns the BIO from here on
    // The handshake as a whole gets the connect limit: a peer that sends it a byte at a time
    // would otherwise hold it for as long as each single wait allows, over and over.
    bio_socket->deadline = std::chrono::steady_clock::now() + settings.connect_limit;
    const bool connected = SSL_connect(ssl.get()) == 1;
    bio_socket->deadline.reset();
    if (!connected || SSL_get_verify_result(ssl.get()) != X509_V_OK) {
        ERR_clear_error();
        return std::unexpected(failure("TLS handshake failed"));
    }
    X509* peer = SSL_get1_peer_certificate(ssl.get());
    if (peer == nullptr) return std::unexpected(failure("TLS peer sent no certificate"));
    X509_free(peer);
    return std::make_unique<TlsStream>(std::move(socket), std::move(bio_socket), std::move(context),
                                       std::move(ssl));
}

std::chrono::milliseconds socket_limit(int fd, int option) {
    timeval tv{};
    socklen_t length = sizeof tv;
    if (getsockopt(fd, SOL_SOCKET, option, &tv, &length) != 0) return {};
    return std::chrono::milliseconds(static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000);
}

}  // namespace

std::optional<IoLimits> socket_io_limits(const ByteStream& stream) {
    const auto* socket = dynamic_cast<const SocketStream*>(&stream);
    if (socket == nullptr) return std::nullopt;
    return IoLimits{socket_limit(socket->socket_fd(), SO_RCVTIMEO),
                    socket_limit(socket->socket_fd(), SO_SNDTIMEO)};
}

Result<std::unique_ptr<ByteStream>> connect_stream(std::string_view host, uint16_t port,
                                                   const StreamSettings& settings) {
    Result<Socket> socket = connect_tcp(host, port, settings.connect_limit);
    if (!socket) return std::unexpected(socket.error());
    set_io_limit(socket->fd(), settings.io_limit);
    if (!settings.use_tls)
        return std::make_unique<PlainStream>(std::move(*socket), settings.io_limit);
    return start_tls(std::move(*socket), std::string(host), settings);
}

}  // namespace tessivo::platform
