#include "cv/docx.hpp"

#include <libxml/parser.h>
#include <libxml/xmlreader.h>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "cv/limits.hpp"
#include "cv/textfile.hpp"
#include "pystr.hpp"

namespace tessivo::cv {

namespace {

constexpr const char* kDocumentPart = "word/document.xml";
// The transitional WordprocessingML namespace; documents saved in the strict form use another
// name and give no text.
constexpr std::string_view kMainNamespace =
    "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

std::unexpected<Error> fail(std::string_view what) {
    return std::unexpected(Error{"DOCX: " + std::string(what)});
}

// --- The document part out of the zip archive ---

struct ArchiveDiscard {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryClose {
    void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};
struct SourceFree {
    void operator()(zip_source_t* source) const { zip_source_free(source); }
};

Result<std::string> read_document_part(std::string_view bytes) {
    std::unique_ptr<zip_source_t, SourceFree> source(
        zip_source_buffer_create(bytes.data(), bytes.size(), 0, nullptr));
    if (!source) return fail("the archive cannot be opened");
    std::unique_ptr<zip_t, ArchiveDiscard> archive(
        zip_open_from_source(source.get(), ZIP_RDONLY, nullptr));
    if (!archive) return fail("not a zip archive");
    (void)source.release();  // the archive owns it now

    const zip_int64_t index = zip_name_locate(archive.get(), kDocumentPart, ZIP_FL_ENC_RAW);
    if (index < 0) return fail("no word/document.xml");
    const auto entry_index = static_cast<zip_uint64_t>(index);
    zip_stat_t stat;
    zip_stat_init(&stat);
    constexpr zip_uint64_t kNeeded =
        ZIP_STAT_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
    if (zip_stat_index(archive.get(), entry_index, 0, &stat) != 0 ||
        (stat.valid & kNeeded) != kNeeded)
        return fail("the document part cannot be examined");
    if (stat.encryption_method != ZIP_EM_NONE) return fail("the document part is encrypted");
    // libzip would also decode bzip2, xz and zstd; Word writes only these two.
    if (stat.comp_method != ZIP_CM_STORE && stat.comp_method != ZIP_CM_DEFLATE)
        return fail("unsupported compression method");
    if (stat.size > CV_FILE_SIZE_LIMIT) return fail("the document part is too large");

    std::unique_ptr<zip_file_t, EntryClose> entry(zip_fopen_index(archive.get(), entry_index, 0));
    if (!entry) return fail("the document part cannot be read");
    std::string data(static_cast<size_t>(stat.size), '\0');
    size_t got = 0;
    while (got < data.size()) {
        const zip_int64_t n = zip_fread(entry.get(), data.data() + got, data.size() - got);
        if (n <= 0) return fail("the document part is damaged");
        got += static_cast<size_t>(n);
    }
    // Never more than the declared size: one byte past it must be the end, where libzip also
    // checks the CRC-32. A deflate stream that goes on is refused, however far it would go.
    char past_end;
    if (zip_fread(entry.get(), &past_end, 1) != 0) return fail("the document part is damaged");
    return data;
}

// --- Paragraph text ---

// The paragraphs as they are read. Text is appended to every open paragraph, so nested
// paragraphs would multiply memory: each keeps at most CV_TEXT_CHAR_LIMIT characters with its
// true count and blankness, which is all the gathering needs, and once the kept paragraphs pass
// the bound no later paragraph is stored.
class Paragraphs {
  public:
    static constexpr size_t kNone = static_cast<size_t>(-1);

    // The index of a new paragraph, or kNone when no later paragraph can be kept.
    size_t open() {
        if (bounded_) return kNone;
        paragraphs_.emplace_back();
        open_.push_back(paragraphs_.size() - 1);
        return paragraphs_.size() - 1;
    }

    void close(size_t index) {
        if (index >= paragraphs_.size()) return;  // dropped by the bound
        open_.pop_back();
        // A blank paragraph is never kept. Every paragraph after it is nested in it, so blank
        // too and already gone: it is the last one, and no open element refers to it.
        if (paragraphs_[index].blank) paragraphs_.pop_back();
    }

