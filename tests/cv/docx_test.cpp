/*
 * Checks docx_to_text, which reads the word/document.xml entry of a DOCX archive and returns the
 * body's text or an error with a message. Bodies are wrapped by word_document and zipped by
 * make_docx, while make_zip builds single entries whose method, name, sizes or checksum a case
 * changes. The cases pin down how paragraphs, runs, tabs and breaks become lines and separators,
 * and which namespaces, encodings and document shapes are accepted. They also show how the size
 * and character bounds end reading and which markup is refused before parsing, and they check that
 * failures print nothing.
 */
#include "cv/docx.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "../cli/run_tool.hpp"
#include "../printable.hpp"
#include "../support/mailbox.hpp"
#include "../support/temp_dir.hpp"
#include "cv/limits.hpp"
#include "cv/textfile.hpp"
#include "pystr.hpp"
#include "zip_writer.hpp"

namespace tessivo::cv {
namespace {

using testing_support::make_docx;
using testing_support::make_zip;
using testing_support::printable;
using testing_support::word_document;
using testing_support::ZipEntry;

// One paragraph of one run whose text element carries xml:space="preserve". The text is inserted
// unescaped, so a case may pass markup or entity references through it.
std::string para(std::string_view text) {
    return "<w:p><w:r><w:t xml:space=\"preserve\">" + std::string(text) + "</w:t></w:r></w:p>";
}

// Gives nullopt when docx_to_text fails, so a case can expect failure without reading the error.
std::optional<std::string> body_text(std::string_view body) {
    Result<std::string> text = docx_to_text(make_docx(word_document(body)));
    if (!text) return std::nullopt;
    return *text;
}

// Paragraphs are separated by line feeds, runs join with nothing between them, and text counts
// only directly inside a w:t of the main namespace, matched by its URI whatever prefix is bound to
// it. An undefined entity such as &nbsp;, an unclosed element or a crossed end tag fails the whole
// document. Line ends in text become LF, but a character reference to CR stays a CR.
TEST(DocxToText, ParagraphsRunsAndMarkup) {
    const struct {
        std::string_view what;
        std::string body;
        std::optional<std::string_view> text;  // none: the document fails
    } cases[] = {
        {"two paragraphs", para("Summary") + para("Engineer"), "Summary\nEngineer"},
        {"runs join without a separator",
         "<w:p><w:r><w:t>Engi</w:t></w:r><w:r><w:rPr><w:b/></w:rPr><w:t>neer</w:t></w:r></w:p>",
         "Engineer"},
        {"tabs and breaks of a run separate, symbols add nothing",
         "<w:p><w:r><w:t>A</w:t><w:tab/><w:br/><w:sym w:char=\"F0E0\"/><w:t>B</w:t></w:r></w:p>",
         "A\t\nB"},
        {"empty and blank paragraphs add no line",
         para("A") + "<w:p/>" + para("") + para(" \t") + para("B"), "A\nB"},
        {"preserved blanks stay", para("  two  words ") + para("x"), "  two  words \nx"},
        {"entities", para("R&amp;D &lt;&gt; &quot;&apos; &#65;&#x1F600;"),
         "R&D <> \"' A\xF0\x9F\x98\x80"},
        {"a name XML does not define fails", para("a&nbsp;b"), std::nullopt},
        {"CR LF and CR become LF, a reference to CR stays", para("a\r\nb\rc&#13;d"), "a\nb\nc\rd"},
        {"CDATA", "<w:p><w:r><w:t><![CDATA[x < y\r\nz]]></w:t></w:r></w:p>", "x < y\nz"},
        {"comments and instructions do not end the text",
         "<w:p><w:r><w:t>ab<!-- c --><?pi x?>cd</w:t></w:r></w:p>", "abcd"},
        {"text after a child element of w:t does not count",
         "<w:p><w:r><w:t>before<w:x/>after</w:t></w:r></w:p>", "before"},
        {"text outside w:t does not count", "<w:p><w:r>loose<w:t>in</w:t></w:r>tail</w:p>", "in"},
        {"a text box paragraph counts in its own line and in the outer one",
         "<w:p><w:r><w:t xml:space=\"preserve\">Outer </w:t></w:r><w:r><w:pict><w:p><w:r>"
         "<w:t>Inner</w:t></w:r></w:p></w:pict></w:r></w:p>",
         "Outer Inner\nInner"},
        {"another prefix bound to the main namespace counts",
         "<x:p xmlns:x=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><x:r>"
         "<x:t>X</x:t></x:r></x:p>",
         "X"},
        {"the default namespace counts",
         "<p xmlns=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><t>D</t></p>",
         "D"},
        {"other namespaces do not count",
         "<w:p><o:t xmlns:o=\"urn:other\">O</o:t><w:r><w:t>W</w:t></w:r></w:p>"
         "<s:p xmlns:s=\"http://purl.oclc.org/ooxml/wordprocessingml/main\"><s:t>S</s:t></s:p>",
         "W"},
        {"an unbound prefix leaves the element without a namespace",
         "<w:p><u:t>U</u:t><w:r><w:t>W</w:t></w:r></w:p>", "W"},
        {"unclosed element", "<w:p><w:r><w:t>x</w:t></w:r>", std::nullopt},
        {"mismatched end tag", "<w:p><w:r><w:t>x</w:r></w:t></w:p>", std::nullopt},
    };
    // In the text box case the nested paragraph gives its own line after the outer paragraph's
    // line, which already holds the inner text.
    for (const auto& c : cases) {
        const std::optional<std::string> got = body_text(c.body);
        ASSERT_EQ(got.has_value(), c.text.has_value()) << c.what;
        if (got) {
            EXPECT_EQ(printable(*got), printable(*c.text)) << c.what;
        }
    }
}

// A w:tab in a run gives a tab and w:br or w:cr gives a line feed, in the run's own order, whether
// or not the tab sits in a run of its own. A w:tab among the paragraph's tab stops or in another
// namespace adds nothing, and a paragraph holding only separators counts as blank and adds no
// line.
TEST(DocxToText, TabsAndBreaksInARunSeparateWords) {
    const struct {
        std::string_view what;
        std::string body;
        std::string_view text;
    } cases[] = {
        {"a tab", "<w:p><w:r><w:t>Developer</w:t><w:tab/><w:t>Durban</w:t></w:r></w:p>",
         "Developer\tDurban"},
        {"a tab in a run of its own",
         "<w:p><w:r><w:t>Developer</w:t></w:r><w:r><w:tab/></w:r><w:r><w:t>Durban</w:t></w:r>"
         "</w:p>",
         "Developer\tDurban"},
        {"a line break", "<w:p><w:r><w:t>Developer</w:t><w:br/><w:t>Durban</w:t></w:r></w:p>",
         "Developer\nDurban"},
        {"a page break", "<w:p><w:r><w:t>A</w:t><w:br w:type=\"page\"/><w:t>B</w:t></w:r></w:p>",
         "A\nB"},
        {"a carriage return", "<w:p><w:r><w:t>A</w:t><w:cr/><w:t>B</w:t></w:r></w:p>", "A\nB"},
        {"tab stops of the paragraph add nothing",
         "<w:p><w:pPr><w:tabs><w:tab w:val=\"left\" w:pos=\"720\"/></w:tabs></w:pPr><w:r>"
         "<w:t>A</w:t></w:r></w:p>",
         "A"},
        {"a tab of another namespace adds nothing",
         "<w:p><w:r xmlns:o=\"urn:other\"><w:t>A</w:t><o:tab/><w:t>B</w:t></w:r></w:p>", "AB"},
        {"a paragraph of breaks only adds no line",
         para("A") + "<w:p><w:r><w:br/><w:tab/></w:r></w:p>" + para("B"), "A\nB"},
        {"runs without a tab still join",
         "<w:p><w:r><w:t>Engi</w:t></w:r><w:r><w:t>neer</w:t></w:r></w:p>", "Engineer"},
    };
    for (const auto& c : cases) {
        const std::optional<std::string> got = body_text(c.body);
        ASSERT_TRUE(got) << c.what;
        EXPECT_EQ(printable(*got), printable(c.text)) << c.what;
    }
}

// The part may be UTF-8 with or without a byte-order mark, or UTF-16 of either byte order marked
// by its byte-order mark. A declared ISO-8859-1 is not followed, so UTF-8 bytes still read as
// UTF-8. Invalid UTF-8, even inside a comment, or an unpaired surrogate fails the document, as do
// a second document element, text after it or no document element at all; blanks around it are
// allowed.
TEST(DocxToText, WholeDocumentPartEncodingAndShape) {
    const std::string ns(testing_support::kWordNamespace);
    const std::string utf8 = word_document(para("Zo\xC3\xAB"));
    // Widens each ASCII byte to one UTF-16 unit after the matching byte-order mark, with the zero
    // byte first for big-endian and second for little-endian.
    auto utf16 = [&](bool big_endian, std::string_view xml) {
        std::string out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
        for (char c : xml) {  // ASCII markup; the test text below is written by its units
            out += big_endian ? std::string{'\0', c} : std::string{c, '\0'};
        }
        return out;
    };
    const std::string ascii_doc =
        "<?xml version=\"1.0\" encoding=\"UTF-16\"?><w:document xmlns:w=\"" + ns + "\"><w:body>" +
        para("Hi") + "</w:body></w:document>";
    std::string unpaired = utf16(false, ascii_doc);
    unpaired += std::string("\x00\xD8", 2);  // a high surrogate at the end

    // In the document type case the wrapped document's first line is dropped so that the DOCTYPE
    // comes first. The element declaration is ignored, while an entity declared in a document type
    // makes the document fail.
    const struct {
        std::string_view what;
        std::string xml;
        std::optional<std::string_view> text;
    } cases[] = {
        {"UTF-8 with a byte-order mark", "\xEF\xBB\xBF" + utf8, "Zo\xC3\xAB"},
        {"UTF-16 little-endian", utf16(false, ascii_doc), "Hi"},
        {"UTF-16 big-endian", utf16(true, ascii_doc), "Hi"},
        {"UTF-16 with an unpaired surrogate", unpaired, std::nullopt},
        {"a declared encoding is not followed",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><w:document xmlns:w=\"" + ns +
             "\"><w:body>" + para("Zo\xC3\xAB") + "</w:body></w:document>",
         "Zo\xC3\xAB"},
        {"invalid UTF-8", word_document(para("Zo\xEB")), std::nullopt},
        {"invalid UTF-8 in a comment", word_document("<!-- \xFF -->" + para("x")), std::nullopt},
        {"a second document element", utf8 + "<w:document xmlns:w=\"" + ns + "\"/>", std::nullopt},
        {"text after the document element", utf8 + "tail", std::nullopt},
        {"blanks after the document element", utf8 + "\r\n\t ", "Zo\xC3\xAB"},
        {"blanks before the document element",
         "\n <w:document xmlns:w=\"" + ns + "\">" + para("B") + "</w:document>", "B"},
        {"no document element", "<?xml version=\"1.0\"?><!-- nothing -->", std::nullopt},
        {"a document type is ignored",
         "<!DOCTYPE w:document [<!ELEMENT w:document ANY>]>" + utf8.substr(utf8.find('\n') + 1),
         "Zo\xC3\xAB"},
        {"an entity of the document type fails",
         "<!DOCTYPE w:document [<!ENTITY me \"Me\">]><w:document xmlns:w=\"" + ns + "\"><w:body>" +
             para("&me;") + "</w:body></w:document>",
         std::nullopt},
        {"an empty document element", "<w:document xmlns:w=\"" + ns + "\"/>", ""},
    };
    for (const auto& c : cases) {
        Result<std::string> got = docx_to_text(make_docx(c.xml));
        ASSERT_EQ(got.has_value(), c.text.has_value()) << c.what;
        if (got) {
            EXPECT_EQ(printable(*got), printable(*c.text)) << c.what;
        }
    }
}

// Each case damages one property of a single word/document.xml entry and zips it alone. Only the
// deflated and stored forms are read. A name differing only in letter case, encryption, bzip2, a
// bad CRC-32, or a declared size that differs from the data or exceeds CV_FILE_SIZE_LIMIT must
// each fail.
TEST(DocxToText, ArchiveFaults) {
    const std::string xml = word_document(para("Inside"));
    const struct {
        std::string_view what;
        // Captureless lambdas convert to this plain function pointer, so each row carries its own
        // damage.
        void (*fault)(ZipEntry&);
        bool ok;
    } cases[] = {
        {"deflated", [](ZipEntry&) {}, true},
        {"stored", [](ZipEntry& e) { e.method = 0; }, true},
        {"another name", [](ZipEntry& e) { e.name = "Word/Document.xml"; }, false},
        {"encrypted", [](ZipEntry& e) { e.encrypted = true; }, false},
        {"bzip2", [](ZipEntry& e) { e.method = 12; }, false},
        {"wrong CRC-32", [](ZipEntry& e) { e.crc = 0x12345678; }, false},
        {"declared shorter than its data (a zip bomb)",
         [](ZipEntry& e) {
             // 4 << 20 adds 4,194,304 bytes of data, while the entry claims only 100.
             e.data += std::string(4 << 20, '<');
             e.declared_size = 100;
         },
         false},
        {"declared longer than its data",
         [](ZipEntry& e) { e.declared_size = static_cast<uint32_t>(e.data.size() + 1); }, false},
        {"declared above the size bound",
         [](ZipEntry& e) { e.declared_size = static_cast<uint32_t>(CV_FILE_SIZE_LIMIT + 1); },
         false},
    };
    for (const auto& c : cases) {
        ZipEntry entry;
        entry.name = "word/document.xml";
        entry.data = xml;
        c.fault(entry);
        Result<std::string> got = docx_to_text(make_zip({entry}));
        EXPECT_EQ(got.has_value(), c.ok) << c.what;
        if (got) {
            EXPECT_EQ(*got, "Inside") << c.what;
        }
    }
    const std::string docx = make_docx(xml);
    // The bare XML, an empty input, and the archive cut after its first 60 bytes or missing them
    // must all fail.
    for (const std::string& damaged : {xml, std::string(), docx.substr(0, 60), docx.substr(60)}) {
        EXPECT_FALSE(docx_to_text(damaged)) << printable(damaged.substr(0, 20));
    }
}

TEST(DocxToText, DocumentPartOfExactlyTheSizeBoundIsRead) {
    std::string xml = word_document(para("Fits"));
    const std::string padding_end = "-->";
    // libxml2 refuses comments over 10,000,000 bytes.
    while (xml.size() + 4'000'000 < CV_FILE_SIZE_LIMIT)
        xml += "<!--" + std::string(4'000'000, 'x') + "-->";
    xml += "<!--";
    // Comments of 4,000,000 bytes were added while a whole one still fitted. This last filler is
    // the room left minus its closing -->, so the part ends at exactly CV_FILE_SIZE_LIMIT bytes.
    xml += std::string(CV_FILE_SIZE_LIMIT - xml.size() - padding_end.size(), 'x');
    xml += padding_end;
    ASSERT_EQ(xml.size(), CV_FILE_SIZE_LIMIT);
    ZipEntry entry;
    entry.name = "word/document.xml";
    // Stored, so the entry's bytes are the part's bytes and their length is the one the bound is
    // checked against.
    entry.method = 0;
    entry.data = xml;
    Result<std::string> fits = docx_to_text(make_zip({entry}));
    ASSERT_TRUE(fits) << fits.error().message;
    EXPECT_EQ(*fits, "Fits");
    // One x goes inside the last comment, before its closing -->. The part stays well-formed, and
    // only its size, now one byte past the bound, can make it fail.
    entry.data.insert(xml.size() - padding_end.size(), "x");
    EXPECT_FALSE(docx_to_text(make_zip({entry})));
}

TEST(DocxToText, GatheringStopsWithTheParagraphThatPassesTheBound) {
    std::string body;
    // The 300 paragraphs hold 100 letters each, with the letter moving through the alphabet from
    // one paragraph to the next.
    for (int i = 0; i < 300; ++i) body += para(std::string(100, static_cast<char>('a' + i % 26)));
    const std::optional<std::string> text = body_text(body);
    ASSERT_TRUE(text);
    // The first 200 paragraphs hold exactly 20,000 letters and do not pass the bound. The 201st
    // takes the count to 20,100 and is kept whole, and no paragraph after it is read.
    EXPECT_EQ(text->size(), 201 * 100 + 200);  // 20,100 characters and the line feeds
    // The last paragraph kept has index 200, whose letter is 'a' + 200 % 26, an s.
    EXPECT_EQ(text->substr(text->size() - 100), std::string(100, 'a' + 200 % 26));
}

// A paragraph past the bound keeps only CV_TEXT_CHAR_LIMIT characters, yet its whole length counts
// toward the bound and its blankness is judged on all of it. In the second case, the a's stay
// under the bound, the b's take the count to 30,000 and are kept whole, and the c's are never
// read.
TEST(DocxToText, BoundedParagraphsKeepTheirTrueCountAndBlankness) {
    const std::string blanks(25'000, ' ');
    const struct {
        std::string_view what;
        std::string body;
        std::string text;
    } cases[] = {
        // Blank for its first 20,000 characters but not as a whole: kept, so "y" never is.
        {"late text", para(blanks + "x") + para("y"), std::string(CV_TEXT_CHAR_LIMIT, ' ')},
        {"three long paragraphs",
         para(std::string(15'000, 'a')) + para(std::string(15'000, 'b')) +
             para(std::string(15'000, 'c')),
         std::string(15'000, 'a') + "\n" + std::string(15'000, 'b')},
    };
    for (const auto& c : cases) {
        const std::optional<std::string> got = body_text(c.body);
        ASSERT_TRUE(got) << c.what;
        EXPECT_EQ(*got, c.text) << c.what;
    }
}

TEST(DocxToText, NestedParagraphsStayWithinTheBound) {
    // 100 paragraphs nested in one another around 2 MB of text: every one of them holds the
    // whole text, but none keeps more than the bound.
    std::string body;
    for (int i = 0; i < 100; ++i) body += "<w:p>";
    body += "<w:r><w:t>" + std::string(2'000'000, 'n') + "</w:t></w:r>";
    for (int i = 0; i < 100; ++i) body += "</w:p>";
    const std::optional<std::string> text = body_text(body);
    ASSERT_TRUE(text);
    // The result is one line of exactly the limit: once the innermost paragraph, the first to
    // close, passes the bound, none of the enclosing ones adds a line.
    EXPECT_EQ(*text, std::string(CV_TEXT_CHAR_LIMIT, 'n'));
}

// 5,000 nested paragraphs around a short text make the document fail rather than be read.
TEST(DocxToText, PathologicalNestingIsRefused) {
    std::string body;
    for (int i = 0; i < 5000; ++i) body += "<w:p>";
    body += "<w:r><w:t>deep</w:t></w:r>";
    for (int i = 0; i < 5000; ++i) body += "</w:p>";
    EXPECT_FALSE(body_text(body));
}

TEST(DocxToText, ExponentialEntitiesAreRefused) {
    // Entities of the document type are expanded in attribute values; ten levels of ten
    // references each would make 10^11 copies.
    std::string xml = "<!DOCTYPE w:document [<!ENTITY a0 \"lol\">";
    // Levels 1 to 11 each hold ten references to the level below, and only a11, used in an
    // attribute value, sets off the expansion.
    for (int level = 1; level <= 11; ++level) {
        xml += "<!ENTITY a" + std::to_string(level) + " \"";
        for (int k = 0; k < 10; ++k) xml += "&a" + std::to_string(level - 1) + ";";
        xml += "\">";
    }
    xml += "]><w:document xmlns:w=\"" + std::string(testing_support::kWordNamespace) +
           "\"><w:body><w:p w:x=\"&a11;\"><w:r><w:t>t</w:t></w:r></w:p></w:body></w:document>";
    EXPECT_FALSE(docx_to_text(make_docx(xml)));
}

// A start tag of the document element with `count` attributes: plain ones, or namespace
// declarations. Each value holds "=" and ">", which are not attributes.
std::string document_with_attributes(size_t count, bool namespaces) {
    std::string tag =
        "<w:document xmlns:w=\"" + std::string(testing_support::kWordNamespace) + "\"";
    // Starting at 1 counts xmlns:w as the first attribute, so the tag holds exactly count
    // attributes: 4,096 gives xmlns:w and 4,095 more.
    for (size_t i = 1; i < count; ++i) {
        const std::string n = std::to_string(i);
        if (namespaces) {
            tag.append(" xmlns:n").append(n).append("='urn:a=b>").append(n).append("'");
        } else {
            tag.append(" a").append(n).append("=\"x=>\"");
        }
    }
    return tag + "><w:body>" + para("Kept") + "</w:body></w:document>";
}

// `count` empty elements in the body, each with `attributes` attributes named `name` and a
// number.
std::string elements_with_attributes(int count, size_t attributes, std::string_view name) {
    // Every element is identical and empty, and the paragraph Kept follows them, so a read that
    // succeeds returns that text.
    std::string element = "<w:x";
    for (size_t i = 0; i < attributes; ++i) {
        element.append(" ").append(name).append(std::to_string(i)).append("='u'");
    }
    element += "/>";
    std::string body;
    for (int i = 0; i < count; ++i) body += element;
    return word_document(body + para("Kept"));
}

// A case with an empty error must read Kept, and any other case must fail with exactly that
// message. Per tag, 4,096 attributes and 1,024 namespace declarations pass. Across the part, two
// elements of 4,095 attributes pass and three fail. Two elements of 511 declarations plus xmlns:w
// make 1,023 and pass, while two of 512 make 1,025 and fail. Names that only begin with xmlns are
// plain attributes, so 6,000 of them pass.
TEST(DocxToText, MarkupBeyondTheParserBoundsIsRefusedBeforeParsing) {
    // A plain document whose only attribute is xmlns:w, placed after each document type below.
    const std::string tail = document_with_attributes(1, false);
    const std::string ns(testing_support::kWordNamespace);
    // The entity's value holds 4,100 words, and its document type must be refused as too large.
    std::string many_words = "<!DOCTYPE w:document [<!ENTITY e \"";
    for (int i = 0; i < 4100; ++i) many_words += " w";
    many_words += "\">]>";
    // In the stray quote case, substr(11) drops the leading <w:document of a tag with 4,097
    // attributes. What is left follows a declaration and a lone double quote, and the quote must
    // not hide the attributes after it.
    const struct {
        std::string_view what;
        std::string xml;
        std::string_view error;  // empty: the text "Kept"
    } cases[] = {
        {"attributes at the bound", document_with_attributes(4096, false), ""},
        {"attributes past the bound", document_with_attributes(4097, false),
         "DOCX: a tag with too many attributes"},
        {"namespace declarations at the bound", document_with_attributes(1024, true), ""},
        {"namespace declarations past the bound", document_with_attributes(1025, true),
         "DOCX: too many namespace declarations"},
        {"= in text, comments, CDATA, instructions and end tags counts for nothing",
         word_document("<w:p><w:r>" + std::string(5000, '=') + "<!--" + std::string(5000, '=') +
                       "--><?pi " + std::string(5000, '=') + "?><![CDATA[" +
                       std::string(5000, '=') + "]]></w:r></w:p>" + para("Kept")),
         ""},
        {"a stray quote hides no attributes",
         "<w:document xmlns:w='" + ns + "' \"" + document_with_attributes(4097, false).substr(11),
         "DOCX: a tag with too many attributes"},
        // Many tags each under the bound: the comparisons of the whole part are bounded too.
        {"two tags at the bound", elements_with_attributes(2, 4095, "b"), ""},
        {"three tags at the bound", elements_with_attributes(3, 4095, "b"),
         "DOCX: too many attributes"},
        {"namespace declarations of the part at the bound",
         elements_with_attributes(2, 511, "xmlns:m") /* and xmlns:w */, ""},
        {"namespace declarations of the part past the bound",
         elements_with_attributes(2, 512, "xmlns:m"), "DOCX: too many namespace declarations"},
        {"names that only begin with xmlns declare nothing",
         elements_with_attributes(2, 3000, "xmlnsa"), ""},
        {"a document type of many words", many_words + tail, "DOCX: a document type too large"},
        {"attribute defaults in the document type",
         "<!DOCTYPE w:document [<!ATTLIST w:x a CDATA 'v'>]>" + tail,
         "DOCX: attribute defaults in the document type"},
        {"a parameter entity in the document type",
         "<!DOCTYPE w:document [<!ENTITY % d \"<!ELEMENT w:x ANY>\"> %d;]>" + tail,
         "DOCX: a parameter entity in the document type"},
    };
    for (const auto& c : cases) {
        Result<std::string> got = docx_to_text(make_docx(c.xml));
        if (c.error.empty()) {
            ASSERT_TRUE(got) << c.what << ": " << got.error().message;
            EXPECT_EQ(*got, "Kept") << c.what;
        } else {
            ASSERT_FALSE(got) << c.what;
            EXPECT_EQ(got.error().message, c.error) << c.what;
        }
    }
}

// A whole search over a mailbox: the hostile CV gives no text, and the next message's CV is read.
TEST(DocxToText, MailboxWithAnOversizedTagStillFindsTheNextCv) {
    using testing_support::Mail;
    using testing_support::MailAttachment;
    // A CV whose start tag passes the attribute or declaration bound and whose paragraph holds the
    // keyword in place of Kept, so any text read from it would make its message match.
    auto hostile = [](bool namespaces) {
        std::string xml = document_with_attributes(5000, namespaces);
        xml.replace(xml.find("Kept"), 4, "geostatistics");
        return MailAttachment{"Ann Example CV.docx", make_docx(xml), true};
    };
    const std::vector<Mail> mails = {
        Mail{.subject = "Attributes", .attachments = {hostile(false)}},
        Mail{.subject = "Namespaces", .attachments = {hostile(true)}},
        Mail{.subject = "Ordinary",
             .attachments = {MailAttachment{
                 "Bo Okafor CV.docx", make_docx(word_document(para("geostatistics"))), true}}},
    };
    testing_support::TempDir dir;
    const std::string path = dir.write("INBOX", testing_support::mbox_of(mails));
    // The search runs through the command-line tool with JSON output and looks for the keyword in
    // CVs only, with TZ set to UTC and APPDATA removed from its environment.
    const testing_support::ToolResult r = testing_support::run_tool(
        {"--json", "-q", "--mailbox", path, "search", "-k", "geostatistics", "--in", "cv"},
        {.env = {{"TZ", "UTC"}, {"APPDATA", std::nullopt}}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto found = nlohmann::ordered_json::parse(r.out);
    // There is exactly one match, the ordinary message: the two refused CVs give no text, and the
    // search goes on past them.
    ASSERT_EQ(found["count"], 1) << r.out;
    EXPECT_EQ(found["emails"][0]["subject"], "Ordinary");
}

// Each failing read must leave stdout and stderr empty, whether the fault lies in the XML, an
// unbound prefix, an undefined entity or the archive.
TEST(DocxToText, LibraryPrintsNothing) {
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    (void)body_text("<w:p><w:t>broken</w:p>");
    (void)body_text("<w:p><u:t>unbound</u:t></w:p>");
    (void)body_text("<w:p>&undefined;</w:p>");
    (void)docx_to_text("PK\x03\x04 not really");
    using namespace std::string_literals;
    // Zero bytes at the start look like UTF-16 or UCS-4 to libxml2 whatever it is told.
    for (const std::string& xml :
         {"\0\0\0<a/>"s, "<\0\0\0a/>"s, "\0\0<\0a/>"s, "\0<\0\0a/>"s, "<\0?\0a/>"s, "<a>\0</a>"s}) {
        ZipEntry entry;
        entry.name = "word/document.xml";
        // Stored, so the archive holds these bytes unchanged, zero bytes included.
        entry.method = 0;
        entry.data = xml;
        EXPECT_FALSE(docx_to_text(make_zip({entry}))) << printable(xml);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace tessivo::cv
