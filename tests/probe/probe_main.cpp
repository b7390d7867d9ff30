/*
 * Holds the function registry that PROBE_FUNCTION fills during static initialization, plus the hex
 * conversions. It runs the loop that reads one JSON request per stdin line, finds the handler
 * named by "fn", calls it with "args" and writes exactly one answer line.
 */
#include <cstdio>
#include <exception>
#include <iostream>
#include <map>
#include <string>

#include "probe.hpp"

namespace tessivo::probe {
namespace {

// A function-local static is built on first use, so registrars in other files can run before main
// in any order.
std::map<std::string, Handler>& registry() {
    static std::map<std::string, Handler> functions;
    return functions;
}

}  // namespace

void register_function(std::string name, Handler handler) {
    // emplace leaves an existing entry in place, so with a duplicate name the first registration
    // wins.
    registry().emplace(std::move(name), std::move(handler));
}

std::string from_hex(std::string_view hex) {
    std::string out;
    out.reserve(hex.size() / 2);
    // Digits map directly, and letters are lower-cased with | 0x20, so "A" and "a" both give 10.
    auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    // An odd trailing digit is dropped: "abc" yields the single byte 0xab.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    }
    return out;
}

std::string to_hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char byte : bytes) {
        const auto c = static_cast<unsigned char>(byte);
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}

}  // namespace tessivo::probe

int main() {
    using tessivo::probe::Json;
    std::ios::sync_with_stdio(false);
    std::string line;
    while (std::getline(std::cin, line)) {
        Json answer;
        // A request the probe cannot read still gets its answer line: the harness counts them.
        try {
            Json request = Json::parse(line);
            const std::string name = request.at("fn").get<std::string>();
            auto found = tessivo::probe::registry().find(name);
            if (found == tessivo::probe::registry().end()) {
                answer["error"] = "unknown function " + name;
            } else {
                answer["ok"] = found->second(request.at("args"));
            }
        } catch (const std::exception& e) {
            // Replaces any partly filled answer, so an error line never also carries "ok".
            answer = Json{{"error", e.what()}};
        }
        // An indent of -1 keeps the answer on one line, and the replace handler stops invalid
        // UTF-8 from throwing during output.
        std::cout << answer.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
    }
    std::cout.flush();
    return 0;
}