    // A piece of valid UTF-8 text that counts for every open paragraph.
    void append(std::string_view piece) {
        if (piece.empty()) return;
        const size_t chars = pystr::count_chars(piece);
        const bool blank = pystr::trim_whitespace(piece).empty();
        for (size_t index : open_) {
            Paragraph& p = paragraphs_[index];
            if (p.stored < CV_TEXT_CHAR_LIMIT) {
                const std::string_view kept =
                    pystr::prefix_chars(piece, CV_TEXT_CHAR_LIMIT - p.stored);
                p.text += kept;
                p.stored += kept.size() == piece.size() ? chars : pystr::count_chars(kept);
            }
            p.chars += chars;
            if (!p.blank) {
                nonblank_chars_ += chars;
            } else if (!blank) {
                p.blank = false;
                nonblank_chars_ += p.chars;
            }
        }
        if (!bounded_ && nonblank_chars_ > CV_TEXT_CHAR_LIMIT) drop_unreachable();
    }

    // The non-blank paragraphs in order until their characters pass the bound, the one that
    // passes it included, joined with "\n".
    std::string gather() const {
        std::string out;
        size_t total = 0;
        for (const Paragraph& p : paragraphs_) {
            if (p.blank) continue;
            if (total > 0) out += '\n';
            out += p.text;
            total += p.chars;
            if (total > CV_TEXT_CHAR_LIMIT) break;
        }
        return out;
    }

  private:
    struct Paragraph {
        std::string text;   // the first CV_TEXT_CHAR_LIMIT characters
        size_t stored = 0;  // characters in `text`
        size_t chars = 0;   // every character appended
        bool blank = true;  // only whitespace so far
    };

    // Counts and blankness only grow, so the paragraph at which gathering would stop now is at
    // or after the one where it stops in the end: paragraphs past it are never kept.
    void drop_unreachable() {
        size_t total = 0;
        size_t last = 0;
        for (; last < paragraphs_.size(); ++last) {
            if (!paragraphs_[last].blank) total += paragraphs_[last].chars;
            if (total > CV_TEXT_CHAR_LIMIT) break;
        }
        paragraphs_.resize(last + 1);
        while (!open_.empty() && open_.back() > last) open_.pop_back();
        bounded_ = true;
    }

    std::vector<Paragraph> paragraphs_;
    std::vector<size_t> open_;   // indices of the open paragraphs, outermost first
    size_t nonblank_chars_ = 0;  // characters of the non-blank paragraphs
    bool bounded_ = false;
};

// "\r\n" and then every other "\r" become "\n".
std::string normalize_newlines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') {
            out += text[i];
        } else {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        }
    }
    return out;
}

// Bounds on the markup that libxml2 (2.9) works on in more than linear time, checked in one
// pass before it sees the part. Word writes a few dozen attributes per tag, a few dozen
// namespace declarations per part and no document type.
//
// Every attribute and namespace declaration of a start tag is compared with the ones before it.
constexpr size_t kMaxAttributesPerTag = 4096;
// The same comparisons over the whole part: a part of many tags each just under the bound
// above would still cost a minute.
constexpr uint64_t kMaxAttributePairs = uint64_t{1} << 24;
// A prefix is looked up through every namespace declaration in scope, for every element and
// prefixed attribute; the declarations of the whole part bound those in scope. A picture or a
// shape declares about five, the document element a few dozen.
constexpr size_t kMaxNamespaceDeclarations = 1024;
// Entity values of a document type are parsed as markup where they are used; counting their
// words bounds the attributes they can hold.
constexpr size_t kMaxDocumentTypeWords = 4096;

bool is_xml_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The position after `close` found from `from`, or the end of the text.
size_t past(std::string_view xml, std::string_view close, size_t from) {
    const size_t found = xml.find(close, from);
    return found == std::string_view::npos ? xml.size() : found + close.size();
}

struct MarkupCounts {
    uint64_t attribute_pairs = 0;
    size_t namespace_declarations = 0;
};

// A start tag from its "<": the position after its ">", or an error. An attribute is counted
// by its "=", its name being the last word before it; a value is quoted right after its "=",
// as XML has it, so a stray quote hides nothing (libxml2 stops at it).
std::expected<size_t, std::string_view> scan_start_tag(std::string_view xml, size_t at,
                                                       MarkupCounts& counts) {
    uint64_t attributes = 0;
    bool after_equals = false;
    size_t word = at + 1;  // start of the last word
    bool in_word = false;
    size_t i = at + 1;
    for (; i < xml.size() && xml[i] != '>'; ++i) {
        const char c = xml[i];
        if (c == '=') {
            if (++attributes > kMaxAttributesPerTag) {
                return std::unexpected("a tag with too many attributes");
            }
            const std::string_view name = xml.substr(word, i - word);
            if (name.starts_with("xmlns") &&
                (name.size() == 5 || name[5] == ':' || is_xml_blank(name[5]))) {
                if (++counts.namespace_declarations > kMaxNamespaceDeclarations) {
                    return std::unexpected("too many namespace declarations");
                }
            }
            after_equals = true;
            in_word = false;
        } else if (after_equals && (c == '"' || c == '\'')) {
            i = past(xml, std::string_view(&c, 1), i + 1) - 1;
            after_equals = false;
        } else if (is_xml_blank(c)) {
            in_word = false;
        } else {
            if (!in_word) word = i;
            in_word = true;
            after_equals = false;
        }
    }
    if (attributes > 1) counts.attribute_pairs += attributes * (attributes - 1) / 2;
    if (counts.attribute_pairs > kMaxAttributePairs) {
        return std::unexpected("too many attributes");
    }
    return std::min(i + 1, xml.size());
}

