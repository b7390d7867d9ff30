/*
 * Tests loading PDF bytes into a `Document`: startxref repair, failures classified as damaged or
 * encrypted, decryption with an empty user password, and objects unpacked from object streams.
 * Size bounds are covered: a bomb in an object stream or too many syntax items yields a recorded
 * refusal or a damaged file. Other cases cover typed access through `Object` and the dictionary
 * view, reference following, and the page-tree walk behind `page_ids`. Inputs come from corpus
 * fixtures or from `PdfBuilder`, and each test first loads and then queries the document.
 */
#include "cv/pdf/document.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "compress.hpp"
#include "cv/pdf/census.hpp"
#include "cv/pdf/recovery.hpp"
#include "hostile_pdfs.hpp"
#include "pdf_builder.hpp"

namespace tessivo::cv::pdf {
namespace {

using testing::array_in_file;
using testing::array_in_object_stream;
using testing::compressed_filler;
using testing::one_page_document;
using testing::page_in_object_stream;
using testing::PdfBuilder;
using testing::repeated;
using testing::run_length_object_stream;

// Reads in binary mode so the PDF bytes reach the parser unchanged; a missing file yields an empty
// string.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// TESSIVO_CORPUS_DIR must be defined by the build for fixtures to resolve.
std::string fixture(const std::string& name) {
    return read_file(std::string(TESSIVO_CORPUS_DIR) + "/pdf/" + name);
}

// A missing object records a test failure but returns a default `Object`, so the test continues
// and its later checks still run.
Object object_of(const Document& document, uint32_t number) {
    const auto found = document.find_object(ObjectId{number, 0});
    EXPECT_TRUE(found.has_value()) << "object " << number;
    return found.value_or(Object{});
}

// ---------------------------------------------------------------------------------------------
// repair_startxref

TEST(PdfRepairStartxref, MendsOnlyTheLastKeywordWithItsOffsetOnTheSameLine) {
    // The 200 bytes of filler keep the keyword away from the start of the input.
    const std::string filler(200, 'x');
    struct Case {
        std::string input;
        std::optional<std::string> expected;
    };
    // A repair turns the first blank after the keyword into a line feed and the rest into spaces.
    // "\t \t" becomes "\n  ", so the size never changes. In the last two cases the keyword starts
    // exactly 1,100 bytes and then 1,101 bytes before the end.
    const std::vector<Case> cases = {
        {filler + "startxref 1234\n%%EOF", filler + "startxref\n1234\n%%EOF"},
        {filler + "startxref\t \t1234\n%%EOF", filler + "startxref\n  1234\n%%EOF"},
        {filler + "startxref\n1234\n%%EOF", std::nullopt},  // already on its own line
        {filler + "startxref x1234", std::nullopt},         // a letter after the blank
        {filler + "startxref1234", std::nullopt},           // digits glued to the keyword
        {filler + "startxref   ", std::nullopt},            // blanks up to the end
        {filler + "startxref", std::nullopt},               // keyword at the very end
        {"startxre", std::nullopt},                         // shorter than the keyword
        {"", std::nullopt},
        // Only the last keyword counts, even when an earlier one could be mended.
        {"startxref 12\n" + filler + "startxref\n34\n", std::nullopt},
        // Whole keyword in the final 1,100 bytes: found; one byte earlier: not looked at.
        {"startxref 5" + std::string(1100 - 11, '\n'), "startxref\n5" + std::string(1089, '\n')},
        {"startxref 5" + std::string(1100 - 10, '\n'), std::nullopt},
    };
    for (const Case& c : cases) {
        const auto repaired = repair_startxref(c.input);
        EXPECT_EQ(repaired, c.expected) << c.input.substr(0, 40);
        // A repaired copy must keep the input's size, so offsets into the file still point where
        // they did.
        if (repaired) {
            EXPECT_EQ(repaired->size(), c.input.size());
        }
    }
}

// The loader must read from its own repaired bytes, because it keeps no pointers into the caller's
// buffer.
TEST(PdfLoad, RepairedCopyOutlivesTheCallersBuffer) {
    std::string bytes = one_page_document().build();
    // Put the offset on the keyword's line: the loader keeps its own repaired copy.
    const std::size_t at = bytes.rfind("startxref\n");
    ASSERT_NE(at, std::string::npos);
    // `at + 9` is the line feed right after the nine-letter keyword; a space there puts the offset
    // on the keyword's line.
    bytes[at + 9] = ' ';
    auto document = load_pdf_document(bytes);
    ASSERT_TRUE(document.has_value());
    // Zeroing the caller's buffer after the load proves the document no longer reads it.
    bytes.assign(bytes.size(), '\0');
    EXPECT_EQ(document->page_ids(), (std::vector<ObjectId>{{3, 0}}));
    EXPECT_TRUE(object_of(*document, 3).is_dictionary());
}

// ---------------------------------------------------------------------------------------------
// Loading and its failures

TEST(PdfLoad, ClassifiesFilesItCannotRead) {
    // Cutting at "xref" drops the table and trailer, and erasing eight bytes removes the "1 0 obj"
    // header.
    std::string truncated = fixture("plain.pdf");
    truncated.resize(truncated.find("xref"));
    truncated.erase(truncated.find("1 0 obj"), 8);  // and no catalog to rebuild a trailer from
    struct Case {
        const char* name;
        std::string bytes;
        PdfTextError expected;
    };
    // An /Encrypt that is an integer rather than a dictionary is reported as damaged, not
    // encrypted.
    const std::vector<Case> cases = {
        {"empty", "", PdfTextError::damaged},
        {"not a PDF", "hello, world\n", PdfTextError::damaged},
        {"no trailer", truncated, PdfTextError::damaged},
        {"user password", fixture("user_password.pdf"), PdfTextError::encrypted},
        {"unknown security handler", fixture("unknown_handler.pdf"), PdfTextError::encrypted},
        {"encrypt not a dictionary",
         one_page_document().trailer("/Encrypt 7 /ID [<01> <01>]").build(), PdfTextError::damaged},
    };
    for (const Case& c : cases) {
        const auto document = load_pdf_document(c.bytes);
        ASSERT_FALSE(document.has_value()) << c.name;
        EXPECT_EQ(document.error(), c.expected) << c.name;
    }
}

// The trailer keeps /Encrypt after decryption, while strings such as /Title and stream data come
// back as plain text.
TEST(PdfLoad, EmptyUserPasswordIsDecrypted) {
    for (const char* name : {"empty_password_aes.pdf", "empty_password_rc4.pdf"}) {
        const std::string bytes = fixture(name);
        const auto document = load_pdf_document(bytes);
        ASSERT_TRUE(document.has_value()) << name;
        EXPECT_TRUE(document->is_decrypted()) << name;
        EXPECT_TRUE(document->trailer().contains("Encrypt")) << name;
        const auto info = resolve_reference(*document, *document->trailer().find("Info"));
        EXPECT_EQ(info.dictionary()->find("Title")->string(), "Plain title") << name;

        const auto pages = document->page_ids();
        ASSERT_EQ(pages.size(), 1u) << name;
        const auto page = document->find_object(pages[0]);
        const auto contents = resolve_reference(*document, *page->dictionary()->find("Contents"));
        EXPECT_EQ(contents.stream_data(), "BT /F1 12 Tf 10 50 Td (Hello) Tj ET\n") << name;
    }
}

TEST(PdfLoad, PlainFileIsNotDecrypted) {
    const std::string bytes = fixture("plain.pdf");
    const auto document = load_pdf_document(bytes);
    ASSERT_TRUE(document.has_value());
    EXPECT_FALSE(document->is_decrypted());
    EXPECT_FALSE(document->trailer().contains("Encrypt"));
}

TEST(PdfLoad, ObjectsInsideObjectStreams) {
    const std::string bytes = fixture("object_streams.pdf");
    const auto document = load_pdf_document(bytes);
    ASSERT_TRUE(document.has_value());
    const auto pages = document->page_ids();
    ASSERT_EQ(pages.size(), 1u);
    const auto page = document->find_object(pages[0]);
    ASSERT_TRUE(page && page->is_dictionary());
    const auto contents = resolve_reference(*document, *page->dictionary()->find("Contents"));
    EXPECT_EQ(contents.stream_data(), "BT /F1 12 Tf 10 50 Td (Hello) Tj ET\n");
}

// An object stream may not unpack to more than 64 MiB: a few hundred kilobytes of Flate data
// cannot make the reader allocate gigabytes, and the objects inside cannot be read.
TEST(PdfLoad, ObjectStreamBound) {
    // The page stays listed in `page_ids` even when its object cannot be read. The refusal is
    // recorded on the document rather than failing the load.
    const std::string small = page_in_object_stream(1000);
    const auto readable = load_pdf_document(small);
    ASSERT_TRUE(readable.has_value());
    EXPECT_EQ(readable->page_ids(), (std::vector<ObjectId>{{3, 0}}));
    EXPECT_TRUE(object_of(*readable, 3).is_dictionary());

    EXPECT_FALSE(readable->size_refusal());

    const std::string bomb = page_in_object_stream(MAX_OBJECT_STREAM_BYTES);
    const auto document = load_pdf_document(bomb);
    ASSERT_TRUE(document.has_value());
    EXPECT_EQ(document->page_ids(), (std::vector<ObjectId>{{3, 0}}));
    EXPECT_FALSE(document->find_object(ObjectId{3, 0}).has_value());
    ASSERT_TRUE(document->size_refusal());
    EXPECT_EQ(document->size_refusal()->message, "Limit reached while decompressing.");
}

// The bound holds at every step of the chain: RunLength after Flate may not expand past it
// either. A small chain unpacks through the same filters.
TEST(PdfLoad, ObjectStreamBoundHoldsForEveryFilterChain) {
    // Each filter in the chain is checked against the same bound, so the RunLength stage is
    // refused one byte past it.
    const std::string small = run_length_object_stream(1000);
    const auto readable = load_pdf_document(small);
    ASSERT_TRUE(readable.has_value());
    EXPECT_TRUE(object_of(*readable, 3).is_dictionary());
    EXPECT_FALSE(readable->size_refusal());

    const std::string bomb = run_length_object_stream(MAX_OBJECT_STREAM_BYTES + 1);
    const auto document = load_pdf_document(bomb);
    ASSERT_TRUE(document.has_value());
    EXPECT_FALSE(document->find_object(ObjectId{3, 0}).has_value());
    ASSERT_TRUE(document->size_refusal());
    EXPECT_EQ(document->size_refusal()->message, "Limit reached while decompressing.");
    EXPECT_EQ(document->size_refusal()->kind, PdfErrorKind::Limit);
}

// The syntax items of the file are counted before the reader parses anything; one past the
// limit makes the file damaged, whatever object holds them.
TEST(PdfLoad, SyntaxItemsOfTheFileAreBounded) {
    // `base` is the count for the file with an empty array, so each array element adds one item.
    // For example, if base were 40, then 40 + (MAX − 40) lands exactly on the limit.
    const std::size_t base = census_file(array_in_file(0)).items;
    const std::string at_limit = array_in_file(MAX_PDF_SYNTAX_ITEMS - base);
    ASSERT_EQ(census_file(at_limit).items, MAX_PDF_SYNTAX_ITEMS);
    const auto document = load_pdf_document(at_limit);
    ASSERT_TRUE(document.has_value());
    EXPECT_EQ(object_of(*document, 4).array_size(), MAX_PDF_SYNTAX_ITEMS - base);

    // One more element makes the census exceed the limit by exactly one, and the load fails as
    // damaged.
    const std::string past = array_in_file(MAX_PDF_SYNTAX_ITEMS - base + 1);
    ASSERT_EQ(census_file(past).items, MAX_PDF_SYNTAX_ITEMS + 1);
    EXPECT_EQ(load_pdf_document(past).error(), PdfTextError::damaged);
}

// An object whose offset points into what the census took for stream data has that data
// counted as syntax once the reader has read the offsets.
TEST(PdfLoad, ObjectsHiddenInStreamDataAreCounted) {
    // Builds a file whose object 5 exists only as text inside stream 4's data, reached through a
    // rewritten table entry.
    const auto hidden = [](std::size_t elements) {
        const std::string inner = "5 0 obj\n[" + repeated("0 ", elements) + "]\nendobj\n";
        std::string file = one_page_document().stream(4, "", inner).object(6, "null").build();
        // Object 5 is free in the table: point it at its text inside stream 4.
        const std::size_t at = file.find(inner);
        const std::size_t xref = file.find("xref\n0 7\n");
        // Table entries are 20 bytes each, so entry 5 starts five entries after the "xref\n0 7\n"
        // header.
        const std::size_t line = xref + std::string("xref\n0 7\n").size() + std::size_t{5} * 20;
        char entry[21];
        // The format makes exactly 20 characters (a ten-digit offset, generation, "n", space and
        // line feed); the 21st byte holds the terminator that `replace` stops at.
        std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", at);
        file.replace(line, 20, entry);
        return file;
    };
    const std::string few = hidden(10);
    const auto small = load_pdf_document(few);
    ASSERT_TRUE(small.has_value());
    EXPECT_EQ(object_of(*small, 5).array_size(), 10u);
    const std::string many = hidden(MAX_PDF_SYNTAX_ITEMS);
    // The census sees the array as stream data and finds under 100 items, yet the load still fails
    // once the table reveals object 5.
    EXPECT_LT(census_file(many).items, 100u);
    EXPECT_EQ(load_pdf_document(many).error(), PdfTextError::damaged);
}

// The items of object streams are counted as the reader unpacks them, all the streams of a
// document together; past the limit the stream's objects are absent and the refusal is kept.
TEST(PdfLoad, SyntaxItemsOfObjectStreamsAreBounded) {
    // Items are totalled across all object streams of the document, so several smaller streams can
    // also reach the limit together.
    const std::string small = array_in_object_stream(1000);
    const auto readable = load_pdf_document(small);
    ASSERT_TRUE(readable.has_value());
    EXPECT_EQ(object_of(*readable, 3).dictionary()->find("A")->array_size(), 1000u);
    EXPECT_FALSE(readable->size_refusal());

    const std::string bomb = array_in_object_stream(MAX_PDF_SYNTAX_ITEMS);
    const auto document = load_pdf_document(bomb);
    ASSERT_TRUE(document.has_value());
    EXPECT_EQ(document->page_ids(), (std::vector<ObjectId>{{3, 0}}));
    // The refused stream's objects are absent, but the document still loads and still lists the
    // page.
    EXPECT_FALSE(document->find_object(ObjectId{3, 0}).has_value());
    ASSERT_TRUE(document->size_refusal());
    EXPECT_EQ(document->size_refusal()->message, "object streams hold too many syntax items");
    EXPECT_EQ(document->size_refusal()->kind, PdfErrorKind::Limit);

    // Stored without a filter, the object stream is counted while the document loads.
    const auto plain = [](std::size_t elements) {
        return testing::object_stream_file(
            "3 0 << /Type /Page /Parent 2 0 R /A [" + repeated("0 ", elements) + "] >>", "");
    };
    const std::string few = plain(10);
    const auto unpacked = load_pdf_document(few);
    ASSERT_TRUE(unpacked.has_value());
    EXPECT_EQ(object_of(*unpacked, 3).dictionary()->find("A")->array_size(), 10u);
    // The census again counts under 100 items, because the array lies inside stream data. Counting
    // while the unfiltered object stream is unpacked during loading makes the file damaged.
    const std::string many = plain(MAX_PDF_SYNTAX_ITEMS);
    EXPECT_LT(census_file(many).items, 100u);
    EXPECT_EQ(load_pdf_document(many).error(), PdfTextError::damaged);
}

// A file whose table needs no rebuild keeps the reader's other recovery, however long its runs of
// comment lines: a stream whose /Length is wrong is still read up to its "endstream".
TEST(PdfLoad, SoundTableKeepsTheStreamLengthRecovery) {
    // Six thousand comment lines push the rebuild cost over `MAX_XREF_REBUILD_WORK`, but the table
    // is sound, so no rebuild is needed.
    std::string file = testing::padded_page(6000, "% padding");
    ASSERT_GT(rebuild_work(file), MAX_XREF_REBUILD_WORK);
    const std::size_t at = file.find("/Length ") + 8;
    const std::size_t end = file.find(' ', at);
    const std::string length = file.substr(at, end - at);
    // Shortening /Length by 5 must keep the digit count, so every offset in the table stays valid.
    const std::string shorter = std::to_string(std::stoul(length) - 5);
    ASSERT_EQ(shorter.size(), length.size());
    file.replace(at, length.size(), shorter);
    const auto document = load_pdf_document(file);
    ASSERT_TRUE(document.has_value());
    const auto data = object_of(*document, 4).stream_data();
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data->substr(0, 40), "BT /F1 12 Tf 72 700 Td (zanzibar) Tj ET\n");
    // The data runs at least to the original length, showing it was read up to "endstream" rather
    // than cut at the wrong /Length.
    EXPECT_GE(data->size(), std::stoul(length));
}

// ---------------------------------------------------------------------------------------------
// Objects and the dictionary view

TEST(PdfObjects, KindsAndValues) {
    // -9007199254740993 is 2^53 + 1: `integer()` keeps it exactly, while `number()` rounds it to
    // the nearest double. "#20" is a name escape. The hex string's lone last digit is read as a
    // high half, giving "AB@".
    const std::string bytes =
        one_page_document()
            .object(4,
                    "<< /B true /I -9007199254740993 /R -.5 /P +2.25 /N /A#20B /S (a\\)b) "
                    "/H <41 42 4> /A [1 (two) 3 0 R] /D << /K 1 >> /Ref 3 0 R >>")
            .stream(5, "/Filter /FlateDecode", "raw bytes")
            .build();
    const auto document = load_pdf_document(bytes);
    ASSERT_TRUE(document.has_value());
    const auto dict = object_of(*document, 4).dictionary();
    ASSERT_TRUE(dict.has_value());

    EXPECT_EQ(dict->find("B")->boolean(), true);
    EXPECT_EQ(dict->find("I")->integer(), -9007199254740993);
    EXPECT_EQ(dict->find("R")->real(), -0.5);
    EXPECT_EQ(dict->find("P")->number(), 2.25);
    EXPECT_EQ(dict->find("I")->number(), -9007199254740992.0);
    EXPECT_EQ(dict->find("N")->name(), "A B");
    EXPECT_TRUE(dict->find("N")->is_name("A B"));
    EXPECT_EQ(dict->find("S")->string(), "a)b");
    EXPECT_EQ(dict->find("H")->string(), "AB@");
    EXPECT_EQ(dict->find("Ref")->kind(), ObjectKind::Reference);
    EXPECT_EQ(dict->find("Ref")->reference(), (ObjectId{3, 0}));
    EXPECT_EQ(dict->find("D")->dictionary()->find("K")->integer(), 1);

    // Values of another kind are absent, not converted.
    EXPECT_EQ(dict->find("S")->name(), std::nullopt);
    EXPECT_EQ(dict->find("N")->string(), std::nullopt);
    EXPECT_EQ(dict->find("R")->integer(), std::nullopt);
    EXPECT_EQ(dict->find("B")->number(), std::nullopt);

    const Object array = *dict->find("A");
    ASSERT_EQ(array.array_size(), 3u);
    EXPECT_EQ(array.array_item(0).integer(), 1);
    EXPECT_EQ(array.array_item(1).string(), "two");
    EXPECT_EQ(array.array_item(2).reference(), (ObjectId{3, 0}));
    // An index past the end gives a null object rather than failing.
    EXPECT_TRUE(array.array_item(3).is_null());
    EXPECT_EQ(array.array_items().size(), 3u);

    const Object stream = object_of(*document, 5);
    EXPECT_EQ(stream.kind(), ObjectKind::Stream);
    // A stream's dictionary is reached only through `stream_dictionary` or
    // `dictionary_or_stream_dictionary`, not `dictionary`.
    EXPECT_FALSE(stream.dictionary().has_value());
    EXPECT_TRUE(stream.stream_dictionary()->find("Filter")->is_name("FlateDecode"));
    EXPECT_TRUE(stream.dictionary_or_stream_dictionary().has_value());
    EXPECT_EQ(stream.stream_data(), "raw bytes");  // stored, not decoded
    // Only stream objects have data; a dictionary has none.
    EXPECT_FALSE(dict->object().stream_data().has_value());
}

// Keys and entries come back sorted: "Gone" comes before "Null", though the source lists /Null
// first.
TEST(PdfObjects, DictionaryKeepsNullAndDanglingKeys) {
    const std::string bytes =
        one_page_document().object(4, "<< /Null null /Gone 99 0 R /One 1 >>").build();
    const auto document = load_pdf_document(bytes);
    ASSERT_TRUE(document.has_value());
    const auto dict = object_of(*document, 4).dictionary();
    ASSERT_TRUE(dict.has_value());

    EXPECT_EQ(dict->size(), 3u);
    EXPECT_EQ(dict->keys(), (std::vector<std::string>{"Gone", "Null", "One"}));
    ASSERT_TRUE(dict->contains("Null"));
    EXPECT_TRUE(dict->find("Null")->is_null());
    ASSERT_TRUE(dict->contains("Gone"));
    EXPECT_EQ(dict->find("Gone")->reference(), (ObjectId{99, 0}));
    // The entry keeps its reference to the missing object 99, and resolving it gives null.
    EXPECT_TRUE(resolve_reference(*document, *dict->find("Gone")).is_null());
    EXPECT_FALSE(dict->contains("Missing"));
    EXPECT_FALSE(dict->contains("/One"));  // keys are given without the slash

    const auto entries = dict->entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].first, "Gone");
    EXPECT_TRUE(entries[0].second.is_reference());
    EXPECT_TRUE(entries[1].second.is_null());
    EXPECT_EQ(entries[2].second.integer(), 1);
}

