// The matcher's text functions, for the comparison with the same rules written with CPython's re.

#include <string>
#include <vector>

#include "detector.hpp"
#include "keywords.hpp"
#include "mailtext.hpp"
#include "names.hpp"
#include "probe.hpp"

namespace tessivo::probe {
namespace {

std::vector<std::string> texts(const Json& j) {
    return j.get<std::vector<std::string>>();
}

PROBE_FUNCTION("normalize_text", [](const Json& args) -> Json {
    return normalize_text(args.at(0).get<std::string>());
});

PROBE_FUNCTION("clean_person_name", [](const Json& args) -> Json {
    return clean_person_name(args.at(0).get<std::string>());
});

PROBE_FUNCTION("is_plausible_name", [](const Json& args) -> Json {
    return is_plausible_name(args.at(0).get<std::string>());
});

// args: [attachment names, From value (text) or null, subject]
PROBE_FUNCTION("derive_applicant_name", [](const Json& args) -> Json {
    std::string from = args.at(1).is_null() ? std::string() : args.at(1).get<std::string>();
    std::vector<mime::HeaderField> headers;
    if (!args.at(1).is_null()) headers.push_back({"From", mime::Bytes(from)});
    return derive_applicant_name(texts(args.at(0)), headers, args.at(2).get<std::string>());
});

// args: [cv text, keywords]
PROBE_FUNCTION("cv_signals", [](const Json& args) -> Json {
    Json out = Json::array();
    const KeywordRoles roles = keyword_role_patterns(texts(args.at(1)));
    for (std::string_view s : cv_signals(args.at(0).get<std::string>(), roles))
        out.push_back(std::string(s));
    return out;
});

// args: [subject, body, attachments, drive links, cv, keywords]
PROBE_FUNCTION("detect_applicant", [](const Json& args) -> Json {
    return detect_applicant(args.at(0).get<std::string>(), args.at(1).get<std::string>(),
                            texts(args.at(2)), texts(args.at(3)), args.at(4).get<std::string>(),
                            keyword_role_patterns(texts(args.at(5))));
});

// args: [keyword, text]
PROBE_FUNCTION("matches_at_word_start", [](const Json& args) -> Json {
    Criteria criteria;
    criteria.keywords = {args.at(0).get<std::string>()};
    CompiledSearch search = compile_search(criteria);
    return matches_at_word_start(search.patterns.at(0), args.at(1).get<std::string>());
});

}  // namespace
}  // namespace tessivo::probe
