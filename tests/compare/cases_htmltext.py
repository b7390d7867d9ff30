"""Character references and HTML text against CPython.

decode_html_entities is compared with html.unescape itself. The tokenizer and html_to_text are
compared with a model built on html.parser.HTMLParser: the installed parser (3.11) predates the
html.parser behaviour that this program follows (comments closed by "--!>", raw-text end tags
that need a following blank, "/" or ">", title and textarea as escapable raw text, CDATA
sections, the end-of-input rules), so the model subclasses it and replaces those methods, each
with a note on how 3.11 differs. Where 3.11 already behaves the same, the stock parser is
compared too, on well-formed input only.
"""

import html
import html.entities
import html.parser
import email
import email.policy
import pathlib
import random
import re

CORPUS = pathlib.Path(__file__).resolve().parent.parent / "corpus" / "email"

BLANK = "\t\n\r\x0c "
TAG_END_RE = re.compile(
    r"""[a-zA-Z][^\t\n\r\x0c />]*[\t\n\r\x0c /]*(?:(?<=['"\t\n\r\x0c /])[^\t\n\r\x0c />]"""
    r"""[^\t\n\r\x0c /=>]*(?:[\t\n\r\x0c ]*=[\t\n\r\x0c ]*(?:'[^']*'|"[^"]*"|(?!['"])"""
    r"""[^>\t\n\r\x0c ]*))?[\t\n\r\x0c /]*)*>?""")
TAG_NAME_RE = re.compile(r"([a-zA-Z][^\t\n\r\x0c />]*)(?:[\t\n\r\x0c ]|/(?!>))*")
ATTRIBUTE_RE = re.compile(
    r"""(?s:.)((?<=['"\t\n\r\x0c /])[^\t\n\r\x0c />][^\t\n\r\x0c /=>]*)([\t\n\r\x0c ]*="""
    r"""[\t\n\r\x0c ]*('[^']*'|"[^"]*"|(?!['"])[^>\t\n\r\x0c ]*))?(?:[\t\n\r\x0c ]|/(?!>))*""")
NAMED_REF_RE = re.compile(r"&([a-zA-Z][-.a-zA-Z0-9]*)[^a-zA-Z0-9]")
NUMERIC_REF_RE = re.compile(r"&#(?:[0-9]+|[xX][0-9a-fA-F]+)[^0-9a-fA-F]")
RAW_TEXT = {"script": False, "style": False, "title": True, "textarea": True}


