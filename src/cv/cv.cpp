#include "cv/cv.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "attachments.hpp"
#include "cv/docx.hpp"
#include "cv/fold.hpp"
#include "cv/limits.hpp"
#include "cv/ocr.hpp"
#include "cv/pdf/images.hpp"
#include "cv/pdf/pdf.hpp"
#include "cv/textfile.hpp"
#include "keywords.hpp"
#include "mime/payload.hpp"
#include "pystr.hpp"

namespace tessivo::cv {

namespace {

enum class Reader : uint8_t { None, Pdf, Docx, Text, Picture };

Reader reader_for(std::string_view extension) {
    if (extension == ".pdf") return Reader::Pdf;
    if (extension == ".docx") return Reader::Docx;
    if (extension == ".txt") return Reader::Text;
    if (extension == ".jpg" || extension == ".jpeg" || extension == ".png") return Reader::Picture;
    return Reader::None;
}

}  // namespace

std::string_view file_extension(std::string_view name) {
    const size_t separator = name.find_last_of("/\\");
    const std::string_view last =
        separator == std::string_view::npos ? name : name.substr(separator + 1);
    const size_t dot = last.rfind('.');
    if (dot == std::string_view::npos) return {};
    // A leading dot, or dots only, start a hidden name rather than an extension.
    if (last.find_first_not_of('.') >= dot) return {};
    return last.substr(dot);
}

std::string read_document_text(DocumentKind kind, std::string_view bytes,
                               const MemoryGate* memory) {
    if (bytes.size() > CV_FILE_SIZE_LIMIT) return {};
    std::string text;
    switch (kind) {
        case DocumentKind::Pdf: {
            MemoryGate::Account account =
                memory ? memory->open() : MemoryGate::Account(kMemoryAccountLimit);
            if (auto pages = pdf::pdf_to_text(bytes, &account)) text = std::move(*pages);
            break;
        }
        case DocumentKind::Docx:
            if (Result<std::string> body = docx_to_text(bytes)) text = std::move(*body);
            break;
        case DocumentKind::Text:
            text = decode_text_file(bytes, CV_TEXT_CHAR_LIMIT);
            break;
    }
    // A folded character may stand for up to 18: the cut counts folded characters, so that one
    // document never gives more than it.
    text = fold_presentation_forms(std::move(text), CV_TEXT_CHAR_LIMIT);
    if (pystr::trim_whitespace(text).empty()) return {};
    return text;
}

std::vector<pdf::Object> page_images(const pdf::Document& document, const pdf::Dictionary& page) {
    std::optional<pdf::Dictionary> resources;
    pdf::Dictionary node = page;
    // A page without resources inherits them; only the first dictionary that has the key counts.
    for (int ancestors = 0;;) {
        if (const std::optional<pdf::Object> stored = node.find("Resources")) {
            resources = pdf::resolve_reference(document, *stored).dictionary_or_stream_dictionary();
            break;
        }
        const std::optional<pdf::Object> parent = node.find("Parent");
        if (!parent || ++ancestors == MAX_RESOURCE_ANCESTORS + 1) break;
        const std::optional<pdf::Dictionary> next =
            pdf::resolve_reference(document, *parent).dictionary();
        if (!next) break;
        node = *next;
    }
    if (!resources) return {};
    const std::optional<pdf::Object> stored = resources->find("XObject");
    if (!stored) return {};
    const std::optional<pdf::Dictionary> xobjects =
        pdf::resolve_reference(document, *stored).dictionary_or_stream_dictionary();
    if (!xobjects) return {};
    std::vector<pdf::Object> streams;
    for (const auto& [name, value] : xobjects->entries()) {
        pdf::Object resolved = pdf::resolve_reference(document, value);
        if (resolved.is_stream()) streams.push_back(std::move(resolved));
    }
    return streams;
}

namespace {

// A JPEG handed on as it is stored: the picture's own header tells its cost.
bool is_dct(const pdf::Dictionary& d) {
    const std::optional<pdf::Object> filter = d.find("Filter");
    if (!filter) return false;
    if (filter->is_name("DCTDecode")) return true;
    return filter->is_array() && filter->array_size() == 1 &&
           filter->array_item(0).is_name("DCTDecode");
}

// What reading a raw image stream holds beside its samples (which their decoding charges), in
// bytes, from its dictionary: the BMP file they become and the picture decoded from it (8 bits of
// gray, else 32 bits); 0 for a JPEG, or when the size is unknown or over the budget (such an
// image is refused before decoding).
uint64_t raw_image_charge(const pdf::Document& document, const pdf::Object& stream) {
    const std::optional<pdf::Dictionary> d = stream.stream_dictionary();
    if (!d || is_dct(*d)) return 0;
    const pdf::IntEntry width = pdf::image_int_entry(document, *d, "Width", 0);
    const pdf::IntEntry height = pdf::image_int_entry(document, *d, "Height", 0);
    if (!width.ok || !height.ok || width.value <= 0 || height.value <= 0) return 0;
    const auto w = static_cast<uint64_t>(width.value);
    const auto h = static_cast<uint64_t>(height.value);
    if (w > MAX_PICTURE_PIXELS || h > MAX_PICTURE_PIXELS || w * h > MAX_PICTURE_PIXELS) return 0;
    const bool gray = pdf::image_components(document, d->find("ColorSpace")) == 1;
    return w * h * (gray ? 3 + 1 : 3 + 4);
}

}  // namespace

namespace {

// The image streams of the first OCR_FALLBACK_PAGES pages in page order, a stream met again
// listed again; none for an encrypted document.
std::vector<pdf::Object> fallback_images(const pdf::Document& document) {
    if (document.trailer().contains("Encrypt") || document.is_decrypted()) return {};
    std::vector<pdf::Object> images;
    for (const pdf::ObjectId id : document.page_ids(OCR_FALLBACK_PAGES)) {
        const std::optional<pdf::Object> found = document.find_object(id);
        if (!found) break;
        const std::optional<pdf::Object> object = document.follow(*found);
        if (!object) break;
        const std::optional<pdf::Dictionary> page = object->dictionary();
        if (!page) break;
        for (pdf::Object& stream : page_images(document, *page))
            images.push_back(std::move(stream));
    }
    return images;
}

// Whether the fallback has pictures to read, found under an account that is closed before an
// OCR engine is taken: a PDF without pictures takes no engine.
bool has_fallback_images(const MemoryGate& memory, std::string_view bytes) {
    MemoryGate::Account account = memory.open();
    const std::expected<pdf::Document, pdf::PdfTextError> document =
        pdf::load_pdf_document(bytes, &account);
    return document && !fallback_images(*document).empty();
}

// The entries that decide what picture a stream's stored bytes decode to, written out as stored:
// everything image_xobject_bytes and the stream filters read of its dictionary. A reference is
// written as one (then what it names), so that two dictionaries written alike are read alike.
// Nothing past kMaxParameterBytes or kMaxParameterDepth: such a stream is known by itself only.
constexpr std::size_t kMaxParameterBytes = 4096;
constexpr int kMaxParameterDepth = 8;

bool describe(const pdf::Document& document, const pdf::Object& object, int depth,
              std::string& out) {
    if (depth > kMaxParameterDepth || out.size() > kMaxParameterBytes) return false;
    const auto counted = [&out](char tag, std::string_view bytes) {
        out += tag;
        out += std::to_string(bytes.size());
        out += ':';
        out += bytes;
    };
    switch (object.kind()) {
        case pdf::ObjectKind::Null:
            out += 'n';
            return true;
        case pdf::ObjectKind::Boolean:
            out += *object.boolean() ? 't' : 'f';
            return true;
        case pdf::ObjectKind::Integer:
            counted('i', std::to_string(*object.integer()));
            return true;
        case pdf::ObjectKind::Real:
            counted('r', fmt::format("{}", *object.real()));
            return true;
        case pdf::ObjectKind::Name:
            counted('/', *object.name());
            return true;
        case pdf::ObjectKind::String:
            counted('(', *object.string());
            return true;
        case pdf::ObjectKind::Reference:
            out += 'R';
            return describe(document, pdf::resolve_reference(document, object), depth + 1, out);
        case pdf::ObjectKind::Array:
            out += '[';
            for (const pdf::Object& item : object.array_items()) {
                if (!describe(document, item, depth + 1, out)) return false;
            }
            out += ']';
            return true;
        case pdf::ObjectKind::Dictionary:
            out += '<';
            for (const auto& [key, value] : object.dictionary()->entries()) {
                counted('/', key);
                if (!describe(document, value, depth + 1, out)) return false;
            }
            out += '>';
            return true;
        case pdf::ObjectKind::Stream:
            break;
    }
    return false;
}

std::optional<std::string> picture_parameters(const pdf::Document& document,
                                              const pdf::Dictionary& d) {
    std::string out;
    for (const char* key :
         {"Subtype", "ImageMask", "Filter", "DecodeParms", "Width", "Height", "BitsPerComponent"}) {
        out += '|';
        const std::optional<pdf::Object> value = d.find(key);
        if (value && !describe(document, *value, 0, out)) return std::nullopt;
    }
    // Of the colour space only its component count is read.
    out += fmt::format("|{}", pdf::image_components(document, d.find("ColorSpace")));
    return out;
}

// A picture stream as it is recognised: by its object, and, where they can be written out, by a
// hash of its stored bytes and its parameters.
struct PictureKey {
    std::uintptr_t identity = 0;
    std::optional<std::string> parameters;
    std::size_t hash = 0;
    pdf::Object stream;
};

// The pictures of one PDF read so far and their texts. Stored bytes are copied only while two
// streams are compared, charged on the document's account.
class ReadPictures {
  public:
    ReadPictures(const pdf::Document& document, MemoryGate::Account& account)
        : document_(document), account_(account) {}

