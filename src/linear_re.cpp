#include "linear_re.hpp"

#include <re2/re2.h>

#include <fmt/format.h>

#include "error.hpp"

namespace tessivo {

std::shared_ptr<const re2::RE2> compile_linear(std::string_view pattern, std::string_view what) {
    auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()),
                                               re2::RE2::Quiet);
    if (!re->ok()) internal_fault(fmt::format("{}: {}", what, re->error()));
    return re;
}

}  // namespace tessivo
