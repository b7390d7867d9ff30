#pragma once
// zlib compression for tests that need Flate data, including large outputs made without holding
// them in memory.

#include <zlib.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace tessivo::cv::pdf::testing {

// zlib (window 15) or gzip (window 31) compression of `data`.
inline std::string deflate_with(std::string_view data, int window_bits) {
    z_stream stream{};
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

inline std::string zlib_compress(std::string_view data) {
    return deflate_with(data, 15);
}

// zlib data of `prefix` followed by `count` copies of `filler`.
inline std::string compressed_filler(std::string_view prefix, std::size_t count, char filler) {
    z_stream stream{};
    deflateInit(&stream, Z_BEST_SPEED);
    const std::string block(1 << 20, filler);
    std::string out;
    std::string chunk(1 << 16, '\0');
    const auto feed = [&](std::string_view data, int flush) {
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        stream.avail_in = static_cast<uInt>(data.size());
        do {
            stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
            stream.avail_out = static_cast<uInt>(chunk.size());
            deflate(&stream, flush);
            out.append(chunk.data(), chunk.size() - stream.avail_out);
        } while (stream.avail_out == 0);
    };
    feed(prefix, Z_NO_FLUSH);
    std::size_t left = count;
    do {
        const std::size_t take = std::min(left, block.size());
        left -= take;
        feed(std::string_view(block).substr(0, take), left == 0 ? Z_FINISH : Z_NO_FLUSH);
    } while (left > 0);
    deflateEnd(&stream);
    return out;
}

// zlib data of `blocks` empty stored blocks, then a last stored block holding one space: much
// input that inflates to one byte.
inline std::string empty_stored_blocks(std::size_t blocks) {
    std::string out = "\x78\x01";
    out.reserve(2 + 5 * blocks + 10);
    for (std::size_t i = 0; i < blocks; ++i) out.append("\x00\x00\x00\xff\xff", 5);
    out.append("\x01\x01\x00\xfe\xff ", 6);
    const uLong adler = adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(" "), 1);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(adler >> shift));
    return out;
}

}  // namespace tessivo::cv::pdf::testing
