#pragma once
// A byte stream that plays a server from a script: it hands out the server's bytes in chunks
// of a chosen size (so that lines and literals straddle reads), records everything the client
// writes, and ends with the end of the stream or, for a stalled server, a read failure. A server
// may also answer as it goes: each line the client writes is handed to `respond`, whose answer
// joins the bytes still to send.

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/tlsstream.hpp"

namespace tessivo::testing_support {

struct ScriptedServer {
    std::string replies;        // every byte the server sends, in order
    std::size_t chunk = 4096;   // the most one read hands out
    bool stall_at_end = false;  // a read past the script fails (as a time-out does)
    std::size_t position = 0;
    std::string written;  // what the client sent
    int connects = 0;
    // Called with every line the client writes (without its CR LF).
    std::function<std::string(std::string_view line)> respond = {};
    // Called after each write's lines were handed to `respond`; its answer joins them.
    std::function<std::string()> after_write = {};
    std::size_t answered = 0;  // the part of `written` already handed to `respond`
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
        ScriptedServer& s = *server_;
        s.written.append(bytes);
        if (!s.respond) return {};
        for (std::size_t end = s.written.find("\r\n", s.answered); end != std::string::npos;
             end = s.written.find("\r\n", s.answered)) {
            const std::string line = s.written.substr(s.answered, end - s.answered);
            s.answered = end + 2;
            s.replies += s.respond(line);
        }
        if (s.after_write) s.replies += s.after_write();
        return {};
    }

  private:
    std::shared_ptr<ScriptedServer> server_;
};

}  // namespace tessivo::testing_support