// Identity tracks the stored object, not its contents. /A and /B hold equal dictionaries but
// differ, while a resolved reference matches the object it names.
TEST(PdfObjects, IdentityFollowsTheUnderlyingObject) {
    const std::string bytes =
        one_page_document().object(4, "<< /A << /X 1 >> /B << /X 1 >> /P 3 0 R >>").build();
    const auto document = load_pdf_document(bytes);
    ASSERT_TRUE(document.has_value());
    const auto dict = object_of(*document, 4).dictionary();
    EXPECT_EQ(dict->find("A")->identity(), dict->find("A")->identity());
    EXPECT_NE(dict->find("A")->identity(), dict->find("B")->identity());
    EXPECT_EQ(resolve_reference(*document, *dict->find("P")).identity(),
              object_of(*document, 3).identity());
}

TEST(PdfObjects, ObjectTableAndReferenceFollowing) {
    const std::string bytes = one_page_document().object(4, "null").object(5, "[4 0 R]").build();
    const auto document = load_pdf_document(bytes);
    ASSERT_TRUE(document.has_value());
    EXPECT_FALSE(document->find_object(ObjectId{99, 0}).has_value());
    EXPECT_FALSE(document->find_object(ObjectId{3, 1}).has_value());  // wrong generation
    EXPECT_FALSE(document->find_object(ObjectId{0, 0}).has_value());
    // An object whose value is null is reported as absent, like a missing one.
    EXPECT_FALSE(document->find_object(ObjectId{4, 0}).has_value());  // the null object

    const Object ref = object_of(*document, 5).array_item(0);
    EXPECT_TRUE(ref.is_reference());
    // `follow` gives nothing for a dangling reference, while `resolve_reference` turns it into
    // null.
    EXPECT_FALSE(document->follow(ref).has_value());
    EXPECT_TRUE(resolve_reference(*document, ref).is_null());
    // Objects that are not references come back as they are.
    const Object page = object_of(*document, 3);
    EXPECT_EQ(resolve_reference(*document, page).identity(), page.identity());
    EXPECT_EQ(document->follow(page)->identity(), page.identity());
}

