#include "mime/message.hpp"

#include "codecs.hpp"
#include "pystr.hpp"

namespace tessivo::mime {

bool header_name_equals(std::string_view a, std::string_view b) {
    return pystr::iequals_ascii(a, b);
}

const HeaderField* find_header(const std::vector<HeaderField>& headers, std::string_view name) {
    for (const HeaderField& field : headers) {
        if (header_name_equals(field.name, name)) return &field;
    }
    return nullptr;
}

std::optional<std::string> header_value(const std::vector<HeaderField>& headers,
                                        std::string_view name) {
    const HeaderField* field = find_header(headers, name);
    if (field == nullptr) return std::nullopt;
    return codecs::decode_ascii_replace(field->value);
}

}  // namespace tessivo::mime
