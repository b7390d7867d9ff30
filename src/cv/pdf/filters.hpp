#pragma once
// Stream filters and predictors: decode_stream runs a stream's /Filter chain with its
// /DecodeParms; each filter is also a plain bytes-in, bytes-or-error-out function. Every step that
// can grow data is capped, so a small hostile stream cannot make an unbounded output.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cv/memory_gate.hpp"
#include "cv/pdf/document.hpp"
#include "cv/pdf/pdf_error.hpp"

namespace tessivo::cv::pdf {

inline constexpr std::size_t MAX_DECODED_BYTES = 75'000'000;  // output of one growing step
inline constexpr std::size_t MAX_RECOVERY_INPUT = 5'000'000;  // largest Flate input recovered
inline constexpr int64_t MAX_PREDICTOR_COLUMNS = 250'000;
inline constexpr int64_t MAX_PREDICTOR_ROW = 4'000'000;  // bytes per row plus the filter byte
inline constexpr int64_t MAX_PREDICTOR_COLORS = 16;
inline constexpr int64_t MAX_BITS_PER_COMPONENT = 16;

// What all the decoding done for one purpose of a document may produce, recovery attempts
// included: each decoding run is charged with what it produced. A run that would pass what is
// left fails with "Decoding budget exhausted" (Limit), and nothing is left after it.
struct DecodedBytesBudget {
    std::size_t remaining = 0;
};

// What all the decoding done for one purpose may read: every filter step is charged with its
// input before it runs, and so is every Flate attempt (each recovery attempt reads its input
// again), so that input which decodes to little output still costs what reading it costs. A step
// whose input passes what is left fails with "Decoding work budget exhausted" (Limit), and
// nothing is left after it.
inline constexpr std::string_view kWorkExhausted = "Decoding work budget exhausted";
struct DecodeWorkBudget {
    std::size_t remaining = 0;
    std::size_t spent = 0;  // input bytes read so far
};

struct DecodeLimits {
    std::size_t step_cap = MAX_DECODED_BYTES;  // the output of one Flate, LZW or RunLength step
    DecodedBytesBudget* budget = nullptr;      // none: only the step cap holds
    DecodeWorkBudget* work = nullptr;          // none: the input read is not bounded
    // Where the output is charged: while a filter works its buffers are charged on the same
    // account, and on success the output's bytes are handed to this charge, which the caller
    // keeps while it holds them. A growth the account refuses fails the decoding (Limit). None:
    // nothing is charged.
    MemoryCharge* charge = nullptr;
};

// The stream's stored data decoded through its filter chain. Stored data of length 0 gives
// empty bytes whatever the filters; an object that is not a stream fails (Other). Every step is
// charged on the document's memory account (or on that of `limits.charge`); the result's bytes
// stay charged only on `limits.charge`.
PdfResult<std::string> decode_stream(const Document& document, const Object& stream,
                                     DecodeLimits limits = {});

// The filters that decode into other bytes, by the names a /Filter entry gives them (without
// "/"); nothing for the pass-through image codecs, Crypt and unknown names.
enum class FilterKind : uint8_t { Flate, Lzw, AsciiHex, Ascii85, RunLength };
std::optional<FilterKind> filter_kind(std::string_view name);
// One such filter (Flate without its predictor step).
PdfResult<std::string> decode_filter(FilterKind kind, std::string_view data,
                                     DecodeLimits limits = {});

// A zlib stream inflated into at most a little more than `cap` bytes (it stops once the output
// passes the cap). The output buffer starts at kInflateFirstBuffer and doubles as output
// arrives, so input that inflates to little never holds a large buffer. `complete` is false for
// corrupt data or a preset dictionary; input that ends early is complete with what it produced.
struct InflateResult {
    bool complete = false;
    std::string bytes;
};
inline constexpr std::size_t kInflateFirstBuffer = std::size_t{16} * 1024;
InflateResult inflate_capped(std::string_view data, std::size_t cap = MAX_DECODED_BYTES);

// Flate with its recovery (tail cuts, gzip, partial output), without the predictor step.
PdfResult<std::string> flate_decode(std::string_view data, DecodeLimits limits = {});
// Early change always on.
PdfResult<std::string> lzw_decode(std::string_view data, DecodeLimits limits = {});
PdfResult<std::string> ascii_hex_decode(std::string_view data);
PdfResult<std::string> run_length_decode(std::string_view data, DecodeLimits limits = {});
// The ASCII85 filter: blanks trimmed, the Adobe form "<~ ... ~>" first, the plain form when only
// the end marker is missing.
PdfResult<std::string> ascii85_filter(std::string_view data);

// One ASCII85 decoding in the Adobe form (markers required) or the plain form.
enum class Ascii85Failure : uint8_t { MissingEndMarker, Invalid };
std::expected<std::string, Ascii85Failure> ascii85_decode(std::string_view data, bool adobe);

// An integer parameter above 0 behind at most 31 references; `fallback` when the key is absent;
// "Expected positive number" (Read) for anything else.
PdfResult<int64_t> decode_parm_positive(const Document& document, const Dictionary& parms,
                                        std::string_view key, int64_t fallback);

// The predictor step after Flate: `parms` is the filter's parameter object after following
// references (anything but a dictionary means no predictor).
// The PNG family's copy of the rows is charged on the account of `limits.charge`.
PdfResult<std::string> apply_predictor(const Document& document, const Object& parms,
                                       std::string data, const DecodeLimits& limits = {});

// The two predictor families on their own: rows of `row_bytes` bytes, `pixel_bytes` bytes
// per pixel (at least 1). PNG rows carry a leading filter byte; the data is padded with zeros
// to whole rows.
std::string tiff_unpredict(std::string data, std::size_t row_bytes, std::size_t pixel_bytes);
PdfResult<std::string> png_unpredict(std::string_view data, std::size_t row_bytes,
                                     std::size_t pixel_bytes);

}  // namespace tessivo::cv::pdf