    PictureKey key_of(const pdf::Object& stream) const {
        PictureKey key{
            .identity = stream.identity(), .parameters = {}, .hash = 0, .stream = stream};
        if (by_identity_.contains(key.identity)) return key;
        const std::optional<pdf::Dictionary> d = stream.stream_dictionary();
        if (!d) return key;
        key.parameters = picture_parameters(document_, *d);
        if (!key.parameters) return key;
        MemoryCharge charge(&account_);
        const std::optional<std::string> stored = stored_bytes(stream, charge);
        if (!stored) {
            key.parameters.reset();
            return key;
        }
        key.hash = std::hash<std::string_view>{}(*stored) ^
                   (std::hash<std::string>{}(*key.parameters) * 0x9E3779B97F4A7C15ULL);
        return key;
    }

    // The text of a picture already read with this key; nothing for a new one.
    const std::string* text_of(const PictureKey& key) const {
        if (const auto same = by_identity_.find(key.identity); same != by_identity_.end()) {
            return &pictures_[same->second].text;
        }
        if (!key.parameters) return nullptr;
        const auto [first, last] = by_hash_.equal_range(key.hash);
        for (auto candidate = first; candidate != last; ++candidate) {
            const Picture& read = pictures_[candidate->second];
            if (read.key.parameters == key.parameters && same_stored_bytes(read.key, key)) {
                return &read.text;
            }
        }
        return nullptr;
    }