// ---------------------------------------------------------------------------------------------
// Page map

TEST(PdfPages, PageTreeOrder) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, std::string>> objects;  // besides the catalog (1)
        std::vector<ObjectId> expected;
    };
    // The nested tree is walked depth-first in /Kids order: 3 gives 10 and 11, then 6, then 4
    // through 5 gives 12. In the cycle case, the second 2 and the repeated 3 are skipped, then 4
    // yields 5. Leaves that are missing or not dictionaries are still listed.
    const std::vector<Case> cases = {
        {"nested tree",
         {{2, "<< /Type /Pages /Kids [3 0 R 6 0 R 4 0 R] >>"},
          {3, "<< /Type /Pages /Kids [10 0 R 11 0 R] >>"},
          {4, "<< /Type /Pages /Kids [5 0 R] >>"},
          {5, "<< /Type /Pages /Kids [12 0 R] >>"},
          {6, "<< /Type /Page >>"},
          {10, "<< /Type /Page >>"},
          {11, "<< /Type /Page >>"},
          {12, "<< /Type /Page >>"}},
         {{10, 0}, {11, 0}, {6, 0}, {12, 0}}},
        {"node without /Type", {{2, "<< /Kids [3 0 R] >>"}, {3, "<< /Type /Page >>"}}, {{3, 0}}},
        {"kids behind a reference",
         {{2, "<< /Kids 4 0 R >>"}, {3, "<< >>"}, {4, "[3 0 R]"}},
         {{3, 0}}},
        {"a cycle and a repeated kid",
         {{2, "<< /Type /Pages /Kids [3 0 R 2 0 R 3 0 R 4 0 R] >>"},
          {3, "<< /Type /Page >>"},
          {4, "<< /Type /Pages /Kids [2 0 R 5 0 R] >>"},
          {5, "<< /Type /Page >>"}},
         {{3, 0}, {5, 0}}},
        {"missing and non-dictionary leaves are listed",
         {{2, "<< /Type /Pages /Kids [3 0 R 9 0 R 4 0 R] >>"},
          {3, "<< /Type /Page >>"},
          {4, "(not a page)"}},
         {{3, 0}, {9, 0}, {4, 0}}},
        {"direct kids are skipped",
         {{2, "<< /Type /Pages /Kids [<< /Type /Page >> 3 0 R] >>"}, {3, "<< /Type /Page >>"}},
         {{3, 0}}},
        {"empty pages node", {{2, "<< /Type /Pages /Kids [] >>"}}, {}},
        {"pages node without kids", {{2, "<< /Type /Pages >>"}}, {}},
    };
    for (const Case& c : cases) {
        PdfBuilder builder;
        builder.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
        for (const auto& [number, body] : c.objects) builder.object(number, body);
        const std::string bytes = builder.build();
        const auto document = load_pdf_document(bytes);
        ASSERT_TRUE(document.has_value()) << c.name;
        EXPECT_EQ(document->page_ids(), c.expected) << c.name;
        // A limit keeps the first pages in the same order.
        std::vector<ObjectId> first_two = c.expected;
        first_two.resize(std::min<std::size_t>(2, first_two.size()));
        EXPECT_EQ(document->page_ids(2), first_two) << c.name;
        EXPECT_TRUE(document->page_ids(0).empty());
    }
}