class TokenizerModel(html.parser.HTMLParser):
    """html.parser's tokenizer as this program runs it; records [kind, argument] events."""

    def __init__(self):
        self.events = []
        super().__init__(convert_charrefs=False)

    def reset(self):
        super().reset()
        self.raw_text_element = None
        self.escapable = True

    # 3.11 has no escapable raw text: it sets raw-text mode for script and style only and looks
    # for "</" + name + optional blanks + ">" without "&".
    def raw_text_pattern(self):
        pattern = r"</%s(?=[\t\n\r\x0c />])" % self.raw_text_element
        if self.escapable:
            pattern += "|&"
        return re.compile(pattern, re.IGNORECASE | re.ASCII)

    def goahead(self, end):
        rawdata = self.rawdata
        i = 0
        n = len(rawdata)
        while i < n:
            if self.raw_text_element is None:
                j = min((p for p in (rawdata.find("<", i), rawdata.find("&", i)) if p >= 0),
                        default=n)
            else:
                match = self.raw_text_pattern().search(rawdata, i)
                if not match:
                    break
                j = match.start()
            if i < j:
                self.handle_data(rawdata[i:j])
                i = j
                if i == n:
                    break
            if rawdata.startswith("<", i):
                if i + 1 == n:
                    if not end:
                        break
                    self.handle_data("<")
                    k = i + 1
                elif rawdata[i + 1].isascii() and rawdata[i + 1].isalpha():
                    k = self.parse_starttag(i)
                elif rawdata.startswith("</", i):
                    k = self.parse_endtag(i)
                elif rawdata.startswith("<?", i):
                    k = self.parse_pi(i)
                elif rawdata.startswith("<!", i):
                    k = self.parse_html_declaration(i)
                else:
                    self.handle_data("<")
                    k = i + 1
                if k < 0:
                    if not end:
                        break
                    # 3.11 sends the construct up to the next ">" (or "<") as text instead.
                    self.settle_at_end(i)
                    k = n
                i = k
            elif rawdata.startswith("&#", i):
                match = NUMERIC_REF_RE.match(rawdata, i)
                if match:
                    self.handle_charref(match.group()[2:-1])
                    k = match.end()
                    i = k if rawdata[k - 1] == ";" else k - 1
                    continue
                if ";" in rawdata[i:]:
                    self.handle_data("&#")
                    i += 2
                break
            else:
                match = NAMED_REF_RE.match(rawdata, i)
                if match:
                    self.handle_entityref(match.group(1))
                    k = match.end()
                    i = k if rawdata[k - 1] == ";" else k - 1
                    continue
                if re.match("&[a-zA-Z]", rawdata[i:i + 2]):
                    if end and n - i == 2:
                        i += 1
                    break
                if i + 1 < n:
                    self.handle_data("&")
                    i += 1
                else:
                    break
        # 3.11 keeps the rest back in raw-text mode; here it is text.
        if end and i < n:
            self.handle_data(rawdata[i:n])
            i = n
        self.rawdata = rawdata[i:]

    def settle_at_end(self, i):
        rawdata = self.rawdata
        if rawdata[i + 1].isascii() and rawdata[i + 1].isalpha():
            return
        if rawdata.startswith("</", i):
            if i + 2 == len(rawdata):
                self.handle_data("</")
            elif not (rawdata[i + 2].isascii() and rawdata[i + 2].isalpha()):
                self.handle_comment(rawdata[i + 2:])
        elif rawdata.startswith("<!--", i):
            body = rawdata[i + 4:]
            for ending in ("--!", "--", "-"):
                if body.endswith(ending):
                    body = body[:-len(ending)]
                    break
            self.handle_comment(body)
        elif rawdata.startswith("<![CDATA[", i):
            self.unknown_decl(rawdata[i + 3:])
        elif rawdata[i:i + 9].lower() == "<!doctype":
            self.handle_decl(rawdata[i + 2:])
        elif rawdata.startswith("<!", i):
            self.handle_comment(rawdata[i + 2:])
        else:
            self.handle_pi(rawdata[i + 2:])

    # 3.11 finds the tag end with locatestarttagend_tolerant (Unicode \s, "=+", and guesses at
    # unfinished tags); the newer pattern either ends in ">" or leaves the tag incomplete.
    def parse_starttag(self, i):
        rawdata = self.rawdata
        endpos = TAG_END_RE.match(rawdata, i + 1).end()
        if rawdata[endpos - 1] != ">":
            return -1
        match = TAG_NAME_RE.match(rawdata, i + 1)
        tag = match.group(1).lower()
        a = match.end()
        while a < endpos:
            match = ATTRIBUTE_RE.match(rawdata, a - 1)
            if not match:
                break
            a = match.end()
        rest = rawdata[a:endpos].strip()
        if rest == "/>":
            self.handle_startendtag(tag, [])
        elif rest == ">":
            self.handle_starttag(tag, [])
            if tag in RAW_TEXT:
                self.raw_text_element = tag
                self.escapable = RAW_TEXT[tag]
        else:
            self.handle_data(rawdata[i:endpos])
        return endpos

    # 3.11 reads end tags with endtagfind and, in raw-text mode, sends other end tags as text.
    def parse_endtag(self, i):
        rawdata = self.rawdata
        if rawdata.find(">", i + 2) < 0:
            return -1
        if not (rawdata[i + 2].isascii() and rawdata[i + 2].isalpha()):
            if rawdata[i + 2] == ">":
                return i + 3
            return self.parse_bogus_comment(i)
        endpos = TAG_END_RE.match(rawdata, i + 2).end()
        if rawdata[endpos - 1] != ">":
            return -1
        self.handle_endtag(TAG_NAME_RE.match(rawdata, i + 2).group(1).lower())
        self.raw_text_element = None
        self.escapable = True
        return endpos

    # 3.11 closes comments at "--" + optional whitespace + ">" and has no "<!-->" / "<!--->".
    def parse_comment(self, i, report=1):
        rawdata = self.rawdata
        match = re.compile("--!?>").search(rawdata, i + 4)
        if not match:
            match = re.compile("-?>").match(rawdata, i + 4)
            if not match:
                return -1
        self.handle_comment(rawdata[i + 4:match.start()])
        return match.end()

    # 3.11 reads "<![" as a marked section of SGML; here only "<![CDATA[" is special.
    def parse_html_declaration(self, i):
        rawdata = self.rawdata
        if rawdata.startswith("<!--", i):
            return self.parse_comment(i)
        if rawdata.startswith("<![CDATA[", i):
            j = rawdata.find("]]>", i + 9)
            if j < 0:
                return -1
            self.unknown_decl(rawdata[i + 3:j])
            return j + 3
        if rawdata[i:i + 9].lower() == "<!doctype":
            j = rawdata.find(">", i + 9)
            if j < 0:
                return -1
            self.handle_decl(rawdata[i + 2:j])
            return j + 1
        return self.parse_bogus_comment(i)

    def handle_data(self, data):
        self.events.append(["text", data])

    def handle_starttag(self, tag, attrs):
        self.events.append(["start", tag])

    def handle_startendtag(self, tag, attrs):
        self.events.append(["startend", tag])

    def handle_endtag(self, tag):
        self.events.append(["end", tag])

    def handle_comment(self, data):
        self.events.append(["comment", data])

    def handle_decl(self, decl):
        self.events.append(["decl", None])

    def handle_pi(self, data):
        self.events.append(["pi", None])

    def unknown_decl(self, data):
        self.events.append(["cdata", data])

    def handle_charref(self, name):
        self.events.append(["charref", name])

    def handle_entityref(self, name):
        self.events.append(["entityref", name])