    // False, with nothing kept, when the account refuses the text.
    [[nodiscard]] bool add(PictureKey key, std::string text) {
        if (!texts_.add(text.capacity())) return false;
        const std::size_t index = pictures_.size();
        by_identity_.emplace(key.identity, index);
        if (key.parameters) by_hash_.emplace(key.hash, index);
        pictures_.push_back(Picture{std::move(key), std::move(text)});
        return true;
    }

    std::size_t count() const { return pictures_.size(); }

  private:
    struct Picture {
        PictureKey key;
        std::string text;
    };

    std::optional<std::string> stored_bytes(const pdf::Object& stream, MemoryCharge& charge) const {
        pdf::PdfResult<std::string> stored = stream.stream_data();
        if (!stored || !charge.add(stored->capacity())) return std::nullopt;
        return std::move(*stored);
    }

    bool same_stored_bytes(const PictureKey& a, const PictureKey& b) const {
        MemoryCharge charge(&account_);
        const std::optional<std::string> left = stored_bytes(a.stream, charge);
        if (!left) return false;
        const std::optional<std::string> right = stored_bytes(b.stream, charge);
        return right && *left == *right;
    }

    const pdf::Document& document_;
    MemoryGate::Account& account_;
    MemoryCharge texts_{&account_};  // the texts kept, each at most CV_TEXT_CHAR_LIMIT characters
    std::vector<Picture> pictures_;
    std::unordered_map<std::uintptr_t, std::size_t> by_identity_;
    std::unordered_multimap<std::size_t, std::size_t> by_hash_;
};

// The fallback's text as it is made: the document's text, then each picture's after a "\n", cut
// to CV_TEXT_CHAR_LIMIT characters (what is added comes folded), its bytes charged on the
// document's account. A picture named many times adds its text again only until the cut.
class FallbackText {
  public:
    FallbackText(std::string text, MemoryGate::Account& account)
        : text_(std::move(text)), chars_(pystr::count_chars(text_)), charge_(&account) {
        full_ = !charge_.set(text_.capacity());
    }

    // No character more fits, or the account refused room for one.
    bool full() const { return full_ || chars_ >= CV_TEXT_CHAR_LIMIT; }

    void add(std::string_view piece) {
        if (full()) return;
        const std::string_view kept = pystr::prefix_chars(piece, CV_TEXT_CHAR_LIMIT - chars_ - 1);
        if (!grow_charged(text_, text_.size() + 1 + kept.size(), kMostBytes, charge_)) {
            full_ = true;
            return;
        }
        text_ += '\n';
        text_ += kept;
        chars_ += 1 + pystr::count_chars(kept);
    }

    std::string take() { return std::move(text_); }

