#pragma once
// A byte stream that plays a server from a script: it hands out the server's bytes in chunks
// of a chosen size (so that lines and literals straddle reads), records everything the client
// writes, and ends with the end of the stream or, for a stalled server, a read failure.

#include <algorithm>
#include <memory>
#include <string>

#include "platform/tlsstream.hpp"

namespace tessivo::testing_support {

struct ScriptedServer {
    std::string replies;        // every byte the server sends, in order
    std::size_t chunk = 4096;   // the most one read hands out
    bool stall_at_end = false;  // a read past the script fails (as a time-out does)
    std::size_t position = 0;
    std::string written;  // what the client sent
    int connects = 0;
};

class ScriptedStream final : public platform::ByteStream {
  public:
    explicit ScriptedStream(std::shared_ptr<ScriptedServer> server) : server_(std::move(server)) {}

    Result<std::size_t> read_some(std::span<char> buffer) override {
        ScriptedServer& s = *server_;
        if (s.position == s.replies.size()) {
            if (s.stall_at_end) return std::unexpected(Error{"timed out"});
            return 0;
        }
        const std::size_t n = std::min({buffer.size(), s.chunk, s.replies.size() - s.position});
        std::copy_n(s.replies.data() + s.position, n, buffer.data());
        s.position += n;
        return n;
    }
    Result<void> write_all(std::string_view bytes) override {
        server_->written.append(bytes);
        return {};
    }

  private:
    std::shared_ptr<ScriptedServer> server_;
};

}  // namespace tessivo::testing_support
