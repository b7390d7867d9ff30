// The text walk of a whole document: load, page tree, fonts, contents, forms and inline images.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cv/pdf/pdf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    (void)tessivo::cv::pdf::pdf_to_text(bytes);
    return 0;
}
