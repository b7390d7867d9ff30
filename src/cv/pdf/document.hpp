#pragma once
// The PDF object layer: a document loaded from bytes (qpdf reads the file structure, nothing of
// qpdf shows here), its objects as cheap handles, dictionaries read with every stored key, the
// page map in page-tree order, and reference following. Nothing here throws or prints: a qpdf
// failure met while reading an object reads as the null object or as an absent value.
//
// Names are the decoded bytes of a PDF name WITHOUT the leading "/" (the name /A#20B reads as
// "A B"); dictionary keys are given and returned the same way.
//
// Objects and dictionaries borrow the Document they come from: they must not be used after it is
// destroyed (they then read as null, but nothing else is promised).

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cv/memory_gate.hpp"
#include "cv/pdf/pdf_error.hpp"

class QPDFObject;  // qpdf's object node; only document.cpp looks inside

namespace tessivo::cv::pdf {

// Why a PDF could not be read at all.
enum class PdfTextError : uint8_t {
    encrypted = 0,  // the empty password is refused, or the security handler is unknown
    damaged = 1,    // any other failure
};

// Identifier of an indirect object.
struct ObjectId {
    uint32_t number = 0;
    uint16_t generation = 0;

    // number x 65,536 + generation: unique per identifier.
    uint64_t key() const { return (uint64_t{number} << 16) | generation; }
    friend auto operator<=>(const ObjectId&, const ObjectId&) = default;
};

enum class ObjectKind : uint8_t {
    Null,
    Boolean,
    Integer,
    Real,
    Name,
    String,
    Array,
    Dictionary,
    Stream,
    Reference,
};

class Dictionary;
class Document;

// One PDF object: a shared handle (copying it costs a reference count). An object read from an
// array, a dictionary or the trailer that is stored as an indirect reference has the kind
// Reference and is NOT followed; follow it with resolve_reference (or Document::follow).
// Objects the document gives back from its object table are never references.
class Object {
  public:
    Object() = default;  // the null object

    ObjectKind kind() const;
    bool is_null() const { return kind() == ObjectKind::Null; }
    bool is_reference() const { return kind() == ObjectKind::Reference; }
    bool is_dictionary() const { return kind() == ObjectKind::Dictionary; }
    bool is_stream() const { return kind() == ObjectKind::Stream; }
    bool is_array() const { return kind() == ObjectKind::Array; }

    // The value for its own kind; nothing for an object of another kind.
    std::optional<bool> boolean() const;
    std::optional<int64_t> integer() const;
    std::optional<double> real() const;         // a Real only
    std::optional<double> number() const;       // an Integer or a Real
    std::optional<std::string> name() const;    // bytes, without "/"
    std::optional<std::string> string() const;  // bytes (decrypted)
    std::optional<ObjectId> reference() const;
    // True when this is a name whose bytes are exactly `bare` (given without "/").
    bool is_name(std::string_view bare) const;

    // Arrays: the element count (0 for anything else) and the element at `index` as stored
    // (a null object past the end or for anything else).
    std::size_t array_size() const;
    Object array_item(std::size_t index) const;
    std::vector<Object> array_items() const;

    // The object itself when it is a dictionary; nothing otherwise (a stream is not one).
    std::optional<Dictionary> dictionary() const;
    // The dictionary of a stream; nothing for anything else.
    std::optional<Dictionary> stream_dictionary() const;
    // The dictionary itself, or the dictionary of a stream; nothing otherwise.
    std::optional<Dictionary> dictionary_or_stream_dictionary() const;
    // The stored data of a stream: decrypted but not decoded through its filters. Fails (Read)
    // when the object is not a stream or its data cannot be read.
    PdfResult<std::string> stream_data() const;

    // A number unique to the underlying object while its document lives: two handles of the
    // same dictionary or stream give the same value. For visited sets of direct objects.
    std::uintptr_t identity() const;

  private:
    friend class Dictionary;
    friend class Document;
    Object(std::shared_ptr<QPDFObject> node, bool as_reference)
        : node_(std::move(node)), as_reference_(as_reference) {}

    std::shared_ptr<QPDFObject> node_;
    bool as_reference_ = false;  // stored as an indirect reference: report it, do not follow
};

// A dictionary as stored: keys whose value is null or a reference to a missing object are kept,
// so "present but null" differs from "absent". Keys are in byte order of their names (the file's
// order is not kept by the reader). A cheap handle, like Object.
class Dictionary {
  public:
    std::size_t size() const;
    bool contains(std::string_view key) const;
    // The value as stored (a reference stays a reference); nothing when the key is absent.
    std::optional<Object> find(std::string_view key) const;
    std::vector<std::string> keys() const;
    std::vector<std::pair<std::string, Object>> entries() const;

