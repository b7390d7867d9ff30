// Probe functions of the Python regular-expression translation. Offsets travel as character
// offsets, as Python's match spans give them; a translated pattern travels as hex UTF-8.

#include "probe.hpp"
#include "pyre.hpp"
#include "pystr.hpp"

namespace tessivo::probe {
namespace {

size_t char_offset(std::string_view text, size_t byte_offset) {
    return pystr::count_chars(text.substr(0, byte_offset));
}

// Past the end, a character offset keeps its distance to the end (Python clamps it).
size_t byte_offset(std::string_view text, size_t char_offset) {
    const size_t count = pystr::count_chars(text);
    if (char_offset >= count) return text.size() + (char_offset - count);
    return pystr::prefix_chars(text, char_offset).size();
}

Json span(std::string_view text, std::pair<size_t, size_t> bytes) {
    return Json::array({char_offset(text, bytes.first), char_offset(text, bytes.second)});
}

Json groups(std::string_view text, const pyre::Match& match) {
    Json out = Json::array();
    for (const auto& group : match.groups)
        out.push_back(group ? span(text, *group) : Json(nullptr));
    return out;
}

PROBE_FUNCTION("pyre.translate", [](const Json& args) -> Json {
    return to_hex(pyre::translate_py_pattern(args.at(0).get<std::string>()));
});
// [pattern, ignore_case, text, start] -> the spans of all groups, or null.
PROBE_FUNCTION("pyre.search", [](const Json& args) -> Json {
    const pyre::Regex re =
        pyre::compile_py_regex(args.at(0).get<std::string>(), args.at(1).get<bool>());
    const std::string text = args.at(2).get<std::string>();
    const std::optional<pyre::Match> match =
        re.search(text, byte_offset(text, args.at(3).get<size_t>()));
    return match ? groups(text, *match) : Json(nullptr);
});
// [pattern, ignore_case, text] -> the span of every match.
PROBE_FUNCTION("pyre.find_all", [](const Json& args) -> Json {
    const pyre::Regex re =
        pyre::compile_py_regex(args.at(0).get<std::string>(), args.at(1).get<bool>());
    const std::string text = args.at(2).get<std::string>();
    Json out = Json::array();
    for (const pyre::Match& match : re.find_all(text))
        out.push_back(span(text, {match.start(), match.end()}));
    return out;
});
// [pattern, ignore_case, [texts]] -> per text the span of the first match, or null.
PROBE_FUNCTION("pyre.search_each", [](const Json& args) -> Json {
    const pyre::Regex re =
        pyre::compile_py_regex(args.at(0).get<std::string>(), args.at(1).get<bool>());
    Json out = Json::array();
    for (const Json& item : args.at(2)) {
        const std::string text = item.get<std::string>();
        const std::optional<pyre::Match> match = re.search(text);
        out.push_back(match ? span(text, {match->start(), match->end()}) : Json(nullptr));
    }
    return out;
});

}  // namespace
}  // namespace tessivo::probe
