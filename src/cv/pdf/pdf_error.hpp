#pragma once
// The PDF text extractor's error value. Its message is a Python-style text that no user sees;
// its kind decides how a reader that meets it goes on.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tessivo::cv::pdf {

enum class PdfErrorKind : uint8_t {
    Read = 0,   // malformed or truncated data
    Limit = 1,  // a size limit was reached
    Other = 2,  // an object of the wrong type, a missing key, an unsupported feature
};

struct PdfError {
    std::string message;
    PdfErrorKind kind = PdfErrorKind::Other;
};

inline PdfError read_error(std::string_view message) {
    return PdfError{std::string(message), PdfErrorKind::Read};
}
inline PdfError limit_error(std::string_view message) {
    return PdfError{std::string(message), PdfErrorKind::Limit};
}
inline PdfError other_error(std::string_view message) {
    return PdfError{std::string(message), PdfErrorKind::Other};
}

template <typename T>
using PdfResult = std::expected<T, PdfError>;

}  // namespace tessivo::cv::pdf
