/*
 * Tests the HTML-to-text code from the bottom up: the named-reference tables and their lookups,
 * entity decoding of plain strings, the streaming tokenizer's events, and html_to_text on small
 * cases, very large inputs and corpus files. The table tests run a vector of cases and print the
 * failing input with each assertion. The tokenizer test calls feed_html twice per case, first
 * without and then with the end flag. This checks both how much of an unfinished input is held
 * back and what the final call emits.
 */
#include "htmltext.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "htmltext/named_references.hpp"
#include "htmltext/tokenizer.hpp"
#include "pystr.hpp"

namespace tessivo::htmltext {
namespace {

struct Case {
    std::string input;
    std::string expected;
};

std::string repeat(std::string_view text, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += text;
    return out;
}

// Each table has a fixed entry count and strictly increasing names, which also rules out
// duplicates. A misordered pair stops the test and names the later entry.
TEST(NamedReferences, TablesAreSortedAndComplete) {
    const auto named = NAMED_REFERENCES;
    const auto names = REFERENCE_NAMES;
    // Names in NAMED_REFERENCES may end in a semicolon or not, as the first and last entries show.
    // REFERENCE_NAMES is smaller, and the lookups below search it without the semicolon.
    ASSERT_EQ(named.size(), 2231u);
    ASSERT_EQ(names.size(), 2125u);
    EXPECT_EQ(named.front().name, "AElig");
    EXPECT_EQ(named.back().name, "zwnj;");
    for (auto table : {named, names}) {
        for (size_t i = 1; i < table.size(); ++i) {
            ASSERT_LT(table[i - 1].name, table[i].name) << table[i].name;
        }
    }
}

// lookup_named_entity takes the name as written, semicolon included. Only some names also exist
// without it, so "amp" resolves and "NotEqualTilde" does not. lookup_reference_name rejects both a
// trailing semicolon and any extra character. A value may be more than one code point.
TEST(NamedReferences, Lookups) {
    EXPECT_EQ(lookup_named_entity("amp"), "&");
    EXPECT_EQ(lookup_named_entity("amp;"), "&");
    EXPECT_EQ(lookup_named_entity("NotEqualTilde;"), "\u2242\u0338");
    EXPECT_EQ(lookup_named_entity("NotEqualTilde"), std::nullopt);  // no legacy form
    EXPECT_EQ(lookup_named_entity(""), std::nullopt);
    EXPECT_EQ(lookup_reference_name("gnapprox"), "\u2A8A");
    EXPECT_EQ(lookup_reference_name("fjlig"), "fj");
    EXPECT_EQ(lookup_reference_name("amp;"), std::nullopt);
    EXPECT_EQ(lookup_reference_name("ampx"), std::nullopt);
}

// Unknown or empty references stay as written, and an unterminated name still decodes its longest
// known prefix ("&ampfoo;" gives "&foo;"). Numeric references map zero, surrogates and values
// above 0x10FFFF to U+FFFD. They remap 128 and 0x9F but keep 129, and drop noncharacters and the
// controls listed. Tab, newline, form feed and carriage return are kept.
TEST(DecodeHtmlEntities, References) {
    const std::vector<Case> cases = {
        {"", ""},
        {"no references", "no references"},
        {"&amp;", "&"},
        {"&amp", "&"},
        {"&AMP;", "&"},
        {"&amp;amp;", "&amp;"},  // replacements are not searched again
        {"&notit;", "\u00ACit;"},
        {"&ampfoo;", "&foo;"},
        {"&zzz;", "&zzz;"},
        {"& x", "& x"},
        {"&#;", "&#;"},
        {"&#x;", "&#x;"},
        {"&#65", "A"},
        {"&#x41;", "A"},
        {"&#X41;x", "Ax"},
        {"&#0;", "\uFFFD"},
        {"&#13;", "\r"},
        {"&#128;", "\u20AC"},
        {"&#129;", "\u0081"},
        {"&#x9F;", "\u0178"},
        {"&#1;&#127;&#xFDD0;&#xFFFF;&#x10FFFE;&#x1FFFE;", ""},
        {"&#9;&#10;&#12;", "\t\n\f"},
        {"&#xD800;", "\uFFFD"},
        {"&#x110000;", "\uFFFD"},
        {"&#" + std::string(23, '9') + ";", "\uFFFD"},
        {"&#x1F600;", "\U0001F600"},
        {"&eacute;t&eacute", "\u00E9t\u00E9"},
        {"&noté", "\u00ACé"},
        {"a&b&c;", "a&b&c;"},
        {"&#65a", "Aa"},
        {"&lt;b&gt;", "<b>"},
        // A name stops after 32 characters; its longest named prefix still counts.
        {"&" + std::string(40, 'a'), "&" + std::string(40, 'a')},
        {"&amp" + std::string(36, 'x'), "&" + std::string(36, 'x')},
        {"&\u00e9\u00e9;", "&\u00e9\u00e9;"},
    };
    // The 23-digit decimal reference is far beyond any 64-bit integer and still ends as U+FFFD,
    // like any value above 0x10FFFF.
    for (const auto& c : cases) EXPECT_EQ(decode_html_entities(c.input), c.expected) << c.input;
}

// Records tokenizer events as "kind(argument)" lines.
class Recorder final : public HtmlHandler {
  public:
    // Holds every event in call order, each followed by a space, so a whole run compares as one
    // string. The log covers both feed_html calls of a case.
    std::string log;

