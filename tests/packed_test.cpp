/*
 * Tests PackedList, which stores variable-length records that are each written through a
 * PackedWriter callback and read back through a PackedReader in the same field order. The first
 * test cycles through thousands of records mixing empty, binary, maximal and multi-megabyte
 * values. It checks every field, that each record is read to its end, and that the list's capacity
 * stays close to the bytes stored. The second test shows that a for_each callback returning false
 * ends the walk early.
 */
#include "packed.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessivo {
namespace {

// Records read back as written, whatever their bytes and sizes, also across blocks and for a
// record larger than a block.
TEST(PackedList, RecordsComeBackInOrder) {
    struct Record {
        std::string text;
        std::vector<std::string> texts;
        uint64_t number;
        bool flag;
    };
    // Four kinds cover empty values, an embedded NUL and non-UTF-8 bytes, small and maximal
    // numbers, and texts of hundreds of bytes.
    const std::vector<Record> kinds = {
        {"", {}, 0, false},
        {std::string("a\0b", 3), {"", "\xff", "caf\u00e9"}, 127, true},
        {"short", {"one"}, UINT64_MAX, true},
        {std::string(300, 'y'), {std::string(200, '\n')}, 128, false},
    };
    std::vector<Record> records;
    for (int round = 0; round < 5000; ++round) {
        records.push_back(kinds[static_cast<size_t>(round) % kinds.size()]);
        // One 3 MiB record is inserted after round 2500, so it sits between ordinary records on
        // both sides.
        if (round == 2500) records.push_back({std::string(3u << 20, 'x'), {"big"}, 1, true});
    }
    PackedList list;
    for (const Record& r : records) {
        list.add([&](PackedWriter& out) {
            out.text(r.text);
            out.texts(r.texts);
            out.number(r.number);
            out.flag(r.flag);
        });
    }
    EXPECT_EQ(list.size(), records.size());
    size_t i = 0;
    size_t differ = 0;
    list.for_each([&](PackedReader& in) {
        const Record& r = records[i++];
        // Fields are read in the order they were written; done() confirms that no bytes of the
        // record are left unread.
        const bool same = in.view() == r.text && in.texts() == r.texts && in.number() == r.number &&
                          in.flag() == r.flag && in.done();
        // Mismatches are counted so that a single check after the walk covers all records.
        differ += same ? 0 : 1;
    });
    EXPECT_EQ(i, records.size());
    EXPECT_EQ(differ, 0u);
    // The records' own bytes and at most a block or two of unused room.
    EXPECT_LT(list.capacity_bytes(), (size_t{3} << 20) + size_t{5000} * 600 + (size_t{2} << 20));
}

TEST(PackedList, AReadThatSaysFalseStops) {
    PackedList list;
    for (uint64_t n = 0; n < 10; ++n) list.add([&](PackedWriter& out) { out.number(n); });
    std::vector<uint64_t> read;
    list.for_each([&](PackedReader& in) {
        read.push_back(in.number());
        // Returning false after the third number stops for_each, so only 0, 1 and 2 are read. The
        // first test's callback returns nothing and reads every record.
        return read.size() < 3;
    });
    EXPECT_EQ(read, (std::vector<uint64_t>{0, 1, 2}));
}

}  // namespace
}  // namespace tessivo
