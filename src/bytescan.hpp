#pragma once
// Sixteen bytes at a time, for the byte scans on hot paths (GCC vector extensions: SSE2 on
// x86-64, the matching instructions elsewhere). Comparing a Block with a byte gives a mask whose
// lanes are all ones where the comparison holds and zero elsewhere.

#include <bit>
#include <cstdint>
#include <cstring>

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

template <typename Mask>
bool any_lane(const Mask& mask) {
    static_assert(sizeof(Mask) == 16);
    uint64_t halves[2];
    std::memcpy(halves, &mask, sizeof halves);
    return (halves[0] | halves[1]) != 0;
}

// The index of the first set lane, or 16 when none is set.
template <typename Mask>
unsigned first_lane(const Mask& mask) {
    static_assert(sizeof(Mask) == 16);
    if constexpr (std::endian::native == std::endian::little) {
        uint64_t halves[2];
        std::memcpy(halves, &mask, sizeof halves);
        if (halves[0] != 0) return static_cast<unsigned>(std::countr_zero(halves[0])) / 8;
        if (halves[1] != 0) return 8 + static_cast<unsigned>(std::countr_zero(halves[1])) / 8;
        return 16;
    } else {
        unsigned char lanes[16];
        std::memcpy(lanes, &mask, sizeof lanes);
        for (unsigned i = 0; i < 16; ++i) {
            if (lanes[i] != 0) return i;
        }
        return 16;
    }
}

}  // namespace tessivo::bytescan
