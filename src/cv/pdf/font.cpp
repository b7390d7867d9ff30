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

double code_width(const CharMap& map, char32_t code) {
    if (map.space_key.size() == 1 && map.space_key[0] == code) return map.space_width;
    return map.widths.find(code).value_or(map.default_width);
}

double table_codes_width(const CharMap& map, std::string_view codes) {
    double width = 0.0;
    for (const char code : codes) width += code_width(map, static_cast<unsigned char>(code));
    return width;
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

// The font's encoding, and the codes its /Differences named.
struct ReadEncoding {
    FontEncoding encoding;
    NamedCodes named;
};

constexpr std::string_view kFontDataExceeded = "Maximum font data per page exceeded";

enum class SourceKind : uint8_t { CMap, Type1Program };

// What was read of one font stream: the state its text gave (or the error) and its decoded size.
struct ReadSource {
    Object stream;  // held, so that no other object takes its identity
    std::shared_ptr<const PdfResult<ToUnicodeState>> state;
    size_t bytes = 0;
};

}  // namespace

// What one /Differences array set, read once per document for each way of reading its names.
struct ReadDifferences {
    Object array;  // held, so that no other object takes its identity
    std::shared_ptr<const PdfResult<DifferencesEffect>> effect;
};

struct FontStreams {
    // By the array's identity, times two, plus one when its glyph names are read as numbered.
    std::unordered_map<std::uintptr_t, ReadDifferences> differences;
    size_t differences_left = kMaxDifferencesEntries;  // elements the document may still read
    std::unordered_map<std::uintptr_t, ReadSource> cmaps;
    std::unordered_map<std::uintptr_t, ReadSource> programs;
    // Streams whose decoded size was once too large for the room a page had left.
    std::unordered_map<std::uintptr_t, ReadSource> too_large;
    size_t entries = 0;  // of the states kept, and of the document's maps
    // The states and maps kept, on the account of the document they come from.
    MemoryCharge charge;
};

namespace {

// The ToUnicode and font program streams one font reads, decoded and counted against the room
// the page has left: a stream is accepted only when its decoded size fits, so the page never
// holds more than its bound. Without a page (font_char_map alone) nothing is bounded or kept.
class FontSources {
  public:
    FontSources(const Document& doc, size_t room, FontStreams* known)
        : doc_(doc), room_(room), known_(known) {}

    // The state read from `stream`, added to `state`.
    PdfResult<void> read(const Object& stream, SourceKind kind, ToUnicodeState& state) {
        const std::uintptr_t key = stream.identity();
        std::unordered_map<std::uintptr_t, ReadSource>* read = nullptr;
        if (known_) {
            read = kind == SourceKind::CMap ? &known_->cmaps : &known_->programs;
            if (const auto it = read->find(key); it != read->end()) {
                if (auto counted = count(it->second.bytes); !counted) return counted;
                return copy(*it->second.state, state);
            }
            if (const auto it = known_->too_large.find(key);
                it != known_->too_large.end() && it->second.bytes > room_) {
                return std::unexpected(limit_error(kFontDataExceeded));
            }
        }
        // Held while it is parsed, with the CMap text prepared from it.
        MemoryCharge held(doc_.memory());
        auto bytes = decode_stream(doc_, stream, DecodeLimits{.charge = &held});
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        const size_t size = bytes->size();
        if (size > room_ && known_)
            known_->too_large.insert_or_assign(key, ReadSource{stream, {}, size});
        if (auto counted = count(size); !counted) return counted;
        if (kind == SourceKind::CMap && !held.add(size)) {
            return std::unexpected(limit_error(kFontDataExceeded));
        }
        ToUnicodeState parsed;
        PdfResult<void> done = kind == SourceKind::CMap
                                   ? read_tounicode_cmap(prepare_cmap_text(*bytes), parsed)
                                   : type1_builtin_encoding(*bytes, parsed);
        *bytes = std::string();
        (void)held.set(0);
        auto result = std::make_shared<const PdfResult<ToUnicodeState>>(
            done ? PdfResult<ToUnicodeState>(std::move(parsed))
                 : PdfResult<ToUnicodeState>(std::unexpected(std::move(done.error()))));
        const size_t entries = *result ? (*result)->to_unicode.size() : 0;
        if (read && entries <= DocumentFonts::kMaxCachedEntries - known_->entries &&
            known_->charge.add(entries * PageFonts::kBytesPerFontEntry)) {
            known_->entries += entries;
            read->emplace(key, ReadSource{stream, result, size});
        }
        return copy(*result, state);
    }

