// The text readers of a font's ToUnicode sources: a ToUnicode CMap body (the first byte even)
// or the clear text of a Type 1 font program (the first byte odd), with the rest of the input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cv/pdf/tounicode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    tessivo::cv::pdf::ToUnicodeState state;
    if (data[0] % 2 == 0) {
        (void)tessivo::cv::pdf::read_tounicode_cmap(tessivo::cv::pdf::prepare_cmap_text(body),
                                                    state);
    } else {
        (void)tessivo::cv::pdf::type1_builtin_encoding(body, state);
    }
    return 0;
}
