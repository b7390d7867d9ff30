// The applicant test's per-hit cost when a command has many keywords: the CV signals of one
// CV text, whose last signal looks for every keyword as a role word. Compared with testing each
// keyword's whole-word pattern in turn, as the test did before it first asked a set.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "detector.hpp"
#include "pyre.hpp"
#include "pystr.hpp"

namespace {

using namespace tessivo;

// About 3 KB of CV text with one signal ("education") and no role word, so every keyword is
// tried.
const std::string& cv_text() {
    static const std::string text = [] {
        std::string t = "Education: Bachelor of Arts, Quezon City.\n";
        for (int i = 0; i < 60; ++i) t += fmt::format("Line {} of a plain curriculum text.\n", i);
        return t;
    }();
    return text;
}

std::vector<std::string> keywords(size_t count) {
    std::vector<std::string> out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) out.push_back(fmt::format("keyword{}x", i));
    return out;
}

void cv_signals_with_set(benchmark::State& state) {
    const KeywordRoles roles(keywords(static_cast<size_t>(state.range(0))));
    (void)cv_signals(cv_text(), roles);  // patterns compiled on first use
    for (auto _ : state) benchmark::DoNotOptimize(cv_signals(cv_text(), roles));
}
BENCHMARK(cv_signals_with_set)->Arg(1)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

void each_role_pattern(benchmark::State& state) {
    std::vector<pyre::Regex> patterns;
    for (const std::string& k : keywords(static_cast<size_t>(state.range(0))))
        patterns.push_back(whole_word_regex(pystr::lowercase_with_folds(k)));
    const std::string folded = pystr::lowercase_with_folds(cv_text());
    const pyre::CheckedText x(folded);
    for (auto _ : state) benchmark::DoNotOptimize(any_matches(patterns, x));
}
BENCHMARK(each_role_pattern)->Arg(1)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

void compile_roles(benchmark::State& state) {
    const std::vector<std::string> words = keywords(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(KeywordRoles(words));
}
BENCHMARK(compile_roles)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