    size_t counted() const { return counted_; }

    // What an encoding's /Differences value sets. With a page, an array is read once per
    // document and its elements are counted against the document's kMaxDifferencesEntries.
    PdfResult<std::shared_ptr<const DifferencesEffect>> differences(const Object& value,
                                                                    bool numbered_glyphs) {
        const Object array = resolve_reference(doc_, value);
        if (!known_ || !array.is_array()) {
            auto effect = read_differences(doc_, array, numbered_glyphs);
            if (!effect) return std::unexpected(std::move(effect.error()));
            return std::make_shared<const DifferencesEffect>(std::move(*effect));
        }
        const std::uintptr_t key = array.identity() * 2 + (numbered_glyphs ? 1 : 0);
        std::shared_ptr<const PdfResult<DifferencesEffect>> effect;
        if (const auto it = known_->differences.find(key); it != known_->differences.end()) {
            effect = it->second.effect;
        } else {
            effect = std::make_shared<const PdfResult<DifferencesEffect>>(
                read_differences(doc_, array, numbered_glyphs, &known_->differences_left));
            // Kept as long as the document's fonts, while the account lets it.
            const size_t codes = *effect ? (*effect)->named.count() : 0;
            if (known_->charge.add(codes * PageFonts::kBytesPerFontEntry)) {
                known_->differences.emplace(key, ReadDifferences{array, effect});
            }
        }
        if (!*effect) return std::unexpected(effect->error());
        return std::shared_ptr<const DifferencesEffect>(effect, &**effect);
    }

  private:
    const Document& doc_;
    size_t room_;
    FontStreams* known_;
    size_t counted_ = 0;

    PdfResult<void> count(size_t bytes) {
        if (bytes > room_) return std::unexpected(limit_error(kFontDataExceeded));
        room_ -= bytes;
        counted_ += bytes;
        return {};
    }