    // The dictionary as an object, and its identity (see Object::identity).
    Object object() const { return Object(node_, false); }
    std::uintptr_t identity() const { return object().identity(); }

  private:
    friend class Object;
    friend class Document;
    explicit Dictionary(std::shared_ptr<QPDFObject> node) : node_(std::move(node)) {}

    std::shared_ptr<QPDFObject> node_;
};

// A loaded document. Movable; objects taken from it live no longer than it does.
class Document {
  public:
    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;
    ~Document();

    // The trailer dictionary (empty when the reader has none).
    Dictionary trailer() const;
    // True when the reader decrypted the document while loading it (the empty password opened
    // it). A document with an /Encrypt entry that is not decrypted cannot be read.
    bool is_decrypted() const;
    // Set once the reader refused to unpack an object stream for its size: past
    // MAX_OBJECT_STREAM_BYTES, or past MAX_PDF_SYNTAX_ITEMS counted over all the object streams
    // unpacked so far. The objects of a refused stream are absent; a reader of the whole
    // document counts it as damaged.
    std::optional<PdfError> size_refusal() const;
    // The account that the document's parsed objects and decoded streams are charged on: the
    // one it was loaded with, or its own (which only limits it).
    MemoryGate::Account* memory() const;
    // The page objects' identifiers in page-tree order, from the catalog's /Pages, which must be
    // a tree node: a dictionary with a /Kids array (or of /Type /Pages). Below it, every kid
    // that is a reference and not a tree node is listed, whatever it names (a missing object or
    // one that is not a dictionary included). Kids met a second time and direct (not referenced)
    // kids are skipped. With a limit, the walk stops once that many pages are listed: the reader
    // then loads only the objects on the way to them.
    std::vector<ObjectId> page_ids(std::size_t limit = SIZE_MAX) const;
    // The object with this identifier from the object table; nothing when it is missing, fails
    // to load, or is the null object.
    std::optional<Object> find_object(ObjectId id) const;
    // The reader's own reference following: a reference is replaced by the object it names
    // until the result is not a reference (at most 32 hops); nothing when an object is missing
    // or the hop limit is reached. Any other object is returned as it is.
    std::optional<Object> follow(const Object& object) const;

    struct State;  // defined in document.cpp only

  private:
    explicit Document(std::unique_ptr<State> state);
    friend std::expected<Document, PdfTextError> load_pdf_document(std::string_view bytes,
                                                                   MemoryGate::Account* memory);

    std::unique_ptr<State> state_;
};

// The most the reader stores or unpacks, at every step of its filter chain, of one object stream
// or cross-reference stream: past it the objects in that stream cannot be read (they are
// absent); an object stream refused so makes the document count as damaged (size_refusal).
// Real object streams hold kilobytes; 64 MiB keeps what eight workers can hold at once in bounds.
inline constexpr std::size_t MAX_OBJECT_STREAM_BYTES = std::size_t{1} << 26;

// What the reader holds for one parsed syntax item (a number, a name, an array element and its
// handle), charged before it parses them.
inline constexpr uint64_t kBytesPerSyntaxItem = 300;

// Mends a file whose last "startxref" in its final 1,100 bytes has its offset on the same line:
// the copy, of the same length, has a line feed in place of the first blank. Nothing when the
// bytes need no repair.
std::optional<std::string> repair_startxref(std::string_view bytes);

// repair_startxref, then the reader's load. The document borrows `bytes` when they need no
// repair (they must then outlive it) and owns the repaired copy otherwise. The empty password is
// tried on an encrypted file; when refused, or when the security handler is not the standard
// one, the result is `encrypted`; any other failure is `damaged`, and so is a file that holds
// more than MAX_PDF_SYNTAX_ITEMS syntax items (see census.hpp), counted before the reader
// parses any object.
//
// What the reader holds is charged on `memory` (an account of its own with kMemoryAccountLimit
// when none is given, which must outlive the document): a repaired copy, and the parsed objects at
// kBytesPerSyntaxItem for each syntax item of the file and of each object stream unpacked, before
// the reader parses them. A refused charge makes the document damaged (while loading) or an
// object stream refused for its size (see size_refusal).
std::expected<Document, PdfTextError> load_pdf_document(std::string_view bytes,
                                                        MemoryGate::Account* memory = nullptr);
std::expected<Document, PdfTextError> load_pdf_document(
    std::string&& bytes, MemoryGate::Account* memory = nullptr) = delete;

// Follows references one per round through the object table: a value behind at most 31
// references is reached; the 32nd round, a missing object or one that fails to load gives null.
Object resolve_reference(const Document& document, const Object& object);

}  // namespace tessivo::cv::pdf
