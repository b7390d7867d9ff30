// Probe functions of the Python string helpers. Characters travel as code-point numbers; texts
// that come back travel as hex UTF-8, because the harness splits the probe's answer at every
// Python line boundary (U+0085, U+2028 and U+2029 included), and these helpers return such texts.

#include "probe.hpp"
#include "pystr.hpp"

namespace tessivo::probe {
namespace {

using namespace tessivo::pystr;

Json text(std::string_view t) {
    return to_hex(t);
}

Json views(const std::vector<std::string_view>& pieces) {
    Json out = Json::array();
    for (std::string_view piece : pieces) out.push_back(text(piece));
    return out;
}

Json optional_int(std::optional<int64_t> value) {
    return value ? Json(*value) : Json(nullptr);
}

std::string text_arg(const Json& args, size_t i) {
    return args.at(i).get<std::string>();
}

PROBE_FUNCTION("pystr.trim_whitespace",
               [](const Json& args) -> Json { return text(trim_whitespace(text_arg(args, 0))); });
PROBE_FUNCTION("pystr.split_ws",
               [](const Json& args) -> Json { return views(split_ws(text_arg(args, 0))); });
PROBE_FUNCTION("pystr.trim_whitespace_start", [](const Json& args) -> Json {
    return text(trim_whitespace_start(text_arg(args, 0)));
});
PROBE_FUNCTION("pystr.split_on", [](const Json& args) -> Json {
    return views(split_on(text_arg(args, 0), args.at(1).get<std::string>().at(0)));
});
PROBE_FUNCTION("pystr.split_lines",
               [](const Json& args) -> Json { return views(split_lines(text_arg(args, 0))); });
PROBE_FUNCTION("pystr.to_lower",
               [](const Json& args) -> Json { return text(to_lower(text_arg(args, 0))); });
PROBE_FUNCTION("pystr.lowercase_with_folds", [](const Json& args) -> Json {
    return text(lowercase_with_folds(text_arg(args, 0)));
});
// [texts] -> [[to_lower, lowercase_with_folds] per text], for whole-table runs in one call.
PROBE_FUNCTION("pystr.lower_each", [](const Json& args) -> Json {
    Json out = Json::array();
    for (const Json& item : args.at(0)) {
        const std::string t = item.get<std::string>();
        out.push_back(Json::array({text(to_lower(t)), text(lowercase_with_folds(t))}));
    }
    return out;
});
PROBE_FUNCTION("pystr.prefix_chars", [](const Json& args) -> Json {
    return text(prefix_chars(text_arg(args, 0), args.at(1).get<size_t>()));
});
PROBE_FUNCTION("pystr.pad_right", [](const Json& args) -> Json {
    return text(pad_right(text_arg(args, 0), args.at(1).get<size_t>()));
});
PROBE_FUNCTION("pystr.py_int",
               [](const Json& args) -> Json { return optional_int(py_int(text_arg(args, 0))); });
PROBE_FUNCTION("pystr.parse_int_base16", [](const Json& args) -> Json {
    return optional_int(parse_int_base(text_arg(args, 0), 16));
});
PROBE_FUNCTION("pystr.is_valid_base8",
               [](const Json& args) -> Json { return is_valid_base8(text_arg(args, 0)); });
// [code points] -> [[decimal_value, is_digit_char, is_word_char, is_py_whitespace] per point].
PROBE_FUNCTION("pystr.char_info", [](const Json& args) -> Json {
    Json out = Json::array();
    for (const Json& code : args.at(0)) {
        const auto c = code.get<char32_t>();
        const std::optional<int> decimal = decimal_value(c);
        out.push_back(Json::array({decimal ? Json(*decimal) : Json(nullptr), is_digit_char(c),
                                   is_word_char(c), is_py_whitespace(c)}));
    }
    return out;
});
// hex bytes -> [is_valid_utf8, replace_invalid_utf8, code points read by next_char].
PROBE_FUNCTION("pystr.decode", [](const Json& args) -> Json {
    const std::string bytes = from_hex(args.at(0).get<std::string>());
    Json chars = Json::array();
    size_t pos = 0;
    while (pos < bytes.size()) chars.push_back(static_cast<uint32_t>(next_char(bytes, pos)));
    return Json::array({is_valid_utf8(bytes), text(replace_invalid_utf8(bytes)), chars});
});
// hex bytes -> [split_ws, trim_unicode_white_space], each piece decoded with replacement.
PROBE_FUNCTION("pystr.split_bytes", [](const Json& args) -> Json {
    const std::string bytes = from_hex(args.at(0).get<std::string>());
    Json words = Json::array();
    for (std::string_view word : split_ws(bytes)) words.push_back(text(replace_invalid_utf8(word)));
    return Json::array({words, text(replace_invalid_utf8(trim_unicode_white_space(bytes)))});
});
PROBE_FUNCTION("pystr.append_utf8", [](const Json& args) -> Json {
    std::string out;
    append_utf8(out, args.at(0).get<char32_t>());
    return to_hex(out);
});

}  // namespace
}  // namespace tessivo::probe
