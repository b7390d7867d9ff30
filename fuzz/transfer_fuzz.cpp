// Transfer decoding of bodies: quoted-printable, base64 (strict, lenient and its size count),
// uuencoded lines and whole uuencoded files.
#include <cstddef>
#include <cstdint>
#include <string>

#include "binascii.hpp"
#include "fuzz_support.hpp"
#include "mime/payload.hpp"

namespace {

using tessivo::fuzz::check;
namespace binascii = tessivo::binascii;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes = tessivo::fuzz::as_bytes(data, size);

    // Escapes only shrink: "=XX" gives one byte and a soft break gives none, so the output is
    // never longer than the input.
    check(binascii::decode_quoted_printable(bytes).size() <= bytes.size(),
          "quoted-printable never grows");

    const auto strict = binascii::decode_base64(bytes, true);
    const auto loose = binascii::decode_base64(bytes, false);
    // Strict base64 accepts a subset of what loose base64 does: whatever strict decodes, loose
    // must decode to the same bytes.
    check(!strict || (loose && *loose == *strict), "what strict base64 accepts, loose agrees on");
    const std::string lenient = binascii::decode_base64_lenient(bytes);
    // The size is counted without decoding and must equal the length of the real decode.
    check(binascii::decoded_base64_lenient_size(bytes) == lenient.size(),
          "the counted base64 size is the decoded size");
    check(lenient.size() <= bytes.size(), "base64 never grows");

    size_t lines = 0;
    for (std::string_view line : binascii::split_lines_bytes(bytes)) {
        // Each line must point into the input's own bytes, not into a copy.
        check(line.data() >= bytes.data() && line.data() + line.size() <= bytes.data() + size,
              "lines are views into the input");
        (void)binascii::decode_uu_line(line);
        ++lines;
    }
    // Each line but possibly the last ends in a line-break byte, so there can be no more lines
    // than bytes.
    check(lines <= bytes.size(), "no more lines than bytes");
    (void)tessivo::mime::decode_uu_file(bytes);
    return 0;
}
