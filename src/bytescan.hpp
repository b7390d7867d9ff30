#pragma once
// Sixteen bytes at a time, for the byte scans on hot paths (GCC vector extensions: SSE2 on
// x86-64, the matching instructions elsewhere). Comparing a Block with a byte gives a mask whose
// lanes are all ones where the comparison holds and zero elsewhere.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tessivo::bytescan {

using Block = unsigned char __attribute__((vector_size(16)));

// The sixteen bytes at p, which need no alignment.
inline Block load_block(const char* p) {
    Block block;
    std::memcpy(&block, p, sizeof block);
    return block;
}

inline void store_block(char* p, const Block& block) {
    std::memcpy(p, &block, sizeof block);
}

// One bit per lane of a mask, lane 0 lowest.
template <typename Mask>
unsigned lane_bits(const Mask& mask) {
    static_assert(sizeof(Mask) == 16);
#ifdef __SSE2__
    using Chars = char __attribute__((vector_size(16)));
    Chars chars;
    std::memcpy(&chars, &mask, sizeof chars);
    return static_cast<unsigned>(__builtin_ia32_pmovmskb128(chars));
#else
    static_assert(std::endian::native == std::endian::little);
    uint64_t halves[2];
    std::memcpy(halves, &mask, sizeof halves);
    // The top bit of every byte gathered into the top byte of the product.
    const auto gather = [](uint64_t half) {
        return static_cast<unsigned>(((half & 0x8080808080808080u) * 0x0002040810204081u) >> 56);
    };
    return gather(halves[0]) | gather(halves[1]) << 8;
#endif
}

template <typename Mask>
bool any_lane(const Mask& mask) {
    return lane_bits(mask) != 0;
}

// The index of the first set lane, or 16 when none is set.
template <typename Mask>
unsigned first_lane(const Mask& mask) {
    return static_cast<unsigned>(std::countr_zero(lane_bits(mask) | 0x10000u));
}

struct Found {
    size_t pos;
    bool found;
};

// The first q in [from, limit) whose lane is set in the mask that `exact(q)` gives for the
// positions q .. q + 15. `quick(q)` gives a cheaper mask that has at least the lanes of the
// exact one set: stretches of four blocks where it has none are passed over first. Only
// blocks that fit below `limit` are tested: when none has a set lane, the result is not found,
// with pos the first position left untested (less than 16 before limit), which the caller
// looks at itself.
template <typename Quick, typename Exact>
Found find_lane(size_t from, size_t limit, Quick quick, Exact exact) {
    constexpr size_t block = 16;
    size_t q = from;
    while (true) {
        while (q + 4 * block <= limit && !any_lane(quick(q) | quick(q + block) |
                                                   quick(q + 2 * block) | quick(q + 3 * block))) {
            q += 4 * block;
        }
        for (size_t step = 0; step < 4; ++step, q += block) {
            if (q + block > limit) return {q, false};
            const auto mask = exact(q);
            if (any_lane(mask)) return {q + first_lane(mask), true};
        }
    }
}

template <typename Exact>
Found find_lane(size_t from, size_t limit, Exact exact) {
    return find_lane(from, limit, exact, exact);
}

// The first position at `from` or later that holds byte a or byte b, or npos.
inline size_t find_either(std::string_view text, size_t from, char a, char b) {
    const char* const data = text.data();
    const Found found = find_lane(from, text.size(), [&](size_t q) {
        const Block block = load_block(data + q);
        return (block == static_cast<unsigned char>(a)) | (block == static_cast<unsigned char>(b));
    });
    if (found.found) return found.pos;
    for (size_t q = found.pos; q < text.size(); ++q) {
        if (data[q] == a || data[q] == b) return q;
    }
    return std::string_view::npos;
}

}  // namespace tessivo::bytescan
