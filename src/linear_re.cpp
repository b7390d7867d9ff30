#include "linear_re.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>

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

struct LinearSet::Engine {
    re2::RE2::Set set;
};

std::optional<LinearSet> LinearSet::build(std::span<const std::string> patterns, int64_t max_mem,
                                          std::string_view what) {
    re2::RE2::Options options(re2::RE2::Quiet);
    options.set_max_mem(max_mem);
    auto engine = std::make_shared<Engine>(Engine{re2::RE2::Set(options, RE2::UNANCHORED)});
    for (const std::string& pattern : patterns) {
        std::string error;
        if (engine->set.Add(re2::StringPiece(pattern.data(), pattern.size()), &error) < 0)
            internal_fault(fmt::format("{}: {}", what, error));
    }
    // The engine refuses a program beyond the budget, and one whose automaton cannot even start.
    if (!engine->set.Compile()) return std::nullopt;
    LinearSet set;
    set.engine_ = std::move(engine);
    return set;
}

bool LinearSet::find(std::string_view text, std::vector<int>& found) const {
    re2::RE2::Set::ErrorInfo error{re2::RE2::Set::kNoError};
    if (engine_->set.Match(re2::StringPiece(text.data(), text.size()), &found, &error)) {
        std::ranges::sort(found);
        return true;
    }
    found.clear();
    // No pattern occurs, unless the engine gave up (out of memory, or a result it calls
    // inconsistent): then nothing is known.
    return error.kind == re2::RE2::Set::kNoError;
}

}  // namespace tessivo
