#include "mime/message.hpp"

#include "codecs.hpp"

namespace tessivo::mime {
namespace {

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

}  // namespace

bool header_name_equals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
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