  private:
    static constexpr std::size_t kMostBytes = 4 * CV_TEXT_CHAR_LIMIT;  // UTF-8
    std::string text_;
    std::size_t chars_;
    MemoryCharge charge_;
    bool full_ = false;
};

}  // namespace

std::string ocr_pdf_images(const OcrPool& pool, const MemoryGate& memory, std::string_view bytes,
                           std::string text, const OcrTime& time) {
    if (!has_fallback_images(memory, bytes)) return text;
    // The engine comes before the account: a thread with an open account waits for nothing but
    // the gate. Without OCR nothing would be added.
    const OcrPool::Lease lease = get_ocr_engine(pool);
    if (!lease) return text;
    MemoryGate::Account account = memory.open();
    const std::expected<pdf::Document, pdf::PdfTextError> document =
        pdf::load_pdf_document(bytes, &account);
    if (!document) return text;

    // Pictures are made and read one at a time, while the document is open, so that at most one
    // decoded picture is held. A picture met again, as the same stream (the same logo on every
    // page) or as another stream of the same bytes, is not read again: its text is given again in
    // its place. A PDF has at most MAX_OCR_IMAGES_PER_PDF pictures read, all within one deadline
    // from here; pictures not read by then add nothing, nor does anything past the cut.
    ReadPictures read(*document, account);
    FallbackText out(std::move(text), account);
    pdf::DecodedBytesBudget decoding{pdf::OCR_IMAGE_DECODE_BUDGET};
    const platform::WorkDeadline deadline = time.start();
    for (const pdf::Object& stream : fallback_images(*document)) {
        if (out.full()) break;
        PictureKey key = read.key_of(stream);
        if (const std::string* known = read.text_of(key)) {
            out.add(*known);
            continue;
        }
        if (read.count() == MAX_OCR_IMAGES_PER_PDF) continue;
        if (deadline.passed()) continue;
        // The samples are decoded only while their pixels fit beside the other pictures in
        // flight.
        MemoryCharge held(&account);
        if (!held.set(raw_image_charge(*document, stream))) continue;
        const std::optional<std::string> picture =
            pdf::image_xobject_bytes(*document, stream, decoding);
        if (!picture) continue;
        std::string recognised = ocr_image(lease.engine(), std::move(held), *picture, deadline);
        out.add(recognised);
        if (!read.add(std::move(key), std::move(recognised))) break;
    }
    return out.take();
}

std::string read_cv_texts(const CompiledSearch& search, const mime::Message& message,
                          bool use_ocr) {
    MemoryGate::Account text(search.memory, MemoryGate::Kind::Text);
    MemoryCharge joined(&text);
    return read_cv_texts(search, message, use_ocr, joined);
}

std::string read_cv_texts(const CompiledSearch& search, const mime::Message& message, bool use_ocr,
                          MemoryCharge& joined) {
    std::string out;
    bool kept_any = false;
    for (const attachments::Attachment& attachment : attachments::list_attachments(message)) {
        const Reader reader = reader_for(pystr::to_lower(file_extension(attachment.name)));
        if (reader == Reader::None) continue;
        const std::optional<mime::Bytes> bytes = mime::decoded_payload(*attachment.part);
        if (!bytes || bytes->empty()) continue;
        std::string text;
        switch (reader) {
            case Reader::Pdf:
                text = read_document_text(DocumentKind::Pdf, *bytes, &search.memory);
                if (use_ocr &&
                    pystr::count_chars(pystr::trim_whitespace(text)) < OCR_FALLBACK_THRESHOLD) {
                    text = ocr_pdf_images(search.ocr, search.memory, *bytes, std::move(text));
                }
                break;
            case Reader::Docx:
                text = read_document_text(DocumentKind::Docx, *bytes);
                break;
            case Reader::Text:
                text = read_document_text(DocumentKind::Text, *bytes);
                break;
            case Reader::Picture:
                if (use_ocr) {
                    text = ocr_image(search.ocr, search.memory, *bytes);
                }
                break;
            case Reader::None:
                break;
        }
        if (pystr::trim_whitespace(text).empty()) continue;
        const size_t size = out.size() + (kept_any ? 1 : 0) + text.size();
        // The text is full: neither this attachment nor any after it is read into it.
        if (size > MAX_CV_JOINED_BYTES) break;
        // Charged on the message's text account, which never refuses within MAX_CV_JOINED_BYTES.
        if (!grow_charged(out, size, MAX_CV_JOINED_BYTES, joined)) break;
        if (kept_any) out += '\n';
        out += text;
        kept_any = true;
    }
    fit_charged(out, joined);
    return out;
}

}  // namespace tessivo::cv
