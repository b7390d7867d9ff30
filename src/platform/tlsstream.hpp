#pragma once
// A connected byte stream to a server: plain TCP, or TLS over TCP through OpenSSL (TLS 1.2 or
// later, the peer's chain checked against the system's roots or a given bundle, SNI, and the
// server's name or address checked against its certificate). Every connect, read and write is
// bounded in time, and a peer that goes away never raises SIGPIPE.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"

namespace tessivo::platform {

// The seam the protocol code reads and writes through; tests put scripted bytes behind it.
class ByteStream {
  public:
    virtual ~ByteStream() = default;
    // At most `buffer.size()` bytes (at least one); 0 at the end of the stream. An error on a
    // failure or a time-out.
    virtual Result<std::size_t> read_some(std::span<char> buffer) = 0;
    // Every byte, or an error.
    virtual Result<void> write_all(std::string_view bytes) = 0;
    // A moment after which every read fails instead of waiting on the peer (none: only each
    // single wait is bounded). One read may need many waits on the socket (a TLS record that
    // arrives a byte at a time, or records that carry no data), so the bound is on the read.
    // A stream without a socket of its own ignores it.
    virtual void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
        (void)deadline;
    }
};

struct StreamSettings {
    std::chrono::milliseconds connect_limit{30'000};
    std::chrono::milliseconds io_limit{30'000};  // each single read or write
    bool use_tls = true;
    std::optional<std::string> ca_file;  // none: the system's trusted roots
};

// The time limits the system holds for a stream's socket (SO_RCVTIMEO, SO_SNDTIMEO); none for
// a stream without a socket of its own (a test's scripted one).
struct IoLimits {
    std::chrono::milliseconds receive{0};
    std::chrono::milliseconds send{0};
};
std::optional<IoLimits> socket_io_limits(const ByteStream& stream);

// Connects to the first address the system's resolver gives for `host` and `port` (a numeric
// address needs no lookup) and, with use_tls, completes the handshake. Error texts are for
// diagnostics only; they may name the host.
Result<std::unique_ptr<ByteStream>> connect_stream(std::string_view host, uint16_t port,
                                                   const StreamSettings& settings);

}  // namespace tessivo::platform