class StockRecorder(TokenizerModel):
    """The installed parser itself with the same recording handlers."""

    goahead = html.parser.HTMLParser.goahead
    parse_starttag = html.parser.HTMLParser.parse_starttag
    parse_endtag = html.parser.HTMLParser.parse_endtag
    parse_comment = html.parser.HTMLParser.parse_comment
    parse_html_declaration = html.parser.HTMLParser.parse_html_declaration


def events_of(parser_class, text):
    parser = parser_class()
    parser.feed(text)
    stop = len(text) - len(parser.rawdata)
    parser.close()
    return {"stop": stop, "events": parser.events}


SKIPPED = {"script", "style", "template", "rt", "rp"}
VOID = {"area", "base", "basefont", "bgsound", "br", "col", "command", "embed", "frame", "hr",
        "image", "img", "input", "isindex", "keygen", "link", "menuitem", "meta", "nextid",
        "param", "source", "spacer", "track", "wbr"}


def char_ref_text(name):
    value = int(name[1:], 16) if name[0] in "xX" else int(name)
    if value >= 2**64 or 0xD800 <= value <= 0xDFFF or value > 0x10FFFF:
        return "\ufffd"
    if 0x80 <= value <= 0x9F:
        return html._invalid_charrefs[value]  # the windows-1252 row, or the code point itself
    return chr(value)


