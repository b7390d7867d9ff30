#pragma once
// Writes small zip archives for the DOCX tests, with the faults a stranger's file can carry:
// another compression method, the encryption flag, a wrong CRC-32 or a wrong declared size.

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tessivo::testing_support {

struct ZipEntry {
    std::string name;
    std::string data;                       // uncompressed
    uint16_t method = 8;                    // 8 deflates; any other value stores the data as is
    bool encrypted = false;                 // general-purpose flag bit 0
    std::optional<uint32_t> declared_size;  // the uncompressed size written in both headers
    std::optional<uint32_t> crc;            // the CRC-32 written in both headers
};

inline std::string raw_deflate(std::string_view data) {
    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

inline void put16(std::string& out, uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

inline std::string make_zip(const std::vector<ZipEntry>& entries) {
    std::string out;
    std::string directory;
    for (const ZipEntry& e : entries) {
        const std::string stored = e.method == 8 ? raw_deflate(e.data) : e.data;
        const auto crc = e.crc.value_or(static_cast<uint32_t>(crc32(
            0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()))));
        const uint32_t size = e.declared_size.value_or(static_cast<uint32_t>(e.data.size()));
        const auto offset = static_cast<uint32_t>(out.size());
        const uint32_t flags = e.encrypted ? 1 : 0;
        auto common = [&](std::string& s) {
            put16(s, flags);
            put16(s, e.method);
            put32(s, 0x5C210000);  // 2026-01-01 00:00
            put32(s, crc);
            put32(s, static_cast<uint32_t>(stored.size()));
            put32(s, size);
            put16(s, static_cast<uint32_t>(e.name.size()));
            put16(s, 0);  // extra field
        };
        put32(out, 0x04034B50);
        put16(out, 20);
        common(out);
        out += e.name;
        out += stored;

        put32(directory, 0x02014B50);
        put16(directory, 20);
        put16(directory, 20);
        common(directory);
        put16(directory, 0);  // comment
        put16(directory, 0);  // disk
        put16(directory, 0);  // internal attributes
        put32(directory, 0);  // external attributes
        put32(directory, offset);
        directory += e.name;
    }
    const auto directory_offset = static_cast<uint32_t>(out.size());
    out += directory;
    put32(out, 0x06054B50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<uint32_t>(entries.size()));
    put16(out, static_cast<uint32_t>(entries.size()));
    put32(out, static_cast<uint32_t>(directory.size()));
    put32(out, directory_offset);
    put16(out, 0);
    return out;
}

// A Word document whose main part is `document_xml`, beside the parts Word always writes.
inline std::string make_docx(std::string_view document_xml) {
    std::vector<ZipEntry> entries(2);
    entries[0].name = "[Content_Types].xml";
    entries[0].data =
        "<?xml version=\"1.0\"?><Types "
        "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>";
    entries[1].name = "word/document.xml";
    entries[1].data = document_xml;
    return make_zip(entries);
}

inline constexpr std::string_view kWordNamespace =
    "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

// A main document part with `body` inside w:body, the prefix w bound to the main namespace.
inline std::string word_document(std::string_view body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:document xmlns:w=\"" +
           std::string(kWordNamespace) + "\"><w:body>" + std::string(body) +
           "</w:body></w:document>";
}

}  // namespace tessivo::testing_support
