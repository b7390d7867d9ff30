#include "bytescan.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessivo::bytescan {
namespace {

// Every length up to five blocks, every target position and start: the four-block steps, the
// single blocks and the tail left to the caller all meet.
TEST(FindEither, AgreesWithAPlainSearchAtEveryPosition) {
    for (size_t size = 0; size <= 80; ++size) {
        for (size_t target = 0; target <= size; ++target) {
            std::string text(size, 'x');
            if (target < size) text[target] = target % 2 == 0 ? '<' : '&';
            for (size_t from = 0; from <= size; ++from) {
                const size_t expected = text.find_first_of("<&", from);
                ASSERT_EQ(find_either(text, from, '<', '&'), expected)
                    << size << " " << target << " " << from;
            }
        }
    }
}

TEST(Lanes, FirstSetLane) {
    Block block = load_block("abcdefghijklmnop");
    EXPECT_EQ(first_lane(block == 'a'), 0u);
    EXPECT_EQ(first_lane(block == 'j'), 9u);
    EXPECT_EQ(first_lane(block == 'p'), 15u);
    EXPECT_EQ(first_lane(block == 'z'), 16u);
    EXPECT_FALSE(any_lane(block == 'z'));
    EXPECT_EQ(lane_bits((block == 'b') | (block == 'o')), (1u << 1) | (1u << 14));
}

}  // namespace
}  // namespace tessivo::bytescan