class TextModel(TokenizerModel):
    """The HTML-to-text handler, field for field."""

    def reset(self):
        super().reset()
        self.current_piece = ""
        self.pieces = []
        self.open_elements = []
        self.skip_stack = []
        self.closed_voids = []
        self.next_seq = 0

    def end_piece(self):
        if self.current_piece:
            piece, self.current_piece = self.current_piece, ""
            if not self.skip_stack:
                self.pieces.append(piece)

    def start_element(self, name, void_check):
        self.end_piece()
        seq = self.next_seq
        self.next_seq += 1
        self.open_elements.append((name, seq))
        if name in SKIPPED:
            self.skip_stack.append(seq)
        if void_check and name in VOID:
            self.end_element(name, False)
            self.closed_voids.append(name)

    def end_element(self, name, closed_void_check):
        if closed_void_check and name in self.closed_voids:
            self.closed_voids.remove(name)
            return
        self.end_piece()
        if all(n != name for n, _ in self.open_elements):
            return
        while True:
            n, seq = self.open_elements.pop()
            if self.skip_stack and self.skip_stack[-1] == seq:
                self.skip_stack.pop()
            if n == name:
                break

    def handle_data(self, data):
        self.current_piece += data

    def handle_starttag(self, tag, attrs):
        self.start_element(tag, True)

    def handle_startendtag(self, tag, attrs):
        self.start_element(tag, False)
        self.end_element(tag, False)

    def handle_endtag(self, tag):
        self.end_element(tag, True)

    def handle_comment(self, data):
        self.end_piece()

    def handle_decl(self, decl):
        self.end_piece()

    def handle_pi(self, data):
        self.end_piece()

    def unknown_decl(self, data):
        self.end_piece()
        if data[6:]:
            self.pieces.append(data[6:])

    def handle_charref(self, name):
        self.current_piece += char_ref_text(name)

    def handle_entityref(self, name):
        self.current_piece += html.entities.html5.get(name + ";", "&" + name)


def html_to_text_model(text):
    parser = TextModel()
    parser.feed(text)
    parser.close()
    parser.end_piece()
    return " ".join(parser.pieces)


# --- inputs ----------------------------------------------------------------------------------

NAMES = sorted(html.entities.html5)

EDGE_REFERENCE_CASES = [
    "&amp;", "&amp", "&AMP;", "&amp;amp;", "&notit;", "&ampfoo;", "&zzz;", "& x", "&#;", "&#x;",
    "&#65", "&#x41;", "&#0;", "&#13;", "&#128;", "&#129;", "&#1;", "&#127;", "&#xFDD0;",
    "&#xFFFF;", "&#x10FFFE;", "&#9;", "&#10;", "&#12;", "&#xD800;", "&#x110000;",
    "&#" + "9" * 23 + ";", "&" + "abcdefghij" * 4, "", "plain text", "&", "&&amp;", "a&b&c",
    "&#X41;", "&#x41g", "&#65a", "&#0065;", "&eacute;", "&eacutex", "&Eacute", "&#x10FFFF;",
    "&\rnot;", "&\x0bamp;", "&é;", "&amp;é", "&noté", "&#x1F600;", "&nbsp&nbsp;", "&lt;<&gt;",
    "&" + "a" * 31 + ";", "&" + "a" * 32 + ";", "&" + "a" * 33 + ";", "&" + "é" * 40,
]


def numeric_edge_values():
    values = set(range(0, 0x22)) | set(range(0x7E, 0xA2)) | {0xD7FF, 0xD800, 0xDBFF, 0xDC00,
                                                                0xDFFF, 0xE000}
    values |= set(range(0xFDCE, 0xFDF2))
    for plane in range(17):
        base = plane << 16
        values |= {base + 0xFFFD, base + 0xFFFE, base + 0xFFFF}
    values |= {0x10FFFF, 0x110000, 0x7FFFFFFF, 2**32, 2**64 - 1, 2**64, 10**30}
    return sorted(values)


def numeric_reference_cases():
    cases = []
    for value in numeric_edge_values():
        for body in (str(value), "x%x" % value, "X%X" % value, "0" * 5 + str(value)):
            cases += ["&#" + body + ";", "&#" + body, "&#" + body + " z", "a&#" + body + "b"]
    return cases


def named_reference_cases():
    cases = []
    for name in NAMES:
        bare = name.rstrip(";")
        cases += ["&" + name, "&" + bare, "x&" + bare + "zz;", "&" + bare + ";" + bare]
    return cases


