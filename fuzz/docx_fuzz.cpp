// DOCX body text on a stranger's bytes. The first byte picks what the rest is: a whole .docx
// file (even), or the main document part that the target packs into a stored archive itself
// (odd), so that the XML reader is reached past the archive's CRC-32 check.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "../tests/cv/zip_writer.hpp"
#include "cv/docx.hpp"
#include "cv/limits.hpp"
#include "pystr.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string archive;
    if (data[0] % 2 == 1) {
        tessivo::testing_support::ZipEntry entry;
        entry.name = "word/document.xml";
        entry.method = 0;
        entry.data = input;
        archive = tessivo::testing_support::make_zip({entry});
        input = archive;
    }
    tessivo::Result<std::string> text = tessivo::cv::docx_to_text(input);
    if (text) {
        if (!tessivo::pystr::is_valid_utf8(*text)) __builtin_trap();
        // Kept paragraphs stop at the bound; the one that passes it is kept up to the bound,
        // and each needs a line feed.
        if (tessivo::pystr::count_chars(*text) > 3 * tessivo::cv::CV_TEXT_CHAR_LIMIT)
            __builtin_trap();
    }
    return 0;
}