// A document type from its "<!": the position after it, or an error. Its words count quoted
// literals too. Attribute defaults would be added to every tag they name, and a parameter
// entity would bring declarations in uncounted: both are refused.
std::expected<size_t, std::string_view> scan_document_type(std::string_view xml, size_t at) {
    size_t words = 0;
    bool in_word = false;
    char quote = 0;
    int brackets = 0;
    for (size_t i = at + 2; i < xml.size(); ++i) {
        const char c = xml[i];
        if (is_xml_blank(c)) {
            in_word = false;
            continue;
        }
        if (!in_word && ++words > kMaxDocumentTypeWords) {
            return std::unexpected("a document type too large");
        }
        in_word = true;
        if (quote != 0) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '%' && i + 1 < xml.size() && !is_xml_blank(xml[i + 1])) {
            return std::unexpected("a parameter entity in the document type");
        } else if (c == '[') {
            ++brackets;
        } else if (c == ']') {
            --brackets;
        } else if (c == '>' && brackets <= 0) {
            return i + 1;
        } else if (c == '<' && xml.substr(i).starts_with("<!--")) {
            i = past(xml, "-->", i + 4) - 1;
        } else if (c == '<' && xml.substr(i).starts_with("<?")) {
            i = past(xml, "?>", i + 2) - 1;
        } else if (c == '<' && xml.substr(i).starts_with("<!ATTLIST")) {
            return std::unexpected("attribute defaults in the document type");
        }
    }
    return xml.size();
}

// Why the part is refused before parsing, or nothing. One pass over the bytes: comments, CDATA
// sections, processing instructions and end tags are stepped over. Markup that is not
// well-formed is left to libxml2, which refuses it where this scan may lose track.
std::optional<std::string_view> markup_beyond_bounds(std::string_view xml) {
    MarkupCounts counts;
    size_t at = 0;
    while ((at = xml.find('<', at)) != std::string_view::npos) {
        const std::string_view rest = xml.substr(at);
        if (rest.starts_with("<!--")) {
            at = past(xml, "-->", at + 4);
        } else if (rest.starts_with("<![CDATA[")) {
            at = past(xml, "]]>", at + 9);
        } else if (rest.starts_with("<?")) {
            at = past(xml, "?>", at + 2);
        } else if (rest.starts_with("</")) {
            at = past(xml, ">", at + 2);
        } else {
            std::expected<size_t, std::string_view> end = rest.starts_with("<!")
                                                              ? scan_document_type(xml, at)
                                                              : scan_start_tag(xml, at, counts);
            if (!end) return end.error();
            at = *end;
        }
    }
    return std::nullopt;
}

struct OpenElement {
    size_t paragraph = Paragraphs::kNone;  // set for a paragraph element that is stored
    bool is_paragraph = false;
    bool is_text = false;
    bool is_run = false;
    bool has_child = false;
};

// What a tab or a line break in a run stands for: without it the words on either side would
// run together ("Developer" tab "Durban" is not "DeveloperDurban"). Tab stops of the paragraph's
// properties are also called "tab" but stand in no run.
std::string_view run_separator(std::string_view name) {
    if (name == "tab") return "\t";
    if (name == "br" || name == "cr") return "\n";
    return {};
}

struct ReaderFree {
    void operator()(xmlTextReader* reader) const { xmlFreeTextReader(reader); }
};

void ignore_error(void* /*context*/, xmlErrorPtr /*error*/) {}

// libxml2 sets up its process-wide tables (and the locks of its per-thread state) in
// xmlInitParser, which is not safe to run on two threads at once; every reader starts it lazily.
// It runs here once, before this process's first reader, whichever thread gets there first.
void start_libxml2() {
    static const bool started = [] {
        xmlInitParser();
        return true;
    }();
    (void)started;
}

std::string_view as_text(const xmlChar* text) {
    return text == nullptr ? std::string_view()
                           : std::string_view(reinterpret_cast<const char*>(text));
}

