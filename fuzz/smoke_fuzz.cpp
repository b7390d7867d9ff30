// Placeholder target so the fuzz build has one program until the parsers' targets land.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pystr.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)tessivo::pystr::trim_whitespace(text);
    return 0;
}
