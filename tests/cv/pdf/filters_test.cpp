/*
 * Exercises the PDF stream filters and the stream decoder with table-driven gtest cases. Each
 * decoder (ASCIIHex, ASCII85, RunLength, LZW and Flate) is compared against expected bytes or an
 * expected error message and kind. The limit tests pass DecodeLimits holding a memory charge, a
 * decoded-bytes budget or a work budget to decode_filter, then check what stays charged or
 * remaining. The decode_stream tests build a one-page document with the stream at object 5 and an
 * optional object 6, load it, and decode object 5. That way filter names, arrays, references and
 * predictor parameters are read the way the loader reads them.
 */
#include "cv/pdf/filters.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "compress.hpp"
#include "pdf_builder.hpp"

namespace tessivo::cv::pdf {
namespace {

using testing::compressed_filler;
using testing::deflate_with;
using testing::one_page_document;
using testing::zlib_compress;

// Builds a byte string from integers so cases can hold zeros and values above 127; each value is
// narrowed to char, so 200 becomes the byte 0xC8.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (const int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// Compressed data meant to inflate to count zero bytes; FlateLimits uses it to land exactly on
// MAX_DECODED_BYTES and one byte past it.
std::string compressed_zeros(std::size_t count) {
    return compressed_filler("", count, '\0');
}

// Requires a failure with exactly this message and kind. The label is streamed into each check so
// a failure inside a loop names its case. ASSERT_FALSE returns only from this helper, so the
// calling loop goes on to its next case.
void expect_error(const PdfResult<std::string>& result, std::string_view message, PdfErrorKind kind,
                  std::string_view label = {}) {
    ASSERT_FALSE(result.has_value()) << label;
    EXPECT_EQ(result.error().message, message) << label;
    EXPECT_EQ(result.error().kind, kind) << label;
}

// ---------------------------------------------------------------------------------------------
// ASCIIHex, ASCII85, RunLength

TEST(PdfFilters, AsciiHex) {
    // The odd-digit case traces as 41, 42 and then a lone 4 completed to 40, giving "AB@". The
    // whitespace case skips tab, newline, vertical tab, form feed, carriage return and space, so
    // it reads 41 and then a lone 4.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"41 42 4>zz", "AB@"},  // odd digit completed with 0, everything after ">" ignored
        {"4a4B", "JK"},        {"\t4\n1\v\f\r 4", "A@"}, {"", ""}, {">", ""}, {"  >41", ""},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(ascii_hex_decode(input), expected);
    // The NUL byte is rejected like any character outside the hex digits; the two-argument
    // constructor keeps it inside the string, where a plain literal would end at it.
    for (const std::string& bad : std::vector<std::string>{"4G", "41 4x>", std::string("4\0", 2)}) {
        expect_error(ascii_hex_decode(bad),
                     "Invalid hexadecimal character in ASCIIHexDecode stream", PdfErrorKind::Read,
                     bad);
    }
}

TEST(PdfFilters, Ascii85) {
    // "z" stands for four zero bytes, and a final partial group of n digits yields n - 1 bytes. So
    // "!!!!!!" is one full zero group plus a lone digit that adds nothing.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<~87cURD]i,\"Ebo7~>", "Hello World"},
        {"87cURD]i,\"Ebo7~>", "Hello World"},  // no opening marker
        {"87cURD]i,\"Ebo7", "Hello World"},    // no end marker: the plain form
        {" \n87cU RD]i,\"E\tbo7~ \r>\n ", "Hello World"},
        {"z@:B~>", bytes({0, 0, 0, 0, 'a', 'b'})},
        {"z", bytes({0, 0, 0, 0})},
        {"zz~>", std::string(8, '\0')},
        {"!!!!!!~>", std::string(4, '\0')},  // a final lone digit gives nothing
        {"<~>", ""},                         // the two markers share the tilde
        {"<~~>", ""},
        {"~>", ""},
        {"", ""},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(ascii85_filter(input), expected) << input;
    // A z inside a group, a group too large for 32 bits, a character outside the alphabet, an
    // opening marker with no end, and a tilde not followed by '>' all give one message. Its kind
    // is Other, unlike ASCIIHex errors, which are Read.
    for (const char* bad : {"!z~>", "uuuuu~>", "s8W-\"~>", "ab{cd~>", "<~abc", "ab~c~>"}) {
        expect_error(ascii85_filter(bad), "Ascii85 decode error", PdfErrorKind::Other, bad);
    }
}

// Each filter charges its output on the account of the limits' charge before it allocates it: past
// the account's limit the decoding fails for its size, and within it the output stays charged
// on that charge alone.
TEST(PdfFilters, OutputIsChargedBeforeItIsAllocated) {
    const std::string zeros(1'000'000, 'z');  // four million zero bytes
    // Flate reaches the same four million bytes from compressed input, so the charge has to follow
    // the output size and not the input size.
    const std::string packed = testing::zlib_compress(std::string(4'000'000, 'a'));
    // 0x81 is 129, and a length byte of 129 asks for 257 - 129 = 128 copies of the next byte.
    const std::string runs = std::string(1, '\x81') + 'x';  // 128 copies of "x"
    const struct {
        const char* what;
        FilterKind kind;
        std::string data;
        std::size_t output;
    } cases[] = {
        {"ASCII85 of z", FilterKind::Ascii85, zeros + "~>", 4'000'000},
        {"Flate", FilterKind::Flate, packed, 4'000'000},
        {"RunLength", FilterKind::RunLength, runs, 128},
    };
    for (const auto& c : cases) {
        // An account of half the output: each filter must ask before it allocates and fail with
        // Limit. The account must hold 0 afterwards, so nothing charged on the way to the failure
        // stays held.
        MemoryGate::Account small(c.output / 2);
        MemoryCharge refused(&small);
        const auto failed = decode_filter(c.kind, c.data, DecodeLimits{.charge = &refused});
        ASSERT_FALSE(failed) << c.what;
        EXPECT_EQ(failed.error().kind, PdfErrorKind::Limit) << c.what;
        EXPECT_EQ(small.held(), 0U) << c.what;

        // Three times the output, plus the input and 4096 bytes, leaves room for buffer growth.
        // After success the account holds exactly what kept reports, and that is at least the
        // output size.
        MemoryGate::Account enough(3 * c.output + c.data.size() + 4096);
        MemoryCharge kept(&enough);
        const auto decoded = decode_filter(c.kind, c.data, DecodeLimits{.charge = &kept});
        ASSERT_TRUE(decoded) << c.what;
        EXPECT_EQ(decoded->size(), c.output) << c.what;
        EXPECT_GE(kept.bytes(), c.output) << c.what;
        EXPECT_EQ(enough.held(), kept.bytes()) << c.what << ": nothing else stays charged";
    }
}

// The second argument chooses the form. With true, an absent end marker is reported as
// MissingEndMarker rather than Invalid. With false, the bare digits decode and the marked stream
// is refused as Invalid.
TEST(PdfFilters, Ascii85FormsTellAMissingEndMarker) {
    EXPECT_EQ(ascii85_decode("87cURD]i,\"Ebo7", true).error(), Ascii85Failure::MissingEndMarker);
    EXPECT_EQ(ascii85_decode("87cUR{~>", true).error(), Ascii85Failure::Invalid);
    EXPECT_EQ(ascii85_decode("<~87cURD]i,\"Ebo7~>", false).error(), Ascii85Failure::Invalid);
    EXPECT_EQ(ascii85_decode("87cURD]i,\"Ebo7", false), "Hello World");
}

// First case traced: length byte 2 copies 2 + 1 = 3 bytes "abc", then 253 repeats 'd' 257 - 253 =
// 4 times, and 128 ends the data so "xy" is dropped. Short or truncated runs keep what they have,
// without error.
TEST(PdfFilters, RunLength) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {bytes({2, 'a', 'b', 'c', 253, 'd', 128, 'x', 'y'}), "abcdddd"},
        {bytes({0, 'a', 255, 'b'}), "abb"},  // no end byte
        {bytes({5, 'a', 'b'}), "ab"},        // fewer bytes than the run announces
        {bytes({0, 'a', 200}), "a"},         // a repeat without its byte
        {bytes({128, 0, 'a'}), ""},
        {"", ""},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(run_length_decode(input), expected);
}

// The limit is on the exact total: one run over MAX_DECODED_BYTES fails with Limit, and a total of
// exactly MAX_DECODED_BYTES succeeds.
TEST(PdfFilters, RunLengthOutputLimit) {
    // Each pair repeats one byte 128 times: 585,938 pairs pass 75,000,000 bytes.
    std::string input;
    input.reserve(std::size_t{2} * 585'938);
    for (int i = 0; i < 585'938; ++i) {
        input.push_back(static_cast<char>(129));
        input.push_back('z');
    }
    expect_error(run_length_decode(input), "Limit reached while decompressing.",
                 PdfErrorKind::Limit);
    // Exactly 75,000,000 bytes pass: 585,937 repeats and a copy of 64 bytes.
    input.resize(input.size() - 2);
    // 63 asks for a literal copy of 63 + 1 = 64 bytes, which takes the total from 585,937 × 128 =
    // 74,999,936 to 75,000,000.
    input.push_back(static_cast<char>(63));
    input.append(64, 'c');
    const auto decoded = run_length_decode(input);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->size(), MAX_DECODED_BYTES);
}

// ---------------------------------------------------------------------------------------------
// LZW

// Packs codes most significant bit first, each with its width.
std::string pack_codes(const std::vector<std::pair<int, int>>& codes) {
    std::string out;
    // Pending bits sit at the low end of buffer; bits shifted off the top have already been
    // written. With codes of at most 12 bits, at most 7 + 12 = 19 bits are pending, so 32 bits
    // suffice.
    uint32_t buffer = 0;
    int bits = 0;
    for (const auto& [code, width] : codes) {
        buffer = (buffer << width) | static_cast<uint32_t>(code);
        bits += width;
        while (bits >= 8) {
            out.push_back(static_cast<char>((buffer >> (bits - 8)) & 0xFF));
            bits -= 8;
        }
    }
    // The last partial byte is padded with zero bits on the right, so the decoder sees a few spare
    // bits after the final code.
    if (bits > 0) out.push_back(static_cast<char>((buffer << (8 - bits)) & 0xFF));
    return out;
}

// Every code is packed at 9 bits, the width the table starts with, which holds for these short
// sequences because none reaches the first width change.
std::string nine_bit_codes(std::initializer_list<int> codes) {
    std::vector<std::pair<int, int>> pairs;
    for (const int code : codes) pairs.emplace_back(code, 9);
    return pack_codes(pairs);
}

TEST(PdfFilters, Lzw) {
    // 256 clears the table, 257 ends the data, and new entries start at 258. In the KwKwK case, 65
    // gives "A", then 258 is not yet defined and gives "A" plus its first byte, "AA", which
    // becomes entry 258. The second 258 yields "AA" again, five A's in all.
    const std::vector<std::pair<std::string, std::string>> cases = {
        // The textbook example: "-----A---B" with early change.
        {bytes({0x80, 0x0B, 0x60, 0x50, 0x22, 0x0C, 0x0C, 0x85, 0x01}), "-----A---B"},
        {nine_bit_codes({65, 66}), "AB"},                       // no end code
        {nine_bit_codes({256, 65, 66, 258, 257, 67}), "ABAB"},  // stops at the end code
        {nine_bit_codes({65, 258, 258}), "AAAAA"},              // a code one past the table: KwKwK
        {nine_bit_codes({65, 66, 256, 67, 258}), "ABCCC"},      // clear forgets entry 258 ("AB")
        {nine_bit_codes({256, 257}), ""},
        {"", ""},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(lzw_decode(input), expected);
    // Each bad stream uses a code beyond the next free entry, or uses one past the table with no
    // previous string, as the first code or right after a clear; all three give the same Read
    // error.
    for (const std::string& bad : {nine_bit_codes({258}), nine_bit_codes({256, 300, 300}),
                                   nine_bit_codes({65, 256, 300, 259})}) {
        expect_error(lzw_decode(bad), "LZW code out of range with empty base", PdfErrorKind::Read);
    }
}

// Zeros with every code one past the table: entry k holds k - 256 zeros, the widths grow after
// entries 510, 1022 and 2046, and a full table repeats its last entry of 3,839 zeros.
std::string lzw_zeros(int repeats) {
    // A clear comes first so the table is fresh. The literal 0 then yields one zero and is the
    // base that each one-past code extends by one more zero.
    std::vector<std::pair<int, int>> codes = {{256, 9}, {0, 9}};
    for (int code = 258; code < 4096; ++code) {
        const int width = code <= 510 ? 9 : code <= 1022 ? 10 : code <= 2046 ? 11 : 12;
        codes.emplace_back(code, width);
    }
    // 4095 is the last entry; once the table is full no entry is added, so each repeat outputs its
    // 3,839 zeros again.
    for (int i = 0; i < repeats; ++i) codes.emplace_back(4095, 12);
    return pack_codes(codes);
}

// With 17,617 repeats the total is 7,370,880 + 17,617 × 3,839 = 75,002,543 and passes the
// 75,000,000 limit; 17,616 repeats would stop at 74,998,704.
TEST(PdfFilters, LzwWidthsAndOutputLimit) {
    // Code 0 gives one zero, and codes 258 to 4095 give 2 to 3,839 zeros each. Their sum is 3,839
    // × 3,840 / 2 − 1, and the leading 1 counts code 0.
    constexpr std::size_t kFullTable = 1 + 3839u * 3840u / 2 - 1;  // 7,370,880 zeros
    const auto decoded = lzw_decode(lzw_zeros(10));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->size(), kFullTable + std::size_t{10} * 3839);
    EXPECT_EQ(decoded->find_first_not_of('\0'), std::string::npos);
    // 17,617 more entries pass 75,000,000 bytes.
    expect_error(lzw_decode(lzw_zeros(17'617)), "Limit reached while decompressing",
                 PdfErrorKind::Limit);
}

// ---------------------------------------------------------------------------------------------
// Flate

TEST(PdfFilters, FlateAndItsRecovery) {
    // Two hundred numbered lines give text long enough that cutting the compressed data in half
    // still leaves some output to check.
    std::string text;
    for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + " of the content\n";
    const std::string packed = zlib_compress(text);

    EXPECT_EQ(flate_decode(packed), text);
    std::string bad_checksum = packed;
    // Flipping bits of the last byte damages the trailing Adler-32 checksum, yet the whole text
    // still comes back.
    bad_checksum.back() = static_cast<char>(bad_checksum.back() ^ 0x55);
    EXPECT_EQ(flate_decode(bad_checksum), text);
    // Bytes after the end of the zlib stream are ignored.
    EXPECT_EQ(flate_decode(packed + "garbage after the end"), text);

    // A cut stream gives a prefix of the text rather than an error.
    const auto truncated = flate_decode(std::string_view(packed).substr(0, packed.size() / 2));
    ASSERT_TRUE(truncated.has_value());
    EXPECT_FALSE(truncated->empty());
    EXPECT_TRUE(text.starts_with(*truncated));

    EXPECT_EQ(flate_decode(deflate_with(text, 31)), text);  // a gzip member
    // Input that is not zlib at all decodes to an empty string instead of failing.
    EXPECT_EQ(flate_decode("not compressed at all"), "");
    EXPECT_EQ(flate_decode(""), "");
}

TEST(PdfFilters, FlateLimits) {
    // One byte over MAX_DECODED_BYTES fails with Limit, while exactly that size succeeds, so only
    // output beyond the limit is refused.
    expect_error(flate_decode(compressed_zeros(MAX_DECODED_BYTES + 1)),
                 "Limit reached while decompressing.", PdfErrorKind::Limit);
    const auto at_limit = flate_decode(compressed_zeros(MAX_DECODED_BYTES));
    ASSERT_TRUE(at_limit.has_value());
    EXPECT_EQ(at_limit->size(), MAX_DECODED_BYTES);

    // Corrupt data is recovered only up to 5,000,000 bytes.
    expect_error(flate_decode(std::string(MAX_RECOVERY_INPUT + 1, '\xFF')),
                 "Recovery limit reached while decompressing.", PdfErrorKind::Limit);
    // At exactly MAX_RECOVERY_INPUT bytes the corrupt input is still tried and yields an empty
    // result without error.
    EXPECT_EQ(flate_decode(std::string(MAX_RECOVERY_INPUT, '\xFF')), "");
}

// A hundred short lines, their zlib data, and that data with a wrong checksum, which Flate
// recovers by a second run without the last byte.
struct FlateSample {
    std::string text;
    std::string packed;
    std::string bad_checksum;
};

FlateSample flate_sample() {
    FlateSample sample;
    for (int i = 0; i < 100; ++i) sample.text += "line " + std::to_string(i) + "\n";
    sample.packed = zlib_compress(sample.text);
    sample.bad_checksum = sample.packed;
    sample.bad_checksum.back() = static_cast<char>(sample.bad_checksum.back() ^ 0x55);
    return sample;
}

// A filter run against a budget: whether it decodes, and what the budget has left after it.
struct BudgetCase {
    std::string_view what;
    FilterKind kind;
    std::string data;
    // The starting allowance given to the budget.
    std::size_t budget;
    bool decodes;
    // What remaining must hold after the run; refused runs expect 0.
    std::size_t left;
};

// A budget is charged with every decoding run, the recovery attempts included, and a run that
// would pass what is left fails and leaves nothing.
TEST(PdfFilters, DecodedBytesBudget) {
    const FlateSample sample = flate_sample();
    const std::string& text = sample.text;
    const std::string& bad_checksum = sample.bad_checksum;
    // n is the decoded size, the amount one successful Flate run charges.
    const std::size_t n = text.size();
    const std::string runs = bytes({129, 'a', 129, 'b'});  // RunLength: 256 bytes
    const std::string lzw = bytes({0x80, 0x0B, 0x60, 0x50, 0x22, 0x0C, 0x0C, 0x85, 0x01});
    // RunLength's 256 bytes leave 300 - 256 = 44. The LZW sample decodes to 10 bytes, so 10 leaves
    // 0 and 9 fails. A recovered Flate stream charges n for each of its two runs, so 2n + 5 leaves
    // 5. ASCIIHex succeeds on a zero budget because it is not charged.
    const BudgetCase cases[] = {
        {"Flate, one run", FilterKind::Flate, zlib_compress(text), n, true, 0},
        {"Flate, one run past the budget", FilterKind::Flate, zlib_compress(text), n - 1, false, 0},
        {"a recovered stream pays for both runs", FilterKind::Flate, bad_checksum, 2 * n + 5, true,
         5},
        {"and fails when they pass the budget", FilterKind::Flate, bad_checksum, 2 * n - 1, false,
         0},
        {"RunLength", FilterKind::RunLength, runs, 300, true, 44},
        {"RunLength past the budget", FilterKind::RunLength, runs, 255, false, 0},
        {"LZW", FilterKind::Lzw, lzw, 10, true, 0},
        {"LZW past the budget", FilterKind::Lzw, lzw, 9, false, 0},
        {"ASCIIHex is not charged", FilterKind::AsciiHex, "414243", 0, true, 0},
    };
    for (const auto& c : cases) {
        DecodedBytesBudget budget{c.budget};
        const auto decoded = decode_filter(c.kind, c.data, {.budget = &budget});
        if (c.decodes) {
            EXPECT_TRUE(decoded.has_value()) << c.what;
        } else {
            expect_error(decoded, "Decoding budget exhausted", PdfErrorKind::Limit, c.what);
        }
        // Checked for failures too: a refused run leaves remaining at 0, not at the unspent part.
        EXPECT_EQ(budget.remaining, c.left) << c.what;
    }
}

// Work is charged by the input each step reads before it runs: every Flate attempt reads its
// input again, and a step whose input passes what is left fails and leaves nothing.
TEST(PdfFilters, DecodeWorkBudget) {
    const FlateSample sample = flate_sample();
    const std::string& packed = sample.packed;
    const std::string& bad_checksum = sample.bad_checksum;
    // Here n is the compressed input size, since work is charged on the input each attempt reads.
    const std::size_t n = packed.size();
    const std::string runs = bytes({129, 'a', 129, 'b'});
    // The recovered stream reads n bytes on its first attempt and n - 1 on the second, which drops
    // the last byte, so 2n - 1 is exactly enough and 2n - 2 fails. ASCIIHex is charged its six
    // input bytes even though its output is not charged.
    const BudgetCase cases[] = {
        {"Flate, one run", FilterKind::Flate, packed, n + 3, true, 3},
        {"Flate past the budget", FilterKind::Flate, packed, n - 1, false, 0},
        {"a recovered stream reads its input twice", FilterKind::Flate, bad_checksum, 2 * n - 1,
         true, 0},
        {"and fails when that passes the budget", FilterKind::Flate, bad_checksum, 2 * n - 2, false,
         0},
        {"RunLength", FilterKind::RunLength, runs, 4, true, 0},
        {"RunLength past the budget", FilterKind::RunLength, runs, 3, false, 0},
        {"ASCIIHex", FilterKind::AsciiHex, "414243", 6, true, 0},
        {"ASCIIHex past the budget", FilterKind::AsciiHex, "414243", 5, false, 0},
    };
    for (const auto& c : cases) {
        // remaining holds the allowance and spent counts what was taken; on success spent equals
        // the starting budget minus what is left.
        DecodeWorkBudget work{c.budget, 0};
        const auto decoded = decode_filter(c.kind, c.data, {.work = &work});
        if (c.decodes) {
            EXPECT_TRUE(decoded.has_value()) << c.what;
            EXPECT_EQ(work.spent, c.budget - c.left) << c.what;
        } else {
            expect_error(decoded, "Decoding work budget exhausted", PdfErrorKind::Limit, c.what);
        }
        EXPECT_EQ(work.remaining, c.left) << c.what;
    }
}

// The output buffer grows with the output, not with the input: a megabyte of empty stored
// blocks inflates to one byte on an account that could not hold a buffer the input's size.
TEST(PdfFilters, FlateBufferFollowsTheOutput) {
    // Over a megabyte of empty stored blocks that decodes to a single space.
    const std::string blocks = testing::empty_stored_blocks(200'000);
    ASSERT_GT(blocks.size(), 1'000'000u);
    // The account allows four first-size buffers, and held must stay within one, so the output
    // buffer never grew with the input.
    MemoryGate::Account small(4 * kInflateFirstBuffer);
    MemoryCharge kept(&small);
    const auto decoded = flate_decode(blocks, DecodeLimits{.charge = &kept});
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(*decoded, " ");
    EXPECT_LE(small.held(), kInflateFirstBuffer);
}

// complete is true when the stream ended or the input ran out, and false on a bad header or a
// preset dictionary; a cap of 100 stops one byte past it.
TEST(PdfFilters, InflateCapped) {
    const std::string packed = zlib_compress(std::string(10'000, 'a'));
    const InflateResult whole = inflate_capped(packed);
    EXPECT_TRUE(whole.complete);
    EXPECT_EQ(whole.bytes, std::string(10'000, 'a'));

    const InflateResult capped = inflate_capped(packed, 100);
    EXPECT_EQ(capped.bytes.size(), 101u);  // stops once past the cap

    const InflateResult cut = inflate_capped(std::string_view(packed).substr(0, 5));
    EXPECT_TRUE(cut.complete);  // ends early: what was produced

    std::string corrupt = packed;
    corrupt[0] = 0x79;  // header check fails
    EXPECT_FALSE(inflate_capped(corrupt).complete);
    // A preset dictionary is refused: header 0x78 0xBB with FDICT set.
    EXPECT_FALSE(inflate_capped(bytes({0x78, 0xBB, 0, 0, 0, 1, 0x03, 0x00})).complete);
}

// ---------------------------------------------------------------------------------------------
// decode_stream: filter chains and parameters

struct StreamCase {
    const char* name;
    std::string entries;  // stream dictionary entries besides /Length
    std::string data;
    std::string extra_objects = {};  // object 6, when not empty
};

// Builds a fresh one-page document for each case with the stream as object 5, loads it and decodes
// that object. Load or lookup failures come back as Other errors with their own messages, so a
// broken fixture fails the comparison instead of crashing.
PdfResult<std::string> decode_case(const StreamCase& c) {
    auto builder = one_page_document();
    builder.stream(5, c.entries, c.data);
    if (!c.extra_objects.empty()) builder.object(6, c.extra_objects);
    const std::string file = builder.build();
    const auto document = load_pdf_document(file);
    if (!document) return std::unexpected(PdfError{"load failed", PdfErrorKind::Other});
    const auto stream = document->find_object(ObjectId{5, 0});
    if (!stream) return std::unexpected(PdfError{"no stream", PdfErrorKind::Other});
    return decode_stream(*document, *stream);
}

TEST(PdfDecodeStream, FilterChains) {
    const std::string text = "BT (Hello) Tj ET";
    const std::string packed = zlib_compress(text);
    // Encodes four bytes at a time as five base-85 digits, most significant first, without the "z"
    // shortcut. A final group of n bytes keeps only n + 1 digits, the short form the decoder
    // expects.
    const std::string a85_of_packed = [&] {
        // ASCII85 of the Flate data, written here by the plain algorithm.
        std::string out;
        for (std::size_t i = 0; i < packed.size(); i += 4) {
            uint32_t value = 0;
            const std::size_t n = std::min<std::size_t>(4, packed.size() - i);
            for (std::size_t j = 0; j < 4; ++j) {
                // Missing bytes of the last group count as zero before the digits are taken.
                value = value * 256 + (j < n ? static_cast<unsigned char>(packed[i + j]) : 0u);
            }
            char group[5];
            for (int j = 4; j >= 0; --j) {
                group[j] = static_cast<char>('!' + value % 85);
                value /= 85;
            }
            out.append(group, n + 1);
        }
        return out + "~>";
    }();
    // The abbreviation case traces as AHx giving 02 61 62 63 80, then RL copies 2 + 1 = 3 bytes
    // "abc" and stops at 128. Extra parameter entries beyond the filters are ignored, and image
    // and Crypt filters pass the data unchanged.
    const std::vector<std::pair<StreamCase, std::string>> cases = {
        {{"no filter", "", text}, text},
        {{"empty data whatever the filter", "/Filter /NoSuchFilter", ""}, ""},
        {{"flate", "/Filter /FlateDecode", packed}, text},
        {{"abbreviations", "/Filter [/AHx /RL]", "02616263 80"}, "abc"},
        {{"filter behind a reference", "/Filter 6 0 R", "616263", "/ASCIIHexDecode"}, "abc"},
        {{"chain with no parameters", "/Filter [/A85 /Fl]", a85_of_packed}, text},
        {{"chain with null parameters", "/Filter [/A85 /Fl] /DecodeParms [null null]",
          a85_of_packed},
         text},
        // A single parameter entry for two filters: only the first filter runs.
        {{"one parameter dictionary", "/Filter [/A85 /Fl] /DecodeParms << >>", a85_of_packed},
         packed},
        {{"parameters behind a reference are one entry", "/Filter [/A85 /Fl] /DecodeParms 6 0 R",
          a85_of_packed, "[null null]"},
         packed},
        {{"more parameters than filters", "/Filter /AHx /DecodeParms [null null]", "41"}, "A"},
        {{"image data passes", "/Filter /DCTDecode", "\xFF\xD8 jpeg"}, "\xFF\xD8 jpeg"},
        {{"JPX passes", "/Filter [/JPXDecode]", "jpx"}, "jpx"},
        {{"crypt without a name", "/Filter /Crypt", "data"}, "data"},
        {{"crypt with other parameters", "/Filter /Crypt /DecodeParms << /Other 1 >>", "data"},
         "data"},
    };
    for (const auto& [c, expected] : cases) EXPECT_EQ(decode_case(c), expected) << c.name;

    // A /Filter value that is itself a reference is followed, but references inside a /Filter
    // array are not, and such an array element counts as an unsupported filter.
    const std::vector<std::pair<StreamCase, std::string>> failures = {
        {{"unknown filter", "/Filter /NoSuchFilter", "x"}, "Unsupported filter"},
        {{"CCITT", "/Filter /CCITTFaxDecode", "x"}, "Unsupported filter"},
        {{"CCF", "/Filter /CCF", "x"}, "Unsupported filter"},
        {{"JBIG2", "/Filter /JBIG2Decode", "x"}, "Unsupported filter"},
        {{"filter not a name", "/Filter 42", "x"}, "Unsupported filter"},
        {{"array elements are not followed", "/Filter [6 0 R]", "41", "/AHx"},
         "Unsupported filter"},
        {{"crypt with a name", "/Filter /Crypt /DecodeParms << /Name /Identity >>", "x"},
         "/Crypt filter with /Name or /Type not supported yet"},
        {{"crypt with a null type", "/Filter /Crypt /DecodeParms << /Type null >>", "x"},
         "/Crypt filter with /Name or /Type not supported yet"},
    };
    for (const auto& [c, message] : failures) {
        expect_error(decode_case(c), message, PdfErrorKind::Other, c.name);
    }
    // A filter's own decoding error keeps its kind, Read here, while unsupported filters and
    // /Crypt parameters report Other.
    expect_error(decode_case({"hex", "/Filter /AHx", "4x"}),
                 "Invalid hexadecimal character in ASCIIHexDecode stream", PdfErrorKind::Read);
}

// Object 3 of the one-page document and a default Object are both refused by decode_stream.
TEST(PdfDecodeStream, NotAStream) {
    const std::string file = one_page_document().build();
    const auto document = load_pdf_document(file);
    ASSERT_TRUE(document.has_value());
    EXPECT_FALSE(decode_stream(*document, *document->find_object(ObjectId{3, 0})).has_value());
    EXPECT_FALSE(decode_stream(*document, Object{}).has_value());
}

// Each case's bytes are compressed under /FlateDecode with its parameters. Object 6 always holds
// Predictor 10 with one column, which only the reference case uses.
TEST(PdfDecodeStream, Predictors) {
    struct Case {
        const char* name;
        std::string parms;
        std::string predicted;
        std::string expected;
    };
    // In the first case the third row uses Average, giving 4 + (0 + 11) / 2 = 9, then 4 + (9 + 16)
    // / 2 = 16. The Paeth row's second byte takes up-left 5, giving 3 + 5 = 8, and the Sub row
    // wraps 200 + 100 = 300 to 44. With two bytes per pixel, left is two bytes back, so (6 + 30) /
    // 2 + 1 = 19.
    const std::vector<Case> cases = {
        {"PNG, every row filter", "<< /Predictor 12 /Columns 3 >>",
         bytes({1, 10, 5, 3, 2, 1, 1, 1, 3, 4, 4, 4, 4, 1, 1, 1, 0, 7, 8, 9}),
         bytes({10, 15, 18, 11, 16, 19, 9, 16, 21, 10, 17, 22, 7, 8, 9})},
        {"PNG Paeth picks left and up-left, sums wrap", "<< /Predictor 15 /Columns 2 >>",
         bytes({0, 5, 0, 4, 5, 3, 1, 200, 100}), bytes({5, 0, 10, 8, 200, 44})},
        {"PNG with two bytes per pixel", "<< /Predictor 10 /Columns 2 /Colors 2 >>",
         bytes({0, 10, 20, 30, 40, 3, 1, 1, 1, 1, 1, 1, 2, 3, 4}),
         bytes({10, 20, 30, 40, 6, 11, 19, 26, 1, 2, 4, 6})},
        {"PNG data padded to whole rows", "<< /Predictor 12 /Columns 3 >>",
         bytes({0, 1, 2, 3, 2, 1, 1}), bytes({1, 2, 3, 2, 3, 3})},
        {"PNG predictor given as a real", "<< /Predictor 11.5 /Columns 1 >>", bytes({1, 7}),
         bytes({7})},
        {"TIFF, three colours", "<< /Predictor 2 /Columns 2 /Colors 3 >>",
         bytes({1, 2, 3, 4, 5, 6, 10, 10, 10, 1, 1, 1, 9}),
         bytes({1, 2, 3, 5, 7, 9, 10, 10, 10, 11, 11, 11, 9})},
        // One colour of 1 bit: 0 bytes per pixel is read as 1.
        {"TIFF below one byte per pixel", "<< /Predictor 2 /Columns 16 /BitsPerComponent 1 >>",
         bytes({1, 2, 3, 4}), bytes({1, 3, 3, 7})},
        {"PNG below one byte per pixel", "<< /Predictor 12 /Columns 3 /BitsPerComponent 4 >>",
         bytes({1, 1, 2}), bytes({1, 3})},
        {"predictor 1", "<< /Predictor 1 /Columns 99999999 >>", "as is", "as is"},
        {"no predictor", "<< /Columns 0 >>", "as is", "as is"},
        {"parameters not a dictionary", "42", "as is", "as is"},
        {"parameters behind a reference", "6 0 R", bytes({2, 1, 2, 2}), bytes({1, 3})},
    };
    for (const Case& c : cases) {
        const StreamCase stream{c.name, "/Filter /FlateDecode /DecodeParms " + c.parms,
                                zlib_compress(c.predicted), "<< /Predictor 10 /Columns 1 >>"};
        EXPECT_EQ(decode_case(stream), c.expected) << c.name;
    }
}

// The same small compressed data serves every case, so the message depends only on the parameters.
TEST(PdfDecodeStream, PredictorParameterErrors) {
    struct Case {
        std::string parms;
        std::string message;
        PdfErrorKind kind;
    };
    // A name or null /Predictor gives "bad predictor" of kind Other, while numbers outside the
    // supported set, including 3, 16 and the real 2.5, are Read. Column, colour and row-length
    // limits are Limit. Bits over 16, zero, negative, real, null and dangling-reference values are
    // Read. The first row-length case asks for 250,000 × 16 × 2 = 8,000,000 bytes.
    const std::vector<Case> cases = {
        {"/Predictor /Up", "bad predictor", PdfErrorKind::Other},
        {"/Predictor null", "bad predictor", PdfErrorKind::Other},
        {"/Predictor 3", "Unsupported flatedecode predictor", PdfErrorKind::Read},
        {"/Predictor 16", "Unsupported flatedecode predictor", PdfErrorKind::Read},
        {"/Predictor 2.5", "Unsupported flatedecode predictor", PdfErrorKind::Read},
        {"/Predictor 12 /Columns 250001", "Number of columns exceeds defined limit",
         PdfErrorKind::Limit},
        {"/Predictor 12 /Colors 17", "Color value exceeds limit of 16", PdfErrorKind::Limit},
        {"/Predictor 12 /BitsPerComponent 17", "More than 16 bits per component are not allowed",
         PdfErrorKind::Read},
        {"/Predictor 12 /BitsPerComponent 0", "Expected positive number", PdfErrorKind::Read},
        {"/Predictor 12 /Columns 1.0", "Expected positive number", PdfErrorKind::Read},
        {"/Predictor 12 /Columns -3", "Expected positive number", PdfErrorKind::Read},
        {"/Predictor 12 /Colors null", "Expected positive number", PdfErrorKind::Read},
        {"/Predictor 12 /Colors 99 0 R", "Expected positive number", PdfErrorKind::Read},
        // Columns is checked before Colors is read.
        {"/Predictor 12 /Columns 250001 /Colors 0", "Number of columns exceeds defined limit",
         PdfErrorKind::Limit},
        {"/Predictor 12 /Columns 250000 /Colors 16 /BitsPerComponent 16",
         "Row length exceeds defined limit", PdfErrorKind::Limit},
        {"/Predictor 2 /Columns 250000 /Colors 16", "Row length exceeds defined limit",
         PdfErrorKind::Limit},  // 4,000,000 bytes and the filter byte
    };
    for (const Case& c : cases) {
        const StreamCase stream{c.parms.c_str(),
                                "/Filter /FlateDecode /DecodeParms << " + c.parms + " >>",
                                zlib_compress(bytes({0, 1, 2, 3}))};
        expect_error(decode_case(stream), c.message, c.kind, c.parms);
    }
    // A PNG row filter byte of 5 is outside 0 to 4 and is refused.
    expect_error(decode_case({"PNG filter 5", "/Filter /Fl /DecodeParms << /Predictor 12 >>",
                              zlib_compress(bytes({5, 1}))}),
                 "Unsupported PNG filter", PdfErrorKind::Read);
    // A row of 3,999,984 bytes passes.
    const StreamCase widest{"widest row",
                            "/Filter /Fl /DecodeParms << /Predictor 12 /Columns 249999 /Colors 16 "
                            "/BitsPerComponent 8 >>",
                            zlib_compress(bytes({0, 1}))};
    // 249,999 columns × 16 colours × 1 byte gives 3,999,984 bytes. The data holds only a filter
    // byte and one value, so the rest of the row is padded out to full width.
    const auto widest_row = decode_case(widest);
    ASSERT_TRUE(widest_row.has_value());
    EXPECT_EQ(widest_row->size(), 3'999'984u);
}

// A direct integer is returned as is, and a reference is followed to its integer, so B gives 9
// from object 6. A missing key gives the default, while zero, a string or null fail with Read.
TEST(PdfDecodeStream, DecodeParmPositive) {
    const std::string file = one_page_document()
                                 .object(5, "<< /A 7 /B 6 0 R /C 0 /D (7) /E null >>")
                                 .object(6, "9")
                                 .build();
    const auto document = load_pdf_document(file);
    ASSERT_TRUE(document.has_value());
    const auto parms = document->find_object(ObjectId{5, 0})->dictionary();
    ASSERT_TRUE(parms.has_value());
    EXPECT_EQ(decode_parm_positive(*document, *parms, "A", 1), 7);
    EXPECT_EQ(decode_parm_positive(*document, *parms, "B", 1), 9);
    EXPECT_EQ(decode_parm_positive(*document, *parms, "Z", 4), 4);
    for (const char* key : {"C", "D", "E"}) {
        const auto result = decode_parm_positive(*document, *parms, key, 1);
        ASSERT_FALSE(result.has_value()) << key;
        EXPECT_EQ(result.error().message, "Expected positive number");
        EXPECT_EQ(result.error().kind, PdfErrorKind::Read);
    }
}

}  // namespace
}  // namespace tessivo::cv::pdf