// libxml2 reads the part as UTF-8 whatever its declaration says, without network or DTD
// loading. It merges text with the five predefined entities and character references, and
// turns CR LF and lone CR of literal text into LF while a character reference to CR stays CR.
// Its depth limit refuses pathological nesting.
Result<std::string> paragraph_text(std::string_view xml) {
    if (!pystr::is_valid_utf8(xml)) return fail("the document part is not UTF-8");
    // XML allows no U+0000. libxml2 would guess UTF-16 or UCS-4 from zero bytes at the start
    // whatever encoding it is given, and print what it thinks of them.
    if (xml.find('\0') != std::string_view::npos) return fail("the document part holds U+0000");
    if (std::optional<std::string_view> refused = markup_beyond_bounds(xml)) return fail(*refused);
    start_libxml2();
    constexpr int kOptions =
        XML_PARSE_NONET | XML_PARSE_IGNORE_ENC | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    std::unique_ptr<xmlTextReader, ReaderFree> reader(
        xmlReaderForMemory(xml.data(), static_cast<int>(xml.size()), nullptr, "UTF-8", kOptions));
    if (!reader) return fail("the XML reader cannot start");
    xmlTextReaderSetStructuredErrorHandler(reader.get(), ignore_error, nullptr);

    Paragraphs paragraphs;
    std::vector<OpenElement> open;
    bool root_seen = false;
    int status;
    while ((status = xmlTextReaderRead(reader.get())) == 1) {
        switch (xmlTextReaderNodeType(reader.get())) {
            case XML_READER_TYPE_ELEMENT: {
                if (open.empty() && root_seen) return fail("a second document element");
                const bool in_run = !open.empty() && open.back().is_run;
                if (!open.empty()) open.back().has_child = true;
                root_seen = true;
                OpenElement element;
                if (as_text(xmlTextReaderConstNamespaceUri(reader.get())) == kMainNamespace) {
                    const std::string_view name =
                        as_text(xmlTextReaderConstLocalName(reader.get()));
                    element.is_paragraph = name == "p";
                    element.is_text = name == "t";
                    element.is_run = name == "r";
                    if (in_run) paragraphs.append(run_separator(name));
                }
                if (element.is_paragraph) element.paragraph = paragraphs.open();
                if (xmlTextReaderIsEmptyElement(reader.get()) == 1) {
                    if (element.is_paragraph) paragraphs.close(element.paragraph);
                } else {
                    open.push_back(element);
                }
                break;
            }
            case XML_READER_TYPE_END_ELEMENT:
                if (open.empty()) return fail("an end tag without a start");
                if (open.back().is_paragraph) paragraphs.close(open.back().paragraph);
                open.pop_back();
                break;
            case XML_READER_TYPE_TEXT:
            case XML_READER_TYPE_CDATA:
            case XML_READER_TYPE_WHITESPACE:
            case XML_READER_TYPE_SIGNIFICANT_WHITESPACE: {
                std::string_view text = as_text(xmlTextReaderConstValue(reader.get()));
                // libxml2 leaves the line ends of CDATA sections as they are.
                std::string normalised;
                if (xmlTextReaderNodeType(reader.get()) == XML_READER_TYPE_CDATA &&
                    text.find('\r') != std::string_view::npos) {
                    normalised = normalize_newlines(text);
                    text = normalised;
                }
                if (open.empty()) {
                    if (text.find_first_not_of(" \t\n\r") != std::string_view::npos)
                        return fail("text outside the document element");
                } else if (open.back().is_text && !open.back().has_child) {
                    paragraphs.append(text);
                }
                break;
            }
            case XML_READER_TYPE_ENTITY_REFERENCE:
                // Only the five predefined entities have a meaning here, and libxml2 has
                // already replaced those.
                return fail("an undefined entity");
            default:
                break;  // comments, processing instructions, the document type
        }
    }
    if (status != 0) return fail("the document part is not well-formed XML");
    if (!open.empty() || !root_seen) return fail("the document part ends early");
    return paragraphs.gather();
}

}  // namespace

Result<std::string> docx_to_text(std::string_view bytes) {
    Result<std::string> part = read_document_part(bytes);
    if (!part) return part;
    const std::string_view data = *part;
    if (data.starts_with("\xFF\xFE") || data.starts_with("\xFE\xFF")) {
        std::optional<std::string> decoded = decode_utf16_bom(data);
        if (!decoded) return fail("the document part is not UTF-16");
        return paragraph_text(*decoded);
    }
    return paragraph_text(data.starts_with("\xEF\xBB\xBF") ? data.substr(3) : data);
}

}  // namespace tessivo::cv
