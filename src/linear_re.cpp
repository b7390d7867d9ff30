#include "linear_re.hpp"

#include <re2/re2.h>

#include <fmt/format.h>

#include "error.hpp"

namespace tessivo {

void LinearRegexDelete::operator()(const re2::RE2* re) const {
    delete re;
}

LinearRegex compile_linear(std::string_view pattern, std::string_view what) {
    LinearRegex re(new re2::RE2(re2::StringPiece(pattern.data(), pattern.size()), re2::RE2::Quiet));
    if (!re->ok()) internal_fault(fmt::format("{}: {}", what, re->error()));
    return re;
}

}  // namespace tessivo
