/*
 * Implements Message's copying, the on-demand extras that hold preamble, epilogue and envelope
 * line, and the first-match header lookup. Accessors fall back to one shared empty optional, so a
 * part that never had extras set allocates nothing.
 */
#include "mime/message.hpp"

#include "codecs.hpp"
#include "pystr.hpp"

namespace tessivo::mime {

Message::Message(const Message& other)
    : payload(other.payload),
      headers(other.headers),
      extras_(other.extras_ ? std::make_unique<Extras>(*other.extras_) : nullptr),
      digest_default_(other.digest_default_) {}

Message& Message::operator=(const Message& other) {
    // A complete copy is built before the move-assignment replaces this object's fields.
    if (this != &other) *this = Message(other);
    return *this;
}

namespace {
// Lets the accessors return a reference even when no Extras exist.
const std::optional<Bytes> absent;
}  // namespace

const std::optional<Bytes>& Message::preamble() const {
    return extras_ ? extras_->preamble : absent;
}
const std::optional<Bytes>& Message::epilogue() const {
    return extras_ ? extras_->epilogue : absent;
}
const std::optional<Bytes>& Message::from_line() const {
    return extras_ ? extras_->from_line : absent;
}

// Only the setters call this, so Extras are allocated on the first set.
Message::Extras& Message::extras() {
    if (!extras_) extras_ = std::make_unique<Extras>();
    return *extras_;
}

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
    // Only the first matching field is ever decoded.
    const HeaderField* field = find_header(headers, name);
    if (field == nullptr) return std::nullopt;
    return codecs::decode_ascii_replace(field->value);
}

}  // namespace tessivo::mime