    static PdfResult<void> copy(const PdfResult<ToUnicodeState>& read, ToUnicodeState& state) {
        if (!read) return std::unexpected(read.error());
        state = *read;
        return {};
    }
};

PdfResult<ReadEncoding> read_encoding(const Document& doc, const Dictionary& font,
                                      bool numbered_glyphs, FontSources& sources) {
    const auto value = dict_get_resolved(doc, font, "Encoding");
    if (!value) {
        if (auto table = named_table(dict_get_resolved(doc, font, "BaseFont"))) {
            return ReadEncoding{FontEncoding{std::move(*table)}, {}};
        }
        return ReadEncoding{standard_table(), {}};
    }
    if (const auto bytes = name_or_string(*value)) {
        if (auto table = encoding_table_by_name(*bytes))
            return ReadEncoding{FontEncoding{std::move(*table)}, {}};
        for (const CodecRow& row : kPredefinedCMapCodecs) {
            if (row.encoding == *bytes)
                return ReadEncoding{FontEncoding{FontEncoding::Codec{std::u32string(row.codec)}},
                                    {}};
        }
        if (bytes->find("-UCS2-") != std::string::npos) {
            return ReadEncoding{FontEncoding{FontEncoding::Codec{U"utf-16-be"}}, {}};
        }
        return ReadEncoding{FontEncoding{FontEncoding::Codec{U"/" + bytes_to_text(*bytes)}}, {}};
    }
    const auto dict = value->dictionary();
    if (!dict) return ReadEncoding{standard_table(), {}};
    ReadEncoding read{standard_table(), {}};
    if (auto table = named_table(dict_get_resolved(doc, *dict, "BaseEncoding"))) {
        read.encoding.value = std::move(*table);
    }
    if (const auto differences = dict->find("Differences")) {
        auto effect = sources.differences(*differences, numbered_glyphs);
        if (!effect) return std::unexpected(std::move(effect.error()));
        (*effect)->apply_to(*read.encoding.table());
        read.named = (*effect)->named;
    }
    return read;
}

enum class MapSource : uint8_t { Unusable, None, ToUnicode, Type1Program };

// The ToUnicode map from /ToUnicode, or else from the encoding of an embedded Type 1 program.
PdfResult<MapSource> read_to_unicode(const Document& doc, const Dictionary& font,
                                     ToUnicodeState& state, FontSources& sources) {
    if (const auto to_unicode = dict_get_resolved(doc, font, "ToUnicode")) {
        if (to_unicode->is_stream()) {
            if (auto done = sources.read(*to_unicode, SourceKind::CMap, state); !done) {
                return std::unexpected(std::move(done.error()));
            }
        } else if (auto done = read_tounicode_cmap(prepare_cmap_text(kIdentityCMapBody), state);
                   !done) {
            return std::unexpected(std::move(done.error()));
        }
        return MapSource::ToUnicode;
    }
    const auto subtype = dict_get_resolved(doc, font, "Subtype");
    if (!subtype || !subtype->is_name("Type1")) return MapSource::None;
    const auto descriptor = dict_get_resolved(doc, font, "FontDescriptor");
    if (!descriptor) return MapSource::None;
    switch (descriptor->kind()) {
        case ObjectKind::Null:
        case ObjectKind::Boolean:
        case ObjectKind::Integer:
        case ObjectKind::Real:
            return MapSource::Unusable;
        default:
            break;
    }
    const auto dict = descriptor->dictionary();
    if (!dict || dict->size() == 0) return MapSource::None;
    const auto program = dict_get_resolved(doc, *dict, "FontFile");
    if (!program || !program->is_stream()) return MapSource::None;
    if (auto done = sources.read(*program, SourceKind::Type1Program, state); !done) {
        return std::unexpected(std::move(done.error()));
    }
    return MapSource::Type1Program;
}

// The text a table code finally shows: its entry, each character through the ToUnicode map.
std::u32string shown_text(const std::u32string& entry, const ToUnicodeMap& to_unicode) {
    std::u32string out;
    for (const char32_t c : entry) {
        const std::u32string* mapped = to_unicode.find(c);
        if (mapped) {
            out += *mapped;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// The space code: the first code whose text, after the ToUnicode map, is exactly a blank. A
// font none of whose codes shows a blank has no space code (empty), and the space fallback
// width applies to it: code 32 of many embedded fonts draws a letter.
std::u32string space_key_text(const FontEncoding& encoding, const ToUnicodeMap& to_unicode) {
    if (const FontEncoding::Table* table = encoding.table()) {
        for (char32_t code = 0; code < 256; ++code) {
            if (shown_text(table->entries[code], to_unicode) == U" ") {
                return std::u32string(1, code);
            }
        }
        return {};
    }
    for (const auto& [key, value] : to_unicode.entries()) {
        if (value == U" ") return key;
    }
    // A codec decodes code 32 to a blank, which shows as such unless the map gives it a text.
    if (to_unicode.find(U' ') == nullptr) return U" ";
    return {};
}

// The encoding vector of an embedded Type 1 program sets the codes that /Differences does not
// name, in the table itself. A program with a vector of its own that names no glyph at code 32
// draws nothing there, so that code is no blank.
void apply_program_encoding(FontEncoding::Table& table, const NamedCodes& named,
                            ToUnicodeState& state) {
    bool names_32 = false;
    for (const auto& [key, text] : state.to_unicode.entries()) {
        if (key.size() != 1 || key[0] >= 256) continue;
        if (key[0] == U' ') names_32 = true;
        if (!named.test(key[0])) table.entries[key[0]] = text;
    }
    if (!state.to_unicode.empty() && !names_32 && !named.test(32)) table.entries[32].clear();
    state = ToUnicodeState{};
}

PdfResult<std::optional<CharMap>> read_font(const Document& doc, const Object& font,
                                            FontSources& sources) {
    const auto dict = font.dictionary_or_stream_dictionary();
    if (!dict) return std::nullopt;
    const auto base_font = label_text(doc, *dict, "BaseFont");
    if (!base_font) return std::nullopt;
    const auto subtype = label_text(doc, *dict, "Subtype");
    if (!subtype) return std::nullopt;

    // Type 3 glyphs without a ToUnicode map are often named by their codes.
    const bool numbered_glyphs = *subtype == U"Type3" && !dict->contains("ToUnicode");
    auto read = read_encoding(doc, *dict, numbered_glyphs, sources);
    if (!read) return std::unexpected(std::move(read.error()));
    FontEncoding& encoding = read->encoding;

    ToUnicodeState state;
    const auto source = read_to_unicode(doc, *dict, state, sources);
    if (!source) return std::unexpected(source.error());
    if (*source == MapSource::Unusable) return std::nullopt;

    if (FontEncoding::Table* table = encoding.table()) {
        if (state.code_list.has_negative()) {
            return std::unexpected(other_error("chr() arg not in range"));
        }
        if (*source == MapSource::Type1Program) {
            apply_program_encoding(*table, read->named, state);
        } else {
            // A code the ToUnicode map knows is decoded as itself, so that the map applies to it.
            for (const uint8_t code : state.code_list.low_codes()) {
                table->entries[code] = std::u32string(1, code);
            }
        }
    }

    auto widths = read_font_widths(doc, *dict, encoding, *base_font, *subtype);
    if (!widths) return std::unexpected(std::move(widths.error()));
    if (!*widths) return std::nullopt;

    std::u32string space_key = space_key_text(encoding, state.to_unicode);
    const auto defaults = default_widths(**widths, space_key);
    if (!defaults) return std::nullopt;

    return CharMap{
        .encoding = std::move(encoding),
        .to_unicode = std::move(state.to_unicode),
        .space_key = std::move(space_key),
        .widths = std::move((*widths)->widths),
        .default_width = defaults->default_width,
        .space_width = defaults->space_width,
    };
}

}  // namespace

PdfResult<std::optional<CharMap>> font_char_map(const Document& doc, const Object& font) {
    FontSources sources(doc, SIZE_MAX, nullptr);
    return read_font(doc, font, sources);
}

DocumentFonts::DocumentFonts() : streams_(std::make_unique<FontStreams>()) {}
DocumentFonts::DocumentFonts(DocumentFonts&&) noexcept = default;
DocumentFonts& DocumentFonts::operator=(DocumentFonts&&) noexcept = default;
DocumentFonts::~DocumentFonts() = default;

PageFonts::PageFonts(const Document& doc, DocumentFonts* shared, size_t max_entries,
                     size_t max_bytes)
    : doc_(&doc),
      shared_(shared),
      max_entries_(max_entries),
      max_bytes_(max_bytes),
      own_streams_(shared ? nullptr : std::make_unique<FontStreams>()),
      streams_(shared ? shared->streams_.get() : own_streams_.get()) {
    // A document's fonts are read by its pages only: its account is known from the first one.
    if (streams_->charge.account() == nullptr) streams_->charge = MemoryCharge(doc.memory());
}
PageFonts::PageFonts(PageFonts&&) noexcept = default;
PageFonts& PageFonts::operator=(PageFonts&&) noexcept = default;
PageFonts::~PageFonts() = default;

PdfResult<void> PageFonts::charge(size_t entries, size_t bytes) {
    if (bytes > max_bytes_ - decoded_bytes_) {
        return std::unexpected(limit_error(kFontDataExceeded));
    }
    if (entries > max_entries_ - entries_) {
        return std::unexpected(limit_error("Maximum /ToUnicode size limit reached"));
    }
    decoded_bytes_ += bytes;
    entries_ += entries;
    return {};
}

PdfResult<std::shared_ptr<const CharMap>> PageFonts::map_for(const Object& entry) {
    const Object font = resolve_reference(*doc_, entry);
    if (!font.is_dictionary() && !font.is_stream()) return std::shared_ptr<const CharMap>();
    const uint64_t key = font.identity();
    if (const auto it = by_object_.find(key); it != by_object_.end()) return it->second;
    if (shared_) {
        if (const auto it = shared_->built_.find(key); it != shared_->built_.end()) {
            if (auto charged = charge(it->second.entries, it->second.bytes); !charged) {
                return std::unexpected(std::move(charged.error()));
            }
            by_object_.emplace(key, it->second.map);
            return it->second.map;
        }
    }

    FontSources sources(*doc_, max_bytes_ - decoded_bytes_, streams_);
    auto built = read_font(*doc_, font, sources);
    decoded_bytes_ += sources.counted();
    if (!built) return std::unexpected(std::move(built.error()));
    std::shared_ptr<const CharMap> map;
    size_t added = 0;
    if (*built) {
        CharMap& m = **built;
        added = m.to_unicode.size() + m.widths.size();
        if (added > max_entries_ - entries_) {
            const char* message = m.to_unicode.size() >= m.widths.size()
                                      ? "Maximum /ToUnicode size limit reached"
                                      : "Too many character widths";
            return std::unexpected(PdfError{message, PdfErrorKind::Limit});
        }
        // Kept as long as the page, or the document that caches it.
        if (!streams_->charge.add(added * kBytesPerFontEntry)) {
            return std::unexpected(PdfError{"Font maps beyond memory", PdfErrorKind::Limit});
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
    if (shared_ && added <= DocumentFonts::kMaxCachedEntries - streams_->entries) {
        streams_->entries += added;
        shared_->built_.emplace(key, DocumentFonts::Built{font, map, added, sources.counted()});
    }
    return map;
}

}  // namespace tessivo::cv::pdf
