// qpdf parses lazily: any call on a handle can load an object and throw. Every entry point below
// catches and answers with null, an absent value or an empty list, so no qpdf exception leaves
// this file.
#define POINTERHOLDER_TRANSITION 4
// qpdf's JSON.hh does not compile under clang in C++20 and later (a vector of the class inside its
// own definition); nothing here uses qpdf's JSON, so its header is kept out.
#define JSON_HH
class JSON;

#include "cv/pdf/document.hpp"

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFLogger.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFStreamFilter.hh>
#include <qpdf/QPDFXRefEntry.hh>

#include <algorithm>
#include <charconv>
#include <climits>
#include <limits>
#include <map>
#include <stdexcept>
#include <unordered_set>

#include "cv/pdf/census.hpp"
#include "cv/pdf/filters.hpp"
#include "cv/pdf/recovery.hpp"

namespace tessivo::cv::pdf {

namespace {

QPDFObjectHandle handle_of(const std::shared_ptr<QPDFObject>& node) {
    return QPDFObjectHandle(node);
}

// Runs `body`, answering `fallback` for any exception (qpdf's own, a logic error it raises on a
// destroyed document, or running out of memory while it loads an object).
template <typename T, typename Body>
T guarded(T fallback, Body&& body) {
    try {
        return body();
    } catch (...) {
        return fallback;
    }
}

std::string prefixed_key(std::string_view key) {
    std::string full;
    full.reserve(key.size() + 1);
    full += '/';
    full += key;
    return full;
}

// qpdf keeps a real as its text; read it without the C locale's help.
double real_from_text(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double value = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    (void)end;
    if (error == std::errc::result_out_of_range) {
        const bool negative = !text.empty() && text.front() == '-';
        return negative ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity();
    }
    return error == std::errc{} ? value : 0.0;
}

constexpr int kFollowHops = 32;
constexpr int kResolveRounds = 32;

// The reader of one document, with what its object streams have unpacked so far. Every QPDF this
// program makes is one of these (only this file makes them), so the filters below can find it
// from an object the reader owns.
struct Reader : QPDF {
    bool loaded = false;  // the cross-reference data is read: what is unpacked now is objects
    std::size_t items = 0;
    std::optional<PdfError> refusal;  // the first limit that refused an object stream
    MemoryGate::Account* memory = nullptr;
    MemoryCharge objects;   // parsed objects and a repaired copy, for the document's life
    MemoryCharge unpacked;  // the last stream handed to the reader, which it parses next
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Object

ObjectKind Object::kind() const {
    if (!node_) return ObjectKind::Null;
    if (as_reference_) return ObjectKind::Reference;
    return guarded(ObjectKind::Null, [&] {
        switch (handle_of(node_).getTypeCode()) {
            case ::ot_boolean:
                return ObjectKind::Boolean;
            case ::ot_integer:
                return ObjectKind::Integer;
            case ::ot_real:
                return ObjectKind::Real;
            case ::ot_name:
                return ObjectKind::Name;
            case ::ot_string:
                return ObjectKind::String;
            case ::ot_array:
                return ObjectKind::Array;
            case ::ot_dictionary:
                return ObjectKind::Dictionary;
            case ::ot_stream:
                return ObjectKind::Stream;
            default:
                return ObjectKind::Null;
        }
    });
}

std::optional<bool> Object::boolean() const {
    if (kind() != ObjectKind::Boolean) return std::nullopt;
    return guarded(std::optional<bool>{},
                   [&] { return std::optional<bool>(handle_of(node_).getBoolValue()); });
}

std::optional<int64_t> Object::integer() const {
    if (kind() != ObjectKind::Integer) return std::nullopt;
    return guarded(std::optional<int64_t>{}, [&] {
        return std::optional<int64_t>(static_cast<int64_t>(handle_of(node_).getIntValue()));
    });
}

std::optional<double> Object::real() const {
    if (kind() != ObjectKind::Real) return std::nullopt;
    return guarded(std::optional<double>{}, [&] {
        return std::optional<double>(real_from_text(handle_of(node_).getRealValue()));
    });
}

std::optional<double> Object::number() const {
    switch (kind()) {
        case ObjectKind::Integer: {
            const auto value = integer();
            if (!value) return std::nullopt;
            return static_cast<double>(*value);
        }
        case ObjectKind::Real:
            return real();
        default:
            return std::nullopt;
    }
}

std::optional<std::string> Object::name() const {
    if (kind() != ObjectKind::Name) return std::nullopt;
    return guarded(std::optional<std::string>{}, [&] {
        std::string full = handle_of(node_).getName();
        if (!full.empty() && full.front() == '/') full.erase(0, 1);
        return std::optional<std::string>(std::move(full));
    });
}

bool Object::is_name(std::string_view bare) const {
    const auto own = name();
    return own && *own == bare;
}

std::optional<std::string> Object::string() const {
    if (kind() != ObjectKind::String) return std::nullopt;
    return guarded(std::optional<std::string>{},
                   [&] { return std::optional<std::string>(handle_of(node_).getStringValue()); });
}

std::optional<ObjectId> Object::reference() const {
    if (!node_ || !as_reference_) return std::nullopt;
    return guarded(std::optional<ObjectId>{}, [&]() -> std::optional<ObjectId> {
        const QPDFObjGen og = handle_of(node_).getObjGen();
        if (og.getObj() <= 0 || og.getGen() < 0 || og.getGen() > 0xFFFF) return std::nullopt;
        return ObjectId{static_cast<uint32_t>(og.getObj()), static_cast<uint16_t>(og.getGen())};
    });
}

std::size_t Object::array_size() const {
    if (kind() != ObjectKind::Array) return 0;
    return guarded(std::size_t{0}, [&] {
        const int count = handle_of(node_).getArrayNItems();
        return count > 0 ? static_cast<std::size_t>(count) : std::size_t{0};
    });
}

Object Object::array_item(std::size_t index) const {
    if (kind() != ObjectKind::Array || index > static_cast<std::size_t>(INT_MAX)) return {};
    return guarded(Object{}, [&] {
        QPDFObjectHandle item = handle_of(node_).getArrayItem(static_cast<int>(index));
        return Object(item.getObj(), item.isIndirect());
    });
}

std::vector<Object> Object::array_items() const {
    if (kind() != ObjectKind::Array) return {};
    return guarded(std::vector<Object>{}, [&] {
        std::vector<Object> items;
        for (QPDFObjectHandle item : handle_of(node_).getArrayAsVector()) {
            items.push_back(Object(item.getObj(), item.isIndirect()));
        }
        return items;
    });
}

std::optional<Dictionary> Object::dictionary() const {
    if (kind() != ObjectKind::Dictionary) return std::nullopt;
    return Dictionary(node_);
}

std::optional<Dictionary> Object::stream_dictionary() const {
    if (kind() != ObjectKind::Stream) return std::nullopt;
    return guarded(std::optional<Dictionary>{}, [&]() -> std::optional<Dictionary> {
        QPDFObjectHandle dict = handle_of(node_).getDict();
        if (!dict.isDictionary()) return std::nullopt;
        return Dictionary(dict.getObj());
    });
}

std::optional<Dictionary> Object::dictionary_or_stream_dictionary() const {
    if (auto own = dictionary()) return own;
    return stream_dictionary();
}

PdfResult<std::string> Object::stream_data() const {
    const PdfError unreadable{"stream data cannot be read", PdfErrorKind::Read};
    if (kind() != ObjectKind::Stream) return std::unexpected(unreadable);
    return guarded(
        PdfResult<std::string>(std::unexpected(unreadable)), [&]() -> PdfResult<std::string> {
            const std::shared_ptr<Buffer> data = handle_of(node_).getRawStreamData();
            if (!data || data->getSize() == 0) return std::string();
            return std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
        });
}

std::uintptr_t Object::identity() const {
    return reinterpret_cast<std::uintptr_t>(node_.get());
}

// ---------------------------------------------------------------------------------------------
// Dictionary
//
// qpdf answers hasKey and getKeys as if a key with a null value (or with a reference to a missing
// object) were absent; its map form keeps them, so presence is read from there.

std::size_t Dictionary::size() const {
    if (!node_) return 0;
    return guarded(std::size_t{0}, [&] { return handle_of(node_).getDictAsMap().size(); });
}

bool Dictionary::contains(std::string_view key) const {
    return find(key).has_value();
}

std::optional<Object> Dictionary::find(std::string_view key) const {
    if (!node_) return std::nullopt;
    return guarded(std::optional<Object>{}, [&]() -> std::optional<Object> {
        QPDFObjectHandle dict = handle_of(node_);
        const std::string full = prefixed_key(key);
        QPDFObjectHandle value = dict.getKey(full);
        if (!value.isDirectNull()) return Object(value.getObj(), value.isIndirect());
        // A direct null: stored as such, or the answer for a missing key.
        if (dict.getDictAsMap().contains(full)) return Object();
        return std::nullopt;
    });
}

std::vector<std::string> Dictionary::keys() const {
    if (!node_) return {};
    return guarded(std::vector<std::string>{}, [&] {
        std::vector<std::string> keys;
        for (const auto& [key, value] : handle_of(node_).getDictAsMap()) {
            keys.push_back(key.starts_with('/') ? key.substr(1) : key);
        }
        return keys;
    });
}

std::vector<std::pair<std::string, Object>> Dictionary::entries() const {
    if (!node_) return {};
    return guarded(std::vector<std::pair<std::string, Object>>{}, [&] {
        std::vector<std::pair<std::string, Object>> entries;
        for (auto [key, value] : handle_of(node_).getDictAsMap()) {
            entries.emplace_back(key.starts_with('/') ? key.substr(1) : key,
                                 Object(value.getObj(), value.isIndirect()));
        }
        return entries;
    });
}

// ---------------------------------------------------------------------------------------------
// Document

struct Document::State {
    // Declared before the reader: qpdf reads from this buffer until it is destroyed.
    std::string repaired;
    std::string_view source;  // the bytes the reader reads: `repaired` or the caller's
    MemoryGate::Account own{
        kMemoryAccountLimit};  // when the caller gives none; outlives the reader
    Reader reader;
};

Document::Document(std::unique_ptr<State> state) : state_(std::move(state)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Dictionary Document::trailer() const {
    if (!state_) return Dictionary(nullptr);  // moved from
    return guarded(Dictionary(nullptr), [&] {
        QPDFObjectHandle trailer = state_->reader.getTrailer();
        if (!trailer.isDictionary()) return Dictionary(nullptr);
        return Dictionary(trailer.getObj());
    });
}

std::optional<PdfError> Document::size_refusal() const {
    if (!state_) return std::nullopt;
    return state_->reader.refusal;
}

MemoryGate::Account* Document::memory() const {
    return state_ ? state_->reader.memory : nullptr;
}

bool Document::is_decrypted() const {
    if (!state_) return false;
    return guarded(false, [&] { return state_->reader.isEncrypted(); });
}

std::optional<Object> Document::find_object(ObjectId id) const {
    if (!state_ || id.number == 0 || id.number > static_cast<uint32_t>(INT_MAX)) {
        return std::nullopt;
    }
    return guarded(std::optional<Object>{}, [&]() -> std::optional<Object> {
        QPDFObjectHandle found =
            state_->reader.getObject(static_cast<int>(id.number), static_cast<int>(id.generation));
        if (!found.isInitialized() || found.isNull()) return std::nullopt;
        return Object(found.getObj(), false);
    });
}

std::optional<Object> Document::follow(const Object& object) const {
    Object current = object;
    for (int hop = 0; current.is_reference(); ++hop) {
        if (hop == kFollowHops) return std::nullopt;
        const auto id = current.reference();
        if (!id) return std::nullopt;
        auto found = find_object(*id);
        if (!found) return std::nullopt;
        current = std::move(*found);
    }
    return current;
}

std::vector<ObjectId> Document::page_ids(std::size_t limit) const {
    std::vector<ObjectId> pages;
    if (limit == 0) return pages;
    const auto root = trailer().find("Root");
    if (!root) return pages;
    const Object catalog = resolve_reference(*this, *root);
    const auto catalog_dict = catalog.dictionary();
    if (!catalog_dict) return pages;
    const auto top = catalog_dict->find("Pages");
    if (!top) return pages;

    // The kids of a tree node, when the object is one (a dictionary with a /Kids array or of
    // /Type /Pages).
    const auto kids_of = [&](const Object& node) -> std::optional<Object> {
        const auto dict = node.dictionary();
        if (!dict) return std::nullopt;
        if (const auto kids = dict->find("Kids")) {
            Object array = resolve_reference(*this, *kids);
            if (array.is_array()) return array;
        }
        if (const auto type = dict->find("Type"); type && type->is_name("Pages")) return Object();
        return std::nullopt;
    };

    std::unordered_set<uint64_t> visited_ids;
    std::unordered_set<std::uintptr_t> visited_nodes;
    std::vector<Object> pending;  // a stack: kids pushed in reverse order
    const auto push_kids = [&](const Object& kids) {
        const std::vector<Object> items = kids.array_items();
        for (auto item = items.rbegin(); item != items.rend(); ++item) pending.push_back(*item);
    };

    // The top must be a tree node (behind a reference or, tolerated, direct); its kids must be
    // references.
    const Object top_node = resolve_reference(*this, *top);
    const auto top_kids = kids_of(top_node);
    if (!top_kids) return pages;
    if (const auto id = top->reference()) visited_ids.insert(id->key());
    visited_nodes.insert(top_node.identity());
    push_kids(*top_kids);
    while (!pending.empty()) {
        const Object node = std::move(pending.back());
        pending.pop_back();
        const auto id = node.reference();
        if (!id) continue;  // a direct kid has no identifier to list
        if (!visited_ids.insert(id->key()).second) continue;
        const auto target = follow(node);
        if (target) {
            if (const auto kids = kids_of(*target)) {
                if (visited_nodes.insert(target->identity()).second) push_kids(*kids);
                continue;
            }
        }
        pages.push_back(*id);
        if (pages.size() == limit) break;
    }
    return pages;
}

// ---------------------------------------------------------------------------------------------
// Loading

std::optional<std::string> repair_startxref(std::string_view bytes) {
    static constexpr std::string_view kKeyword = "startxref";
    constexpr std::size_t kWindow = 1100;
    const std::size_t n = bytes.size();
    if (n < kKeyword.size()) return std::nullopt;
    const std::size_t window_start = n < kWindow ? 0 : n - kWindow;
    const std::size_t found = bytes.rfind(kKeyword);
    if (found == std::string_view::npos || found < window_start) return std::nullopt;
    const std::size_t p = found + kKeyword.size();
    std::size_t q = p;
    while (q < n && (bytes[q] == ' ' || bytes[q] == '\t')) ++q;
    if (q == n || q == p) return std::nullopt;
    if (bytes[q] < '0' || bytes[q] > '9') return std::nullopt;
    std::string repaired(bytes);
    repaired[p] = '\n';
    for (std::size_t i = p + 1; i < q; ++i) repaired[i] = ' ';
    return repaired;
}

namespace {

// How a Flate step's predictor rows are laid out, read from the reader's /DecodeParms.
struct Rows {
    enum class Predictor : uint8_t { None, Tiff, Png };
    Predictor predictor = Predictor::None;
    std::size_t row_bytes = 0;
    std::size_t pixel_bytes = 1;
};

// Nothing when the parameters cannot be used (the stream then cannot be unpacked).
std::optional<Rows> rows_of(QPDFObjectHandle parms) {
    Rows rows;
    if (!parms.isInitialized() || parms.isNull()) return rows;
    if (!parms.isDictionary()) return std::nullopt;
    const auto entry = [&](const char* key, long long fallback) {
        QPDFObjectHandle value = parms.getKey(key);
        return value.isInteger() ? value.getIntValue() : fallback;
    };
    const long long predictor = entry("/Predictor", 1);
    const long long columns = entry("/Columns", 1);
    const long long colors = entry("/Colors", 1);
    const long long bits = entry("/BitsPerComponent", 8);
    if (predictor == 1) return rows;
    if (columns < 1 || columns > MAX_PREDICTOR_COLUMNS || colors < 1 ||
        colors > MAX_PREDICTOR_COLORS || bits < 1 || bits > MAX_BITS_PER_COMPONENT) {
        return std::nullopt;
    }
    const long long row = (colors * columns * bits + 7) / 8;
    if (row + 1 > MAX_PREDICTOR_ROW) return std::nullopt;
    rows.row_bytes = static_cast<std::size_t>(row);
    rows.pixel_bytes = std::max<std::size_t>(1, rows.row_bytes / static_cast<std::size_t>(columns));
    if (predictor == 2) {
        rows.predictor = Rows::Predictor::Tiff;
    } else if (predictor >= 10 && predictor <= 15) {
        rows.predictor = Rows::Predictor::Png;
    } else {
        return std::nullopt;
    }
    return rows;
}

// One filter of an object or cross-reference stream's chain.
struct ChainStep {
    FilterKind kind = FilterKind::Flate;
    Rows rows;
};

// Thrown where the reader catches it: the objects of that stream are then absent. `limit` tells
// a size limit from damaged data.
struct StreamRefused : std::runtime_error {
    StreamRefused(const std::string& why, bool is_limit)
        : std::runtime_error(why), limit(is_limit) {}
    bool limit;
};

// One step within the object-stream bound, its output charged on `charge`; failures throw.
std::string run_step(const ChainStep& step, std::string_view data, MemoryCharge& charge) {
    PdfResult<std::string> decoded = decode_filter(
        step.kind, data, DecodeLimits{.step_cap = MAX_OBJECT_STREAM_BYTES, .charge = &charge});
    if (!decoded) {
        throw StreamRefused(decoded.error().message, decoded.error().kind == PdfErrorKind::Limit);
    }
    if (step.kind != FilterKind::Flate) return std::move(*decoded);
    if (step.rows.predictor == Rows::Predictor::Tiff) {
        return tiff_unpredict(std::move(*decoded), step.rows.row_bytes, step.rows.pixel_bytes);
    }
    if (step.rows.predictor == Rows::Predictor::Png) {
        // The rows are rewritten into a copy of about the same size.
        MemoryCharge copy(charge.account());
        if (!copy.set(decoded->size() + 3 * (step.rows.row_bytes + 1))) {
            throw StreamRefused("object stream beyond memory", true);
        }
        auto rows = png_unpredict(*decoded, step.rows.row_bytes, step.rows.pixel_bytes);
        if (!rows) throw StreamRefused(rows.error().message, false);
        return std::move(*rows);
    }
    return std::move(*decoded);
}

// Counts the syntax items of an object stream's decoded data against its document's limit,
// before the reader parses them. Past the limit the stream is refused.
void count_object_stream(Reader& reader, std::string_view data) {
    const std::size_t left = MAX_PDF_SYNTAX_ITEMS - std::min(reader.items, MAX_PDF_SYNTAX_ITEMS);
    const std::size_t items = count_items_anywhere(data, left);
    const char* why = nullptr;
    if (items > left) {
        why = "object streams hold too many syntax items";
    } else if (!reader.objects.add(items * kBytesPerSyntaxItem)) {
        why = "object streams beyond memory";
    }
    if (why != nullptr) {
        if (!reader.refusal) reader.refusal = limit_error(why);
        throw StreamRefused(why, true);
    }
    reader.items += items;
}

// The reader unpacks cross-reference and object streams itself. Its own filters have no output
// limit, so a few kilobytes could make it inflate gigabytes: every filter it would run is
// replaced by ours, each step stopping at MAX_OBJECT_STREAM_BYTES, and the last step of an
// object stream's chain counts its syntax items. Content, fonts and images are read raw and go
// through decode_stream.
class BoundedPipeline final : public Pipeline {
  public:
    BoundedPipeline(Pipeline* downstream, ChainStep step, Reader* reader)
        : Pipeline("bounded filter", downstream),
          step_(step),
          reader_(reader),
          input_charge_(reader ? reader->memory : nullptr) {}

    void write(unsigned char const* data, size_t length) override {
        if (length > MAX_OBJECT_STREAM_BYTES - input_.size()) {
            refused("stored stream above the object stream bound");
        }
        if (!grow_charged(input_, input_.size() + length, MAX_OBJECT_STREAM_BYTES, input_charge_)) {
            refused("stored stream beyond memory");
        }
        input_.append(reinterpret_cast<const char*>(data), length);
    }

    void finish() override {
        std::string out;
        MemoryCharge out_charge(input_charge_.account());
        try {
            out = run_step(step_, input_, out_charge);
        } catch (const StreamRefused& failure) {
            if (failure.limit) refused(failure.what());
            throw;
        }
        std::string().swap(input_);
        (void)input_charge_.set(0);
        Pipeline* downstream = getNext();
        // Once loaded, the reader unpacks nothing but object streams.
        const bool last = dynamic_cast<BoundedPipeline*>(downstream) == nullptr;
        if (last && reader_ != nullptr) {
            if (reader_->loaded) count_object_stream(*reader_, out);
            // The reader copies it twice on its way in, and keeps the last copy until it has
            // parsed it.
            if (!reader_->unpacked.set(2 * uint64_t{out.size()})) {
                refused("unpacked stream beyond memory");
            }
        }
        downstream->write(reinterpret_cast<const unsigned char*>(out.data()), out.size());
        std::string().swap(out);
        (void)out_charge.set(0);
        downstream->finish();
    }

  private:
    [[noreturn]] void refused(const std::string& why) {
        if (reader_ != nullptr && reader_->loaded && !reader_->refusal) {
            reader_->refusal = limit_error(why);
        }
        throw StreamRefused(why, true);
    }

    ChainStep step_;
    Reader* reader_;
    std::string input_;
    MemoryCharge input_charge_;
};

class BoundedFilter final : public QPDFStreamFilter {
  public:
    explicit BoundedFilter(FilterKind kind) : kind_(kind) {}

    bool setDecodeParms(QPDFObjectHandle parms) override {
        // The parameters, even a missing entry's null, belong to the stream's document.
        reader_ = static_cast<Reader*>(parms.getOwningQPDF());
        if (kind_ != FilterKind::Flate) return true;
        const std::optional<Rows> rows = rows_of(parms);
        if (!rows) return false;
        rows_ = *rows;
        return true;
    }

    Pipeline* getDecodePipeline(Pipeline* next) override {
        pipeline_ = std::make_unique<BoundedPipeline>(next, ChainStep{kind_, rows_}, reader_);
        return pipeline_.get();
    }

  private:
    FilterKind kind_;
    Rows rows_;
    Reader* reader_ = nullptr;
    std::unique_ptr<BoundedPipeline> pipeline_;
};

// Registered once for the process, before the first document is read.
void bound_reader_filters() {
    static const bool registered = [] {
        for (const char* name : {"FlateDecode", "Fl", "LZWDecode", "LZW", "RunLengthDecode", "RL",
                                 "ASCII85Decode", "A85", "ASCIIHexDecode", "AHx"}) {
            const FilterKind kind = *filter_kind(name);
            QPDF::registerStreamFilter(std::string("/") + name,
                                       [kind] { return std::make_shared<BoundedFilter>(kind); });
        }
        return true;
    }();
    (void)registered;
}

std::shared_ptr<QPDFLogger> silent_logger() {
    auto logger = QPDFLogger::create();
    logger->setInfo(logger->discard());
    logger->setWarn(logger->discard());
    logger->setError(logger->discard());
    return logger;
}

// The reader's failures in setting up decryption: the empty password refused, or a security
// handler it does not know.
bool is_decryption_failure(const QPDFExc& failure) {
    if (failure.getErrorCode() == qpdf_e_password) return true;
    if (failure.getErrorCode() != qpdf_e_unsupported) return false;
    // qpdf names the encryption dictionary as the failing object, or speaks of encryption.
    const std::string_view where = failure.getObject();
    const std::string_view message = failure.getMessageDetail();
    return where.find("encrypt") != std::string_view::npos ||
           message.find("encrypt") != std::string_view::npos;
}

}  // namespace

namespace {

// What the census could not see, checked once the reader has read the cross-reference data and
// before it parses any object: an object whose offset lies in a range the census did not lex
// (stream data, a string, a comment that holds "obj") has that range counted now; an object
// stream stored without a filter, which no filter of ours counts, has its data counted against
// the object streams' limit. False when a limit is passed.
bool check_cross_references(Document::State& state, FileCensus& census) {
    const std::map<QPDFObjGen, QPDFXRefEntry> table = state.reader.getXRefTable();
    std::vector<bool> counted(census.opaque.size(), false);
    std::vector<int> object_streams;  // the entries of one stream are usually adjacent
    for (const auto& [og, entry] : table) {
        if (entry.getType() == 2) {
            const int number = entry.getObjStreamNumber();
            if (object_streams.empty() || object_streams.back() != number) {
                object_streams.push_back(number);
            }
            continue;
        }
        if (entry.getType() != 1 || entry.getOffset() < 0) continue;
        const auto offset = static_cast<std::size_t>(entry.getOffset());
        const auto after = std::upper_bound(
            census.opaque.begin(), census.opaque.end(), offset,
            [](std::size_t at, const ByteRange& range) { return at < range.begin; });
        if (after == census.opaque.begin()) continue;
        const auto index = static_cast<std::size_t>(after - census.opaque.begin()) - 1;
        const ByteRange range = census.opaque[index];
        if (offset >= range.end || counted[index]) continue;
        counted[index] = true;
        const std::size_t items = count_items_anywhere(
            state.source.substr(range.begin, range.end - range.begin), MAX_PDF_SYNTAX_ITEMS);
        census.items += items;
        if (census.items > MAX_PDF_SYNTAX_ITEMS) return false;
        if (!state.reader.objects.add(items * kBytesPerSyntaxItem)) return false;
    }
    if (census.unfiltered.empty()) return true;
    std::sort(object_streams.begin(), object_streams.end());
    object_streams.erase(std::unique(object_streams.begin(), object_streams.end()),
                         object_streams.end());
    for (const int number : object_streams) {
        const auto own = table.find(QPDFObjGen(number, 0));
        if (own == table.end() || own->second.getType() != 1) continue;
        const auto offset =
            static_cast<std::size_t>(std::max<qpdf_offset_t>(0, own->second.getOffset()));
        const auto plain = std::lower_bound(
            census.unfiltered.begin(), census.unfiltered.end(), offset,
            [](const PlainStream& stream, std::size_t at) { return stream.object_offset < at; });
        if (plain == census.unfiltered.end() || plain->object_offset != offset) continue;
        const std::size_t left = MAX_PDF_SYNTAX_ITEMS - state.reader.items;
        const std::size_t items = count_items_anywhere(
            state.source.substr(plain->data.begin, plain->data.end - plain->data.begin), left);
        if (items > left || !state.reader.objects.add(items * kBytesPerSyntaxItem)) return false;
        state.reader.items += items;
    }
    return true;
}

}  // namespace

namespace {

// A document's state before the reader has read anything: the repaired copy and the census
// charged, the census kept for the check after loading.
struct Prepared {
    std::unique_ptr<Document::State> state;
    FileCensus census;
};

std::expected<Prepared, PdfTextError> prepare(std::string_view bytes, MemoryGate::Account* memory) {
    Prepared prepared{std::make_unique<Document::State>(), {}};
    Document::State& state = *prepared.state;
    Reader& reader = state.reader;
    reader.memory = memory ? memory : &state.own;
    reader.objects = MemoryCharge(reader.memory);
    reader.unpacked = MemoryCharge(reader.memory);
    std::optional<std::string> repaired = repair_startxref(bytes);
    if (repaired) {
        if (!reader.objects.add(repaired->size())) return std::unexpected(PdfTextError::damaged);
        state.repaired = std::move(*repaired);
    }
    state.source = repaired ? std::string_view(state.repaired) : bytes;
    // Counted before the reader parses anything: too much syntax is refused as damage.
    prepared.census = census_file(state.source);
    if (prepared.census.items > MAX_PDF_SYNTAX_ITEMS ||
        !reader.objects.add(prepared.census.items * kBytesPerSyntaxItem)) {
        return std::unexpected(PdfTextError::damaged);
    }
    return prepared;
}

// Reads the file's header, cross-reference data and trailer. Unless `may_rebuild`, the reader
// fails where it would rebuild the table from the whole file. Throws what the reader throws.
void open_reader(Document::State& state, bool may_rebuild) {
    state.reader.setLogger(silent_logger());
    state.reader.setSuppressWarnings(true);
    state.reader.setAttemptRecovery(may_rebuild);
    state.reader.processMemoryFile("PDF attachment", state.source.data(), state.source.size(),
                                   nullptr);
}

// True when every entry of the table that names an offset finds its object's header there, so
// that reading an object never makes the reader rebuild the table. An offset of 0 is one the
// reader reads as the null object without looking.
bool entries_hold(Document::State& state) {
    std::size_t skip_budget = MAX_HEADER_SKIP;
    for (const auto& [og, entry] : state.reader.getXRefTable()) {
        if (entry.getType() != 1 || entry.getOffset() == 0) continue;
        if (entry.getOffset() < 0 ||
            !holds_object_header(state.source, static_cast<std::size_t>(entry.getOffset()),
                                 og.getObj(), og.getGen(), skip_budget)) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::expected<Document, PdfTextError> load_pdf_document(std::string_view bytes,
                                                        MemoryGate::Account* memory) {
    try {
        bound_reader_filters();
        auto prepared = prepare(bytes, memory);
        if (!prepared) return std::unexpected(prepared.error());
        // The reader's rebuild of a damaged table can cost the square of the file's size, so it
        // is allowed only once its work is predicted within MAX_XREF_REBUILD_WORK; past that, a
        // file that needs it is damaged. The reader first reads the table without rebuilding.
        bool checked = false;
        try {
            open_reader(*prepared->state, false);
        } catch (const QPDFExc& failure) {
            if (is_decryption_failure(failure) ||
                rebuild_work(prepared->state->source) > MAX_XREF_REBUILD_WORK) {
                throw;
            }
            prepared->state.reset();  // its charges go before the second reader's
            prepared = prepare(bytes, memory);
            if (!prepared) return std::unexpected(prepared.error());
            open_reader(*prepared->state, true);
            checked = true;
        }
        Document::State& state = *prepared->state;
        // An entry that does not hold its object makes the reader rebuild the table when that
        // object is read.
        if (!checked && !entries_hold(state) &&
            rebuild_work(state.source) > MAX_XREF_REBUILD_WORK) {
            return std::unexpected(PdfTextError::damaged);
        }
        // The reader's other recovery (a stream whose /Length is wrong) stays as it was.
        state.reader.setAttemptRecovery(true);
        state.reader.loaded = true;
        FileCensus& census = prepared->census;
        if ((!census.opaque.empty() || !census.unfiltered.empty()) &&
            !check_cross_references(state, census)) {
            return std::unexpected(PdfTextError::damaged);
        }
        // Suppressed warnings are still kept in memory: drop what loading gathered.
        (void)state.reader.getWarnings();
        return Document(std::move(prepared->state));
    } catch (const QPDFExc& failure) {
        return std::unexpected(is_decryption_failure(failure) ? PdfTextError::encrypted
                                                              : PdfTextError::damaged);
    } catch (...) {
        return std::unexpected(PdfTextError::damaged);
    }
}

Object resolve_reference(const Document& document, const Object& object) {
    if (!object.is_reference()) return object;
    Object current = object;
    for (int round = 1; round <= kResolveRounds; ++round) {
        const auto id = current.reference();
        if (!id) return {};
        const auto found = document.find_object(*id);
        if (!found) return {};
        const auto followed = document.follow(*found);
        if (!followed || round == kResolveRounds) return {};
        if (!followed->is_reference()) return *followed;
        current = *followed;
    }
    return {};
}

}  // namespace tessivo::cv::pdf