def random_reference_texts(rng, count):
    pieces = ["&", "&#", "&#x", "&#X", ";", ";", "#", "x", "X", " ", "\t", "\n", "\x0c", "\r",
              "<", "é", "€", "漢", "a", "Z", "0", "9", "12", "128", "fffd", "d800", "110000"]
    texts = []
    for _ in range(count):
        parts = []
        for _ in range(rng.randint(0, 12)):
            roll = rng.random()
            if roll < 0.3:
                name = rng.choice(NAMES)
                parts.append("&" + name[:rng.randint(1, len(name))])
            elif roll < 0.4:
                parts.append("".join(rng.choice("abcdefghijklmnopqrstuvwxyzAE;")
                                     for _ in range(rng.randint(1, 40))))
            else:
                parts.append(rng.choice(pieces))
        texts.append("".join(parts))
    return texts


EDGE_TOKENIZER_CASES = [
    "a<b", "x &#x <b>y</b>", "&#65", "&#65;", "&#65 ", "&#65a", "&x", "&xy", "<br/>", "<br />",
    "<br/ >", "<a href=x/>", "<a =b>", "</>", "</ x>", "<!x>", "<!-->", "<!--->",
    "<!-- a -- b -->", "<script><b>&amp;</script>", "<script>x</SCRIPT>y",
    "<script>x</scripts>y</script>z", "<title>&amp;</title>", "<title>no end &amp; x",
    "<p>Hello <b>world</b>!</p>", "a<br>b", "a<br/>b", "a</br>b", "a<br>b</br>c",
    "x<!-- note -->y", "<style>p{}</style>Hi", "<script>1<2</script>Hi",
    "<template>t</template>Hi", "<ruby>漢<rt>kan</rt></ruby>", "<script>never closed",
    "<title>kept", "<title>Q &amp; A</title>", "AT&amp;T", "&eacute;", "&foo;", "&#128;",
    "&#129;", "&#0;", "&#xD800;", "&#x110000;", "<![CDATA[a<b]]>", "<template><![CDATA[c]]>",
    "<b><i>x</b>y</i>", "<div>unclosed", "stray</span>end", "", "<p></p><br>",
    "<!--x--!>y", "<!--a", "<!--a-", "<!--a--", "<!--a--!", "<![CDATA[open", "<!DOCTYPE",
    "<!doctype html>x", "<?php x ?>y", "<?open", "<!", "<!-", "</", "</a", "</ a", "<", "&",
    "a&", "a&b", "a&b-", "&a.b.c", "&ab.-", "<a b='x>y", "<a b= 'x>y", "<a b=\"x>y",
    "<a b='>'>z", "<a\x0b>t</a\x0b>", "<A HREF=x>T</A>", "<İ>x</İ>", "<textarea>&lt;b&gt;",
    "<script>a</script\tb>c", "<script>a</script/>b", "<style>a</style", "&#x41 &#x42;",
    "&amp=x", "&copy2024", "&nbsp;&nbsp", "<a b='c'd=e>x", "<a/b>x", "<a //>x", "<a b/ c>x",
]


def random_markup(rng, count):
    names = ["a", "b", "i", "p", "br", "img", "div", "span", "script", "style", "title",
             "textarea", "template", "rt", "rp", "ruby", "SCRIPT", "Title", "hr", "x-y", "İ"]
    pieces = ["<", ">", "</", "/>", "/", "<!--", "-->", "--!>", "--", "-", "<!", "<![CDATA[",
              "]]>", "<!DOCTYPE", "<!doctype html>", "<?", "?>", "&", "&#", "&#x", ";", "'",
              '"', "=", " ", "\t", "\n", "\r", "\x0c", "\x0b", "\x00", "\x1c", "\u00a0", "é",
              "漢", "text", "x", "9", "&amp;", "&amp", "&#65;", "&#x41", "&lt", "&notit;",
              "&ab-", "a.b", "&#128;", "&#0;", "&#xD800;", "&#99999999999999999999999;"]
    texts = []
    for _ in range(count):
        parts = []
        for _ in range(rng.randint(0, 30)):
            roll = rng.random()
            if roll < 0.25:
                close = rng.choice(["", "/", "/"])[: rng.randint(0, 1)]
                parts.append("<" + close + rng.choice(names))
                if rng.random() < 0.4:
                    parts.append(rng.choice([" ", "\n", "/", " /"]) + rng.choice(
                        ["k", "k=v", "k='v'", 'k="v"', "k='>'", "k=", "k= ", "=k", "k='",
                         'k="', "k=v/", "k = 'a b'"]))
                parts.append(rng.choice([">", ">", "/>", " >", "", " / >"]))
            else:
                parts.append(rng.choice(pieces))
        texts.append("".join(parts))
    return texts