    void on_text(std::string_view t) override { add("text", t); }
    void on_start_tag(std::string_view n) override { add("start", n); }
    void on_self_closing_tag(std::string_view n) override { add("startend", n); }
    void on_end_tag(std::string_view n) override { add("end", n); }
    void on_comment(std::string_view t) override { add("comment", t); }
    void on_declaration() override { add("decl", ""); }
    void on_processing_instruction() override { add("pi", ""); }
    void on_cdata(std::string_view t) override { add("cdata", t); }
    void on_char_ref(std::string_view n) override { add("charref", n); }
    void on_named_ref(std::string_view n) override { add("entityref", n); }

  private:
    void add(std::string_view kind, std::string_view arg) {
        log.append(kind).append("(").append(arg).append(") ");
    }
};

// first_stop is the number of bytes the non-final call consumes. The bytes after it are held back
// as possibly unfinished.
struct TokenCase {
    std::string input;
    size_t first_stop;  // where the first call stops
    std::string events;
};

// With more input possibly to come, feed_html stops before anything that could still change
// meaning: "a<b" stops at 1 after text(a). A reference lacking its terminator, such as "&#65", is
// held back too. The final call must consume the held bytes and then emits them, often only as
// literal text.
TEST(Tokenizer, EventsOfBothCalls) {
    const std::vector<TokenCase> cases = {
        {"a<b", 1, "text(a) "},
        {"x &#x <b>y</b>", 2, "text(x ) text(&#x <b>y</b>) "},
        {"&#65", 0, "text(&#65) "},
        {"&#65;", 5, "charref(65) "},
        {"&#65 ", 5, "charref(65) text( ) "},
        {"&#65a", 0, "text(&#65a) "},
        {"&#x41g", 6, "charref(x41) text(g) "},
        {"&#;b<i>", 2, "text(&#) text(;b) start(i) "},
        {"&x", 0, "text(x) "},
        {"&xy", 0, "text(&xy) "},
        {"&a.b", 4, "entityref(a) text(.b) "},  // "." ends the name when the text ends
        {"&amp;x", 6, "entityref(amp) text(x) "},
        {"& <", 2, "text(&) text( ) text(<) "},
        {"<br/>", 5, "startend(br) "},
        {"<br />", 6, "startend(br) "},
        {"<br/ >", 6, "start(br) "},
        {"<a href=x/>", 11, "start(a) "},
        {"<a =b>", 6, "start(a) "},
        {"<A HREF='>'>t</A >", 18, "start(a) text(t) end(a) "},
        {"<a b='x>y", 0, ""},
        {"<a b= 'x>y", 10, "start(a) text(y) "},  // the unclosed quote starts an attribute
        {"<a\x0b>", 4, "start(a\x0b) "},
        {"<a\x1c=b>t", 7, "start(a\x1c=b) text(t) "},  // only the five blanks end a name
        {"</>", 3, ""},
        {"</ x>", 5, "comment( x) "},
        {"<!x>", 4, "comment(x) "},
        {"<!-->", 5, "comment() "},
        {"<!--->", 6, "comment() "},
        {"<!-- a -- b -->", 15, "comment( a -- b ) "},
        {"<!--a--!>b", 10, "comment(a) text(b) "},
        {"<!--a--", 0, "comment(a) "},
        {"<!--a--!", 0, "comment(a) "},
        {"<!", 0, "comment() "},
        {"</", 0, "text(</) "},
        {"</a", 0, ""},
        {"</ a", 0, "comment( a) "},
        {"<", 0, "text(<) "},
        {"&", 0, "text(&) "},
        {"<![CDATA[a<b]]>c", 16, "cdata(CDATA[a<b) text(c) "},
        {"<![CDATA[a", 0, "cdata(CDATA[a) "},
        {"<!DocType html>x", 16, "decl() text(x) "},
        {"<!DOCTYPE", 0, "decl() "},
        {"<?xml x?>y", 10, "pi() text(y) "},
        {"<?x", 0, "pi() "},
        {"<script><b>&amp;</script>", 25, "start(script) text(<b>&amp;) end(script) "},
        {"<script>x</SCRIPT\t>y", 20, "start(script) text(x) end(script) text(y) "},
        {"<script>x</scripts>y</script/>z", 31,
         "start(script) text(x</scripts>y) end(script) text(z) "},
        {"<title>&amp;</title>", 20, "start(title) entityref(amp) end(title) "},
        {"<title>kept <b>", 7, "start(title) text(kept <b>) "},
        {"<style>a</style", 7, "start(style) text(a</style) "},
        {"<textarea/>&lt;", 15, "startend(textarea) entityref(lt) "},
    };
    for (const auto& c : cases) {
        Recorder recorder;
        const size_t stop = feed_html(recorder, c.input, false);
        EXPECT_EQ(stop, c.first_stop) << c.input;
        // The final call gets only the unconsumed suffix and must report consuming all of it.
        EXPECT_EQ(feed_html(recorder, std::string_view(c.input).substr(stop), true),
                  c.input.size() - stop)
            << c.input;
        EXPECT_EQ(recorder.log, c.events) << c.input;
    }
}

// A tag between two pieces of text adds one space, even after existing whitespace; tags before any
// text add none. Script, style, template and rt content is dropped, and an unclosed one swallows
// the rest. Title content is kept and decoded. Unlike decode_html_entities, conversion keeps NUL,
// controls, noncharacters and 0x81 and 0x9D. An unknown entity keeps its name but loses its
// semicolon.
TEST(HtmlToText, Pieces) {
    const std::vector<Case> cases = {
        {"", ""},
        {"<p></p><br/>", ""},
        {"<p>Hello <b>world</b>!</p>", "Hello  world !"},
        {"a<br>b", "a b"},
        {"a<br/>b", "a b"},
        {"a</br>b", "a b"},
        {"a<br>b</br>c", "a bc"},  // the end tag of a closed void element is dropped once
        {"a<br><br>b</br>c</br>d</br>e", "a bcd e"},
        {"x<!-- note -->y", "x y"},
        {"<style>p{}</style>Hi", "Hi"},
        {"<script>1<2</script>Hi", "Hi"},
        {"<template>t</template>Hi", "Hi"},
        {"<ruby>\u6F22<rt>kan</rt></ruby>", "\u6F22"},
        {"a<script>b<p>c", "a"},
        {"a<template/>b", "a b"},
        {"<title>kept", "kept"},
        {"<title>Q &amp; A</title>", "Q & A"},
        {"AT&amp;T", "AT&T"},
        {"&eacute;", "\u00E9"},
        {"&foo;", "&foo"},
        {"&#128;|&#129;|&#x9D;", "\u20AC|\u0081|\u009D"},
        {"&#1;&#xFFFF;", std::string("\x01") + "\uFFFF"},
        {"&#0;", std::string(1, '\0')},
        {"&#xD800;&#x110000;&#99999999999999999999999;", "\uFFFD\uFFFD\uFFFD"},
        {"<![CDATA[a<b]]>", "a<b"},
        {"<template>x<![CDATA[c]]>y</template>", "c"},
        {"<b><i>x</b>y</i>", "x y"},
        {"<div>unclosed", "unclosed"},
        {"stray</span>end", "stray end"},
        {"<p> </p>", " "},
        {"<rt><rp>a</rt>b", "b"},
        {"<i><rt>a</i>b", "b"},  // closing the outer element also ends the skipped one
        {"<script>a</script>b<style>c</style><b>d", "b d"},
    };
    for (const auto& c : cases) EXPECT_EQ(html_to_text(c.input), c.expected) << c.input;
}

TEST(HtmlToText, PathologicalInputStaysFast) {
    // Many open elements and stray end tags: each end tag must not scan the open list.
    const std::string text = repeat("<p>x", 50000) + repeat("</span>", 50000) + "<a b='c";
    const std::string result = html_to_text(text);
    // 50000 x characters with 49999 single spaces between them. The trailing end tags and the
    // unfinished tag add nothing because no text follows them.
    EXPECT_EQ(result.size(), 50000u * 2 - 1);
    // Unclosed quotes and raw text full of references.
    EXPECT_EQ(html_to_text(repeat("<a b= 'c>", 20000)).size(), 0u);
    // Title content is raw text whose references are still decoded: 50000 "&amp;" give 50000
    // ampersands.
    EXPECT_EQ(html_to_text("<title>" + repeat("&amp;", 50000)), std::string(50000, '&'));
}

// Reads the file as raw bytes. If it cannot be opened, the result is empty, which the callers' own
// checks then catch.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Only the body is converted, from "<body>" through the seven characters of "</body>". Marked
// words must survive, one of them across a newline, while the two ShouldNot markers must be
// absent.
TEST(HtmlToText, CorpusMessage) {
    const std::string message = read_file(std::filesystem::path(TESSIVO_CORPUS_DIR) /
                                          "email/thunderbird/"
                                          "HTML-with-split-tag2.eml");
    const size_t body = message.find("<body>");
    const size_t end = message.find("</body>");
    ASSERT_NE(body, std::string::npos);
    const std::string text = html_to_text(std::string_view(message).substr(body, end + 7 - body));
    EXPECT_NE(text.find("ShouldFindThisAgain"), std::string::npos);
    EXPECT_NE(text.find("ShouldFind\nAcrossLines"), std::string::npos);
    EXPECT_EQ(text.find("ShouldNotFindThis"), std::string::npos);
    EXPECT_EQ(text.find("ShouldntFindHref"), std::string::npos);
}

// Every regular file below the email corpus is treated as HTML and must convert to valid UTF-8.
// Input is made valid first, so only the conversion can break it. The count guards against an
// empty or missing corpus passing with nothing checked.
TEST(HtmlToText, WholeCorpusFilesConvert) {
    // Every file read as HTML: raw messages are full of "<", "&" and unfinished markup.
    size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(
             std::filesystem::path(TESSIVO_CORPUS_DIR) / "email")) {
        if (!entry.is_regular_file()) continue;
        const std::string text = pystr::replace_invalid_utf8(read_file(entry.path()));
        const std::string result = html_to_text(text);
        EXPECT_TRUE(pystr::is_valid_utf8(result)) << entry.path();
        ++files;
    }
    EXPECT_GT(files, 100u);
}

}  // namespace
}  // namespace tessivo::htmltext
