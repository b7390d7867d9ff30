#pragma once
// Hostile picture files made in tests: JPEG frames that make a decoder allocate or loop, and
// pictures that cost a recogniser far more than their size suggests.

#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace tessivo::testing_support {

inline std::string jpeg_segment(unsigned marker, std::string_view body) {
    const size_t length = body.size() + 2;
    std::string out{'\xFF', static_cast<char>(marker), static_cast<char>(length >> 8),
                    static_cast<char>(length & 0xFF)};
    return out.append(body);
}

// SOI, a quantisation table, a progressive frame of `components` components at full resolution
// and a DC table whose one-bit code "0" means a difference of 0.
inline std::string progressive_head(unsigned width, unsigned height, int components) {
    std::string frame{8,
                      static_cast<char>(height >> 8),
                      static_cast<char>(height & 0xFF),
                      static_cast<char>(width >> 8),
                      static_cast<char>(width & 0xFF),
                      static_cast<char>(components)};
    for (int i = 0; i < components; ++i) frame += {static_cast<char>(i + 1), 0x11, 0};
    std::string dc_table(18, '\0');
    dc_table[1] = 1;  // one code of length 1, for the symbol 0
    return std::string("\xFF\xD8", 2) +
           jpeg_segment(0xDB, std::string(1, '\0') + std::string(64, 1)) +
           jpeg_segment(0xC2, frame) + jpeg_segment(0xC4, dc_table);
}

// A first DC scan of every component, successive approximation 0.
inline std::string dc_scan_header(int components) {
    std::string body(1, static_cast<char>(components));
    for (int i = 0; i < components; ++i) body += {static_cast<char>(i + 1), 0};
    return jpeg_segment(0xDA, body + std::string(3, '\0'));
}

// 289 bytes: a 20000 x 20000 progressive colour frame cut short in its first scan. Decoding it at
// any size needs the coefficients of the whole frame: 2.4 GB.
inline std::string truncated_progressive_jpeg() {
    std::string file = progressive_head(20000, 20000, 3) + dc_scan_header(3);
    return file + std::string(289 - file.size(), '\0');
}

// An 8 x 8 gray progressive file of `scans` complete DC scans (each one bit, padded with ones),
// all valid: only a cap on scans stops it.
inline std::string many_scans_jpeg(int scans) {
    std::string file = progressive_head(8, 8, 1);
    for (int i = 0; i < scans; ++i) file += dc_scan_header(1) + "\x7F";
    return file + "\xFF\xD9";
}

// The same frame, 2048 x 2048, with `scans` scans that hold no data at all.
inline std::string empty_scans_jpeg(int scans) {
    std::string file = progressive_head(2048, 2048, 1);
    for (int i = 0; i < scans; ++i) file += dc_scan_header(1);
    return file + "\xFF\xD9";
}

inline std::string png_chunk(std::string_view type, std::string_view data) {
    std::string out;
    const auto size = static_cast<uint32_t>(data.size());
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(size >> shift);
    out.append(type).append(data);
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(out.data() + 4), 4);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(crc >> shift);
    return out;
}

// An 8-bit PNG (colour type 0 gray, 6 RGBA) whose rows `row(y)` returns, filter byte included.
template <typename Row>
std::string png_of_rows(uint32_t width, uint32_t height, int colour_type, Row row) {
    z_stream z{};
    deflateInit(&z, 9);
    std::string compressed;
    char buffer[1 << 16];
    for (uint32_t y = 0; y <= height; ++y) {
        const std::string data = y < height ? row(y) : std::string();
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        z.avail_in = static_cast<uInt>(data.size());
        do {
            z.next_out = reinterpret_cast<Bytef*>(buffer);
            z.avail_out = sizeof buffer;
            deflate(&z, y < height ? Z_NO_FLUSH : Z_FINISH);
            compressed.append(buffer, sizeof buffer - z.avail_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    std::string header;
    for (const uint32_t v : {width, height}) {
        for (int shift = 24; shift >= 0; shift -= 8) header += static_cast<char>(v >> shift);
    }
    header += {8, static_cast<char>(colour_type), 0, 0, 0};
    return std::string("\x89PNG\r\n\x1A\n", 8) + png_chunk("IHDR", header) +
           png_chunk("IDAT", compressed) + png_chunk("IEND", "");
}

// A PNG bomb: `side` x `side` RGBA, all zero; a few hundred KB for 8000 x 8000.
inline std::string png_bomb(uint32_t side) {
    return png_of_rows(side, side, 6, [side](uint32_t) { return std::string(1 + 4 * side, '\0'); });
}

// A picture of gray noise: tens of thousands of tangled shapes once thresholded.
inline std::string noise_png(uint32_t side) {
    std::mt19937 random(side);
    return png_of_rows(side, side, 0, [side, &random](uint32_t) {
        std::string row(1 + side, '\0');
        for (size_t i = 1; i < row.size(); ++i) row[i] = static_cast<char>(random() & 0xFF);
        return row;
    });
}

}  // namespace tessivo::testing_support