def well_formed_markup(rng, count):
    """Input on which 3.11's parser already behaves as this program does."""
    names = ["a", "b", "i", "p", "div", "span", "br", "img", "template", "rt", "ruby", "script",
             "style"]
    words = ["Hello", "world", "a b", "\u00e9t\u00e9", "x", "&amp;", "&#65;", "&#x20AC;",
             "&eacute;", "&copy ", "1 < 2 ", "AT&T "]

    def element(depth):
        name = rng.choice(names)
        attrs = "".join(rng.choice([' k="v"', " k='v w'", " k=v", " k"])
                        for _ in range(rng.randint(0, 2)))
        if name in ("script", "style"):
            return "<%s%s>%s</%s>" % (name, attrs, rng.choice(["x < y", "a&amp;b", ""]), name)
        if name in ("br", "img") or rng.random() < 0.1:
            return "<%s%s%s>" % (name, attrs, rng.choice(["", "/", " /"]))
        inner = "".join(content(depth + 1) for _ in range(rng.randint(0, 3)))
        return "<%s%s>%s</%s>" % (name, attrs, inner, name)

    def content(depth):
        roll = rng.random()
        if roll < 0.4 or depth > 4:
            return rng.choice(words)
        if roll < 0.5:
            return "<!--%s-->" % rng.choice(["", " c ", "x y"])
        return element(depth)

    return ["".join(content(0) for _ in range(rng.randint(0, 5))) + "." for _ in range(count)]


def corpus_html_parts():
    """The decoded HTML parts of the test messages, as CPython's email package reads them."""
    texts = []
    for path in sorted(CORPUS.rglob("*")):
        if not path.is_file() or path.suffix == ".md":
            continue
        message = email.message_from_bytes(path.read_bytes(), policy=email.policy.compat32)
        for part in message.walk():
            if part.get_content_type() != "text/html":
                continue
            payload = part.get_payload(decode=True) or b""
            charset = part.get_content_charset() or "utf-8"
            try:
                texts.append(payload.decode(charset, "replace"))
            except LookupError:
                texts.append(payload.decode("latin-1"))
    return texts


def check(h):
    rng = random.Random(20240611)

    h.compare("htmltext.lookup_named_entity", NAMES + ["amp", "zwnj", "AElig;x", "", "&amp;"],
              lambda s: [s], lambda s: html.entities.html5.get(s))
    h.compare("htmltext.lookup_reference_name",
              [n.rstrip(";") for n in NAMES] + ["amp;", "", "zzz"], lambda s: [s],
              lambda s: html.entities.html5.get(s + ";") if s and not s.endswith(";") else None)

    references = (EDGE_REFERENCE_CASES + numeric_reference_cases() + named_reference_cases() +
                  random_reference_texts(rng, 4000))
    h.compare("htmltext.decode_html_entities", references, lambda s: [s], html.unescape)

    corpus = corpus_html_parts()
    assert corpus, "no HTML parts found in the corpus"
    markup = (EDGE_TOKENIZER_CASES + EDGE_REFERENCE_CASES + random_markup(rng, 4000) +
              well_formed_markup(rng, 500) + corpus)
    h.compare("htmltext.events", markup, lambda s: [s], lambda s: events_of(TokenizerModel, s))
    h.compare("htmltext.html_to_text", markup, lambda s: [s], html_to_text_model)

    stock = well_formed_markup(rng, 1000)
    h.compare("htmltext.events", stock, lambda s: [s], lambda s: events_of(StockRecorder, s),
              label="htmltext.events vs html.parser 3.11")
