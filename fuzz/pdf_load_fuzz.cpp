// Loading a stranger's PDF and reading it the way the text extractor does: the trailer, the
// first pages, their dictionaries and resources, every stream reachable from them decoded. The
// same bytes also go through each filter and predictor on their own.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "cv/pdf/document.hpp"
#include "cv/pdf/filters.hpp"

namespace {

using namespace tessivo::cv::pdf;

// Visits the objects below `start` (at most `budget` of them), decoding every stream met.
void walk(const Document& document, const Object& start, int budget) {
    std::vector<Object> pending = {start};
    std::unordered_set<std::uintptr_t> seen;
    while (!pending.empty() && budget-- > 0) {
        const Object object = resolve_reference(document, pending.back());
        pending.pop_back();
        if (!seen.insert(object.identity()).second) continue;
        switch (object.kind()) {
            case ObjectKind::Stream:
                (void)decode_stream(document, object);
                if (const auto dict = object.stream_dictionary()) {
                    for (const auto& [key, value] : dict->entries()) pending.push_back(value);
                }
                break;
            case ObjectKind::Dictionary:
                for (const auto& [key, value] : object.dictionary()->entries()) {
                    if (key != "Parent") pending.push_back(value);
                }
                break;
            case ObjectKind::Array:
                for (const Object& item : object.array_items()) pending.push_back(item);
                break;
            default:
                (void)object.name();
                (void)object.string();
                (void)object.number();
                (void)object.boolean();
                break;
        }
    }
}

void read_pdf(std::string_view bytes) {
    const auto document = load_pdf_document(bytes);
    if (!document) return;
    const Dictionary trailer = document->trailer();
    (void)trailer.contains("Encrypt");
    (void)document->is_decrypted();
    for (const ObjectId id : document->page_ids(3)) {
        const auto page = document->find_object(id);
        if (!page) continue;
        walk(*document, *page, 2000);
    }
}

void run_filters(std::string_view bytes) {
    (void)flate_decode(bytes);
    (void)lzw_decode(bytes);
    (void)ascii_hex_decode(bytes);
    (void)ascii85_filter(bytes);
    (void)run_length_decode(bytes);
    if (bytes.size() >= 2) {
        const auto row = static_cast<std::size_t>(static_cast<unsigned char>(bytes[0]) % 64 + 1);
        const auto pixel = static_cast<std::size_t>(static_cast<unsigned char>(bytes[1]) % 8 + 1);
        (void)png_unpredict(bytes.substr(2), row, pixel);
        (void)tiff_unpredict(std::string(bytes.substr(2)), row, pixel);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    read_pdf(bytes);
    run_filters(bytes);
    return 0;
}
