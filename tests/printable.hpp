#pragma once
// Test parameters shown as stable, readable text: bytes outside printable ASCII as \xNN.

#include <cstdio>
#include <string>
#include <string_view>

namespace tessivo::testing_support {

inline std::string printable(std::string_view text) {
    std::string out;
    for (const char byte : text) {
        const auto c = static_cast<unsigned char>(byte);
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += byte;
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

}  // namespace tessivo::testing_support
