#pragma once
// PDFs that try to make loading or the OCR fallback cost unbounded time or memory, built at any
// size: the tests build them just past their bounds, bench/hostile/pdf_load.py at full size.

#include <zlib.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "compress.hpp"
#include "pdf_builder.hpp"

namespace tessivo::cv::pdf::testing {

// A file whose page (3) lives in an object stream (4) with `stream_entries` (its /Filter and
// /DecodeParms) and stored data `packed`, which decodes to "3 0 " and the page's dictionary;
// with a cross-reference stream (5).
inline std::string object_stream_file(const std::string& packed,
                                      const std::string& stream_entries) {
    const std::string header = "3 0 ";
    std::string file = "%PDF-1.5\n";
    std::vector<std::size_t> offsets(6, 0);
    const auto add = [&](int number, const std::string& body) {
        offsets[static_cast<std::size_t>(number)] = file.size();
        file += std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
    };
    add(1, "<< /Type /Catalog /Pages 2 0 R >>");
    add(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    add(4, "<< /Type /ObjStm /N 1 /First " + std::to_string(header.size()) + " " + stream_entries +
               " /Length " + std::to_string(packed.size()) + " >>\nstream\n" + packed +
               "\nendstream");
    offsets[5] = file.size();
    // Entries of 1 + 4 + 2 bytes: type, offset or object stream, generation or index.
    std::string entries;
    const auto entry = [&](int type, std::size_t field, int last) {
        entries.push_back(static_cast<char>(type));
        for (int shift = 24; shift >= 0; shift -= 8) {
            entries.push_back(static_cast<char>((field >> shift) & 0xFF));
        }
        entries.push_back(static_cast<char>((last >> 8) & 0xFF));
        entries.push_back(static_cast<char>(last & 0xFF));
    };
    entry(0, 0, 0xFFFF);
    entry(1, offsets[1], 0);
    entry(1, offsets[2], 0);
    entry(2, 4, 0);
    entry(1, offsets[4], 0);
    entry(1, offsets[5], 0);
    file += "5 0 obj\n<< /Type /XRef /Size 6 /Root 1 0 R /W [1 4 2] /Length " +
            std::to_string(entries.size()) + " >>\nstream\n" + entries +
            "\nendstream\nendobj\nstartxref\n" + std::to_string(offsets[5]) + "\n%%EOF\n";
    return file;
}

// The page in a Flate object stream, followed by `padding` blanks.
inline std::string page_in_object_stream(std::size_t padding) {
    return object_stream_file(
        compressed_filler("3 0 << /Type /Page /Parent 2 0 R >>", padding, ' '),
        "/Filter /FlateDecode");
}

// `count` copies of `unit` (for arrays of many elements).
inline std::string repeated(std::string_view unit, std::size_t count) {
    std::string out;
    out.reserve(unit.size() * count);
    for (std::size_t i = 0; i < count; ++i) out += unit;
    return out;
}

// The page in a Flate object stream with an array of `elements` zeros in its dictionary.
inline std::string array_in_object_stream(std::size_t elements) {
    const std::string page =
        "3 0 << /Type /Page /Parent 2 0 R /A [" + repeated("0 ", elements) + "] >>";
    return object_stream_file(zlib_compress(page), "/Filter /FlateDecode");
}

// A plain file (no object stream) whose object 4 is an array of `elements` zeros.
inline std::string array_in_file(std::size_t elements) {
    return one_page_document().object(4, "[" + repeated("0 ", elements) + "]").build();
}

// RunLength data of `bytes` copies of `c` (runs of 128).
inline std::string run_length_repeat(std::size_t bytes, char c) {
    std::string out;
    out.reserve(bytes / 64 + 4);
    for (; bytes >= 128; bytes -= 128) {
        out += static_cast<char>(129);  // 257 - 129 = 128 copies
        out += c;
    }
    if (bytes > 0) {
        out += static_cast<char>(257 - bytes);
        out += c;
    }
    return out;
}

// The page in an object stream with /Filter [/FlateDecode /RunLengthDecode], followed by blanks
// that make the RunLength step produce `expanded` bytes in all.
inline std::string run_length_object_stream(std::size_t expanded) {
    const std::string page = "3 0 << /Type /Page /Parent 2 0 R >>";
    std::string runs;
    runs += static_cast<char>(page.size() - 1);  // a literal run of the page's bytes
    runs += page;
    if (expanded > page.size()) runs += run_length_repeat(expanded - page.size(), ' ');
    runs += static_cast<char>(128);
    return object_stream_file(zlib_compress(runs), "/Filter [/FlateDecode /RunLengthDecode]");
}

// zlib data that inflates to `bytes` zero bytes and then fails: the deflate data is flushed but
// not finished, and 16 bytes that cannot start a block follow, so cutting up to 8 bytes off the
// end never mends it.
inline std::string flate_failing_after(std::size_t bytes) {
    z_stream stream{};
    deflateInit(&stream, Z_BEST_SPEED);
    const std::string block(std::size_t{1} << 20, '\0');
    std::string out;
    std::string chunk(std::size_t{1} << 16, '\0');
    std::size_t left = bytes;
    do {
        const std::size_t take = std::min(left, block.size());
        left -= take;
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data()));
        stream.avail_in = static_cast<uInt>(take);
        do {
            stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
            stream.avail_out = static_cast<uInt>(chunk.size());
            deflate(&stream, left == 0 ? Z_SYNC_FLUSH : Z_NO_FLUSH);
            out.append(chunk.data(), chunk.size() - stream.avail_out);
        } while (stream.avail_out == 0);
    } while (left > 0);
    deflateEnd(&stream);
    out.append(16, '\xFF');  // block type 3 does not exist
    return out;
}