TEST(PdfPages, DirectPagesNodeAndMissingCatalogEntries) {
    struct Case {
        const char* name;
        std::string catalog;
        std::vector<ObjectId> expected;
    };
    const std::vector<Case> cases = {
        {"direct pages node", "<< /Pages << /Kids [3 0 R] >> >>", {{3, 0}}},
        {"no pages", "<< /Type /Catalog >>", {}},
        {"pages names nothing", "<< /Pages 40 0 R >>", {}},
        {"catalog is not a dictionary", "[2 0 R]", {}},
    };
    for (const Case& c : cases) {
        // Object 3 is a page in every case, but it is listed only when the catalog's /Pages leads
        // to it.
        const std::string bytes =
            PdfBuilder().object(1, c.catalog).object(3, "<< /Type /Page >>").build();
        const auto document = load_pdf_document(bytes);
        ASSERT_TRUE(document.has_value()) << c.name;
        EXPECT_EQ(document->page_ids(), c.expected) << c.name;
    }
}

// A long chain of nested page-tree nodes is walked without recursion.
TEST(PdfPages, DeepTree) {
    // Objects 2 through 4999 each hold the next as their only kid, and object 5000 is the page,
    // giving about 5,000 levels of nesting.
    constexpr int kDepth = 5000;
    PdfBuilder builder;
    builder.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    for (int n = 2; n < kDepth; ++n) {
        builder.object(n, "<< /Type /Pages /Kids [" + std::to_string(n + 1) + " 0 R] >>");
    }
    builder.object(kDepth, "<< /Type /Page >>");
    const std::string bytes = builder.build();
    const auto document = load_pdf_document(bytes);
    ASSERT_TRUE(document.has_value());
    EXPECT_EQ(document->page_ids(), (std::vector<ObjectId>{{kDepth, 0}}));
}

}  // namespace
}  // namespace tessivo::cv::pdf
