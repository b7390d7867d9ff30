#pragma once
// What the fuzz targets share: the input as bytes, and checks of the promises that the code
// under test makes. A broken promise aborts, so libFuzzer keeps the input that led to it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace tessivo::fuzz {

inline std::string_view as_bytes(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

inline void check(bool ok, const char* promise) {
    if (ok) return;
    std::fprintf(stderr, "broken promise: %s\n", promise);
    std::abort();
}

// Splits `bytes` at the first `separator`: the part before it and the rest (empty without one).
inline std::pair<std::string_view, std::string_view> split_first(std::string_view bytes,
                                                                 char separator) {
    const size_t at = bytes.find(separator);
    if (at == std::string_view::npos) return {bytes, {}};
    return {bytes.substr(0, at), bytes.substr(at + 1)};
}

}  // namespace tessivo::fuzz
