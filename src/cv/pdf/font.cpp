#include "cv/pdf/font.hpp"

#include "cv/pdf/codepoints.hpp"
#include "cv/pdf/document.hpp"
#include "cv/pdf/encodings.hpp"
#include "cv/pdf/filters.hpp"
#include "cv/pdf/tounicode.hpp"
#include "cv/pdf/widths.hpp"

namespace tessivo::cv::pdf {

void ToUnicodeMap::insert(std::u32string key, std::u32string value) {
    if (key.size() == 1) {
        const auto [it, added] = single_.try_emplace(key[0], entries_.size());
        if (!added) {
            entries_[it->second].second = std::move(value);
            return;
        }
    } else {
        const auto [it, added] = multi_.try_emplace(key, entries_.size());
        if (!added) {
            entries_[it->second].second = std::move(value);
            return;
        }
    }
    entries_.emplace_back(std::move(key), std::move(value));
}

const std::u32string* ToUnicodeMap::find(std::u32string_view key) const {
    if (key.size() == 1) return find(key[0]);
    const auto it = multi_.find(std::u32string(key));
    return it == multi_.end() ? nullptr : &entries_[it->second].second;
}

const std::u32string* ToUnicodeMap::find(char32_t key) const {
    const auto it = single_.find(key);
    return it == single_.end() ? nullptr : &entries_[it->second].second;
}

void WidthMap::set(char32_t code, double width) {
    uint32_t* slot = nullptr;
    if (code < low_.size()) {
        slot = &low_[code];
    } else {
        slot = &high_.try_emplace(code, kAbsent).first->second;
    }
    if (*slot == kAbsent) {
        *slot = static_cast<uint32_t>(entries_.size());
        entries_.emplace_back(code, width);
    } else {
        entries_[*slot].second = width;
    }
}

std::optional<double> WidthMap::find(char32_t code) const {
    uint32_t slot = kAbsent;
    if (code < low_.size()) {
        slot = low_[code];
    } else if (const auto it = high_.find(code); it != high_.end()) {
        slot = it->second;
    }
    if (slot == kAbsent) return std::nullopt;
    return entries_[slot].second;
}

namespace {

struct CodecRow {
    std::string_view encoding;
    std::u32string_view codec;
};

// The predefined CJK CMaps whose codes a text codec decodes.
constexpr CodecRow kPredefinedCMapCodecs[] = {
    {"Identity-H", U"utf-16-be"},
    {"Identity-V", U"utf-16-be"},
    {"GB-EUC-H", U"gbk"},
    {"GB-EUC-V", U"gbk"},
    {"GBpc-EUC-H", U"gb2312"},
    {"GBpc-EUC-V", U"gb2312"},
    {"GBK-EUC-H", U"gbk"},
    {"GBK-EUC-V", U"gbk"},
    {"GBK2K-H", U"gb18030"},
    {"GBK2K-V", U"gb18030"},
    {"ETen-B5-H", U"cp950"},
    {"ETen-B5-V", U"cp950"},
    {"ETenms-B5-H", U"cp950"},
    {"ETenms-B5-V", U"cp950"},
    {"UniCNS-UTF16-H", U"utf-16-be"},
    {"UniCNS-UTF16-V", U"utf-16-be"},
    {"UniGB-UTF16-H", U"gb18030"},
    {"UniGB-UTF16-V", U"gb18030"},
    {"90ms-RKSJ-H", U"cp932"},
    {"90ms-RKSJ-V", U"cp932"},
    {"UniJIS-UTF16-H", U"utf-16-be"},
    {"UniJIS-UTF16-V", U"utf-16-be"},
};

std::optional<Object> dict_get_resolved(const Document& doc, const Dictionary& dict,
                                        std::string_view key) {
    const auto value = dict.find(key);
    if (!value) return std::nullopt;
    return resolve_reference(doc, *value);
}

// The bytes of a name (without "/") or a string; nullopt for any other object.
std::optional<std::string> name_or_string(const Object& value) {
    if (auto name = value.name()) return name;
    return value.string();
}

// /BaseFont or /Subtype as text: "Unknown" when absent, nullopt (unusable) for a value that is
// neither a name nor a string.
std::optional<std::u32string> label_text(const Document& doc, const Dictionary& font,
                                         std::string_view key) {
    const auto value = dict_get_resolved(doc, font, key);
    if (!value) return U"Unknown";
    const auto bytes = name_or_string(*value);
    if (!bytes) return std::nullopt;
    return bytes_to_text(*bytes);
}

FontEncoding standard_table() {
    return FontEncoding{*encoding_table_by_name("StandardEncoding")};
}

// The table named by a name or string object, if it names one of the six.
std::optional<FontEncoding::Table> named_table(const std::optional<Object>& value) {
    if (!value) return std::nullopt;
    const auto bytes = name_or_string(*value);
    if (!bytes) return std::nullopt;
    return encoding_table_by_name(*bytes);
}

PdfResult<FontEncoding> read_encoding(const Document& doc, const Dictionary& font) {
    const auto value = dict_get_resolved(doc, font, "Encoding");
    if (!value) {
        if (auto table = named_table(dict_get_resolved(doc, font, "BaseFont"))) {
            return FontEncoding{std::move(*table)};
        }
        return standard_table();
    }
    if (const auto bytes = name_or_string(*value)) {
        if (auto table = encoding_table_by_name(*bytes)) return FontEncoding{std::move(*table)};
        for (const CodecRow& row : kPredefinedCMapCodecs) {
            if (row.encoding == *bytes)
                return FontEncoding{FontEncoding::Codec{std::u32string(row.codec)}};
        }
        if (bytes->find("-UCS2-") != std::string::npos) {
            return FontEncoding{FontEncoding::Codec{U"utf-16-be"}};
        }
        return FontEncoding{FontEncoding::Codec{U"/" + bytes_to_text(*bytes)}};
    }
    const auto dict = value->dictionary();
    if (!dict) return standard_table();
    FontEncoding encoding = standard_table();
    if (auto table = named_table(dict_get_resolved(doc, *dict, "BaseEncoding"))) {
        encoding.value = std::move(*table);
    }
    if (const auto differences = dict->find("Differences")) {
        if (auto done = apply_differences(doc, *differences, *encoding.table()); !done) {
            return std::unexpected(std::move(done.error()));
        }
    }
    return encoding;
}

// Decoded bytes of the font streams read for one page so far, against their bound.
struct DecodeBudget {
    size_t used = 0;
    size_t limit = SIZE_MAX;
};

// A ToUnicode or font program stream, counted against the page's budget before it is decoded:
// every stream may grow to the filters' cap, so many fonts on one page must share a bound.
PdfResult<std::string> decode_font_stream(const Document& doc, const Object& stream,
                                          DecodeBudget& budget) {
    if (budget.used >= budget.limit) {
        return std::unexpected(
            PdfError{"Maximum font data per page exceeded", PdfErrorKind::Limit});
    }
    auto bytes = decode_stream(doc, stream);
    if (bytes) budget.used += bytes->size();
    return bytes;
}

// The ToUnicode map from /ToUnicode, or else from the encoding of an embedded Type 1 program.
// False: the font is unusable.
PdfResult<bool> read_to_unicode(const Document& doc, const Dictionary& font, ToUnicodeState& state,
                                DecodeBudget& budget) {
    if (const auto to_unicode = dict_get_resolved(doc, font, "ToUnicode")) {
        std::string body;
        if (to_unicode->is_stream()) {
            auto decoded = decode_font_stream(doc, *to_unicode, budget);
            if (!decoded) return std::unexpected(std::move(decoded.error()));
            body = std::move(*decoded);
        } else {
            body = kIdentityCMapBody;
        }
        if (auto done = read_tounicode_cmap(prepare_cmap_text(body), state); !done) {
            return std::unexpected(std::move(done.error()));
        }
        return true;
    }
    const auto subtype = dict_get_resolved(doc, font, "Subtype");
    if (!subtype || !subtype->is_name("Type1")) return true;
    const auto descriptor = dict_get_resolved(doc, font, "FontDescriptor");
    if (!descriptor) return true;
    switch (descriptor->kind()) {
        case ObjectKind::Null:
        case ObjectKind::Boolean:
        case ObjectKind::Integer:
        case ObjectKind::Real:
            return false;
        default:
            break;
    }
    const auto dict = descriptor->dictionary();
    if (!dict || dict->size() == 0) return true;
    const auto program = dict_get_resolved(doc, *dict, "FontFile");
    if (!program || !program->is_stream()) return true;
    auto bytes = decode_font_stream(doc, *program, budget);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (auto done = type1_builtin_encoding(*bytes, state); !done) {
        return std::unexpected(std::move(done.error()));
    }
    return true;
}

std::u32string space_key_text(const FontEncoding& encoding, const ToUnicodeMap& to_unicode) {
    if (const FontEncoding::Table* table = encoding.table()) {
        for (char32_t code = 0; code < 256; ++code) {
            if (table->entries[code] == U" ") return std::u32string(1, code);
        }
    }
    for (const auto& [key, value] : to_unicode.entries()) {
        if (value == U" ") return key;
    }
    return U" ";
}

PdfResult<std::optional<CharMap>> read_font(const Document& doc, const Object& font,
                                            DecodeBudget& budget) {
    const auto dict = font.dictionary_or_stream_dictionary();
    if (!dict) return std::nullopt;
    const auto base_font = label_text(doc, *dict, "BaseFont");
    if (!base_font) return std::nullopt;
    const auto subtype = label_text(doc, *dict, "Subtype");
    if (!subtype) return std::nullopt;

    auto encoding = read_encoding(doc, *dict);
    if (!encoding) return std::unexpected(std::move(encoding.error()));

    ToUnicodeState state;
    auto usable = read_to_unicode(doc, *dict, state, budget);
    if (!usable) return std::unexpected(std::move(usable.error()));
    if (!*usable) return std::nullopt;

    // A code the ToUnicode map knows is decoded as itself, so that the map applies to it.
    if (FontEncoding::Table* table = encoding->table()) {
        if (state.code_list.has_negative()) {
            return std::unexpected(other_error("chr() arg not in range"));
        }
        for (const uint8_t code : state.code_list.low_codes()) {
            table->entries[code] = std::u32string(1, code);
        }
    }

    auto widths = read_font_widths(doc, *dict, *encoding, *base_font, *subtype);
    if (!widths) return std::unexpected(std::move(widths.error()));
    if (!*widths) return std::nullopt;

    std::u32string space_key = space_key_text(*encoding, state.to_unicode);
    const auto defaults = default_widths(**widths, space_key);
    if (!defaults) return std::nullopt;

    return CharMap{
        .encoding = std::move(*encoding),
        .to_unicode = std::move(state.to_unicode),
        .space_key = std::move(space_key),
        .widths = std::move((*widths)->widths),
        .default_width = defaults->default_width,
        .space_width = defaults->space_width,
    };
}

}  // namespace

PdfResult<std::optional<CharMap>> font_char_map(const Document& doc, const Object& font) {
    DecodeBudget unbounded;
    return read_font(doc, font, unbounded);
}

PdfResult<std::shared_ptr<const CharMap>> PageFonts::map_for(const Object& entry) {
    const Object font = resolve_reference(*doc_, entry);
    if (!font.is_dictionary() && !font.is_stream()) return std::shared_ptr<const CharMap>();
    const uint64_t key = font.identity();
    if (const auto it = by_object_.find(key); it != by_object_.end()) return it->second;

    DecodeBudget budget{decoded_bytes_, max_bytes_};
    auto built = read_font(*doc_, font, budget);
    decoded_bytes_ = budget.used;
    if (!built) return std::unexpected(std::move(built.error()));
    std::shared_ptr<const CharMap> map;
    if (*built) {
        CharMap& m = **built;
        const size_t added = m.to_unicode.size() + m.widths.size();
        if (added > max_entries_ - entries_) {
            const char* message = m.to_unicode.size() >= m.widths.size()
                                      ? "Maximum /ToUnicode size limit reached"
                                      : "Too many character widths";
            return std::unexpected(PdfError{message, PdfErrorKind::Limit});
        }
        entries_ += added;
        // The font table's space fallback: without a usable width for its one-character space
        // code, a font's space counts 200.
        std::optional<double> space;
        if (m.space_key.size() == 1) space = m.widths.find(m.space_key[0]);
        if (!space || *space == 0.0) m.space_width = 200.0;
        map = std::make_shared<const CharMap>(std::move(m));
    }
    by_object_.emplace(key, map);
    return map;
}

}  // namespace tessivo::cv::pdf