// A PDF without text whose one page shows `images` RGB images of 5000 x 5000 (75,000,000 bytes
// of samples), each a Flate stream that inflates to `inflated` bytes and then fails.
inline std::string failing_images(int images, std::size_t inflated) {
    const std::string data = flate_failing_after(inflated);
    PdfBuilder builder;
    std::string names;
    for (int i = 0; i < images; ++i)
        names += "/Im" + std::to_string(i) + " " + std::to_string(10 + i) + " 0 R ";
    builder.object(1, "<< /Type /Catalog /Pages 2 0 R >>")
        .object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>")
        .object(3,
                "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << " +
                    names + ">> >> >>");
    for (int i = 0; i < images; ++i) {
        builder.stream(10 + i,
                       "/Type /XObject /Subtype /Image /Width 5000 /Height 5000 /ColorSpace "
                       "/DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode",
                       data);
    }
    return builder.build();
}

// A one-page file whose page shows "zanzibar" from a content stream (4) that goes on with
// `lines` copies of `line` (each ending in a line feed): the reader's rebuild of the table reads
// a token at the start of every one of them.
inline std::string padded_page(std::size_t lines, std::string_view line) {
    std::string content = "BT /F1 12 Tf 72 700 Td (zanzibar) Tj ET\n";
    content.reserve(content.size() + lines * (line.size() + 1));
    for (std::size_t i = 0; i < lines; ++i) {
        content += line;
        content += '\n';
    }
    return PdfBuilder()
        .object(1, "<< /Type /Catalog /Pages 2 0 R >>")
        .object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>")
        .object(3,
                "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
                "/Resources << /Font << /F1 5 0 R >> >> >>")
        .stream(4, "", content)
        .object(5, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")
        .build();
}

// The file with the offset after its last "startxref" replaced by nines: it points past the end,
// so the reader must rebuild the table.
inline std::string startxref_nowhere(std::string file) {
    std::size_t at = file.rfind("startxref\n") + 10;
    for (; at < file.size() && file[at] >= '0' && file[at] <= '9'; ++at) file[at] = '9';
    return file;
}

// The file with the table's entry of object `number` (of a table starting at 0) pointing at
// `offset`, where its object does not begin: the reader rebuilds the table when it reads it.
inline std::string entry_moved(std::string file, int number, std::size_t offset) {
    const std::size_t table = file.rfind("xref\n0 ");
    const std::size_t first = file.find('\n', table + 5) + 1;
    char entry[21];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    file.replace(first + static_cast<std::size_t>(number) * 20, 20, entry);
    return file;
}

}  // namespace tessivo::cv::pdf::testing
