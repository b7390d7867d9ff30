#include "cv/pdf/filters.hpp"

namespace tessivo::cv::pdf {

namespace {
PdfError not_yet() {
    return PdfError{"Unsupported filter", PdfErrorKind::Other};
}
}  // namespace

PdfResult<std::string> decode_stream(const Document&, const Object&) {
    return std::unexpected(not_yet());
}
InflateResult inflate_capped(std::string_view, std::size_t) {
    return {};
}
PdfResult<std::string> flate_decode(std::string_view) {
    return std::unexpected(not_yet());
}
PdfResult<std::string> lzw_decode(std::string_view) {
    return std::unexpected(not_yet());
}
PdfResult<std::string> ascii_hex_decode(std::string_view) {
    return std::unexpected(not_yet());
}
PdfResult<std::string> run_length_decode(std::string_view) {
    return std::unexpected(not_yet());
}
PdfResult<std::string> ascii85_filter(std::string_view) {
    return std::unexpected(not_yet());
}
std::expected<std::string, Ascii85Failure> ascii85_decode(std::string_view, bool) {
    return std::unexpected(Ascii85Failure::Invalid);
}
PdfResult<int64_t> decode_parm_positive(const Document&, const Dictionary&, std::string_view,
                                        int64_t fallback) {
    return fallback;
}
PdfResult<std::string> apply_predictor(const Document&, const Object&, std::string data) {
    return data;
}
std::string tiff_unpredict(std::string data, std::size_t, std::size_t) {
    return data;
}
PdfResult<std::string> png_unpredict(std::string_view data, std::size_t, std::size_t) {
    return std::string(data);
}

}  // namespace tessivo::cv::pdf
