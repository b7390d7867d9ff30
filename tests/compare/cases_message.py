"""Whole messages read end to end against CPython's email package (compat32).

For one raw message the probe's "message_report" gives the part tree in walk order (each part's
raw headers, content type, charset, disposition, boundary and a fixed set of parameters,
preamble, epilogue, the length and SHA-256 of its decoded body, the decoded text of every
header, the text of an HTML part), the decoded Subject, From and To, the attachment names and
the message date in a fixed zone. `cpython_report` computes the same with
email.message_from_bytes, walk() and the accessors of email.message.Message. Where this program
deliberately follows another rule than the installed CPython (3.11), the models of the other
comparisons stand in; each is named where it is used:

- a first header line with an empty value ('X-A:' then ' b'): the value loses the line end
  after the colon, as in newer CPython (cases_mime.header_source_parse, patched in on import);
- RFC 2231 pieces with and without numbers in one parameter, which 3.11 cannot join
  (TypeError): newer CPython's rule (cases_mime.decode_params, patched in on import);
- a Content-Transfer-Encoding with blanks around it, and uuencoded bodies: newer CPython's
  rules (cases_mime.decode_body);
- charset names, in encoded words, in RFC 2231 parameters, in the charset parameter and for
  HTML bodies: the program's codec lookup and decoders instead of CPython's codec registry;
  an empty charset names no codec (email_model);
- dates: 64-bit integers, and the range checks and zone conversion of the model
  (cases_mime_header.py_message_date);
- HTML text: the html.parser behaviour of newer CPython (cases_htmltext.html_to_text_model);
- nesting: a part 100 or more containers deep is read as a leaf, where CPython nests without
  limit (DepthLimitedMessage).

A boundary holding a non-ASCII character gives no separator here; in CPython it gives one that
no line can match (lines are read as ASCII with surrogate escapes), so the two agree without a
model. The same goes for a boundary in an RFC 2231 charset that the two look up differently:
CPython's parser splits with its own get_boundary, which is left as it is, and only non-ASCII
boundaries can come out differently.

Messages: every file of tests/corpus/email (CPython's own test data is its cpython folder),
each file also split the simple way when it holds more than one "From " line at its start or
after a blank line (the mbox files; ">From " lines are left as they are), hand-made messages
for the edges above, the generated messages of cases_mime and generated messages of the kinds
applications arrive as.
"""

import base64
import binascii
import email
import email.feedparser
import email.message
import email.policy
import hashlib
import pathlib
import quopri
import random
import re

import cases_mime
import email_model
from cases_htmltext import html_to_text_model, random_markup
from cases_mime import decode_body, param_report
from cases_mime_header import py_message_date, random_date, random_header
from harness import hexb

CORPUS = pathlib.Path(__file__).resolve().parent.parent / "corpus" / "email"
ZONE = "Europe/Berlin"
TYPE_PARAMS = ["boundary", "charset", "name", "format", "type"]
DISPOSITION_PARAMS = ["filename", "name", "size"]
TEXT_HEADERS = ["subject", "from", "to"]
UU_NAMES = ("x-uuencode", "uuencode", "uue", "x-uue")
MIN_INLINE_IMAGE = 20480
MAX_NESTING_DEPTH = 100


def raw(text):
    """The bytes behind a text that the parser read with surrogate escapes."""
    return text.encode("ascii", "surrogateescape")


def hx(text):
    return None if text is None else raw(text).hex()


def first_header(part, name):
    for key, value in part._headers:
        if key.lower() == name:
            return raw(value)
    return None


def decoded_payload(part):
    if part.is_multipart() or part._payload is None:
        return None
    cte = str(part.get("content-transfer-encoding", "")).lower()
    if cte != cte.strip() or cte in UU_NAMES:
        # Deliberate: newer CPython's rules (see the module notes).
        return decode_body(first_header(part, "content-transfer-encoding"), raw(part._payload))
    return part.get_payload(decode=True)


def html_text(part):
    body = decoded_payload(part)
    if body is None:
        return None
    # UTF-8 stands in only for a missing charset; an empty one names no codec.
    charset = email_model.content_charset(part)
    text = email_model.decode(body, "utf-8" if charset is None else charset, False)
    return None if text is None else html_to_text_model(text)


def part_record(part):
    boundary = email_model.boundary(part)
    body = decoded_payload(part)
    content_type = part.get_content_type()
    return {
        "children": len(part.get_payload()) if part.is_multipart() else None,
        "headers": [[hx(k), hx(v)] for k, v in part._headers],
        "texts": [email_model.header_bytes_to_text(raw(v)) for _, v in part._headers],
        "from": hx(part.get_unixfrom()),
        "default": part.get_default_type(),
        "content_type": content_type,
        "charset": email_model.content_charset(part),
        "disposition": part.get_content_disposition(),
        "boundary": None if boundary is None else hexb(boundary.encode()),
        "params": {
            "content-type": {p: param_report(part, p, "content-type") for p in TYPE_PARAMS},
            "content-disposition": {p: param_report(part, p, "content-disposition")
                                    for p in DISPOSITION_PARAMS},
        },
        "preamble": hx(part.preamble),
        "epilogue": hx(part.epilogue),
        "payload": None if body is None else {"length": len(body),
                                              "sha256": hashlib.sha256(body).hexdigest()},
        "html": html_text(part) if content_type == "text/html" else None,
    }


def attachment_list(message):
    found = []
    for n, part in enumerate(message.walk(), 1):
        if part.is_multipart():
            continue
        disposition = part.get_content_disposition()
        name = email_model.file_name(part) or None
        if disposition == "attachment":
            found.append([n, email_model.header_to_text(name) if name else f"attachment_{n}"])
            continue
        if name is None or part.get_content_type() in ("text/plain", "text/html"):
            continue
        if part.get_content_maintype() == "image":
            body = decoded_payload(part)
            if body is None or len(body) < MIN_INLINE_IMAGE:
                continue
        found.append([n, email_model.header_to_text(name)])
    return found


class DepthLimitedMessage(email.message.Message):
    """A part that reads its body as a leaf when it lies MAX_NESTING_DEPTH or more containers
    deep, as the program's parser does to keep its stack bounded (CPython has no limit)."""

    def get_content_type(self):
        # Only the parser's choice of how to read the body is affected: it asks while the part
        # is the innermost one being parsed and has no body yet. Every later question, such as
        # which line end to trim after the part, gets the type as written.
        stack = self._feed._msgstack
        if (self._depth >= MAX_NESTING_DEPTH and self._payload is None and stack
                and stack[-1] is self):
            return "text/plain"
        return super().get_content_type()


def parse(data):
    """email.message_from_bytes(data, policy=compat32), nesting limited as above."""
    feed = email.feedparser.BytesFeedParser(policy=email.policy.compat32)

    def factory(policy):
        message = DepthLimitedMessage(policy)
        message._feed, message._depth = feed, len(feed._msgstack)
        return message

    feed._factory = factory
    feed.feed(data)
    return feed.close()


def cpython_report(data):
    try:
        message = parse(data)
    except AssertionError:
        return {"parse_error": True}
    texts = {}
    for name in TEXT_HEADERS:
        value = first_header(message, name)
        texts[name] = None if value is None else email_model.header_bytes_to_text(value)
    date = first_header(message, "date")
    return {
        "parts": [part_record(p) for p in message.walk()],
        "header_texts": texts,
        "attachments": attachment_list(message),
        "date": None if date is None else py_message_date(ZONE, date),
    }


# --- messages --------------------------------------------------------------------------------

SEPARATOR_RE = re.compile(rb"(?:\A|\n\r?\n)(?=From )")


def mbox_messages(data):
    """The messages of an mbox file, cut before each "From " line at the start or after a blank
    line; a file that does not start with one, or has only one, is no mbox here."""
    starts = [m.end() for m in SEPARATOR_RE.finditer(data)]
    if len(starts) < 2 or starts[0] != 0:
        return []
    return [data[a:b] for a, b in zip(starts, starts[1:] + [len(data)])]


def corpus_messages():
    found = []
    for path in sorted(CORPUS.rglob("*")):
        if not path.is_file() or path.name == "README.md":
            continue
        name = str(path.relative_to(CORPUS))
        data = path.read_bytes()
        found.append((name, data))
        for i, piece in enumerate(mbox_messages(data), 1):
            found.append((f"{name}#{i}", piece))
    return found


def mixed(boundary, *parts, preamble=b"", epilogue=b"", subtype=b"mixed", headers=b""):
    out = headers + b"Content-Type: multipart/" + subtype + b'; boundary="' + boundary + b'"\r\n'
    out += b"\r\n" + preamble
    for part in parts:
        out += b"--" + boundary + b"\r\n" + part + b"\r\n"
    return out + b"--" + boundary + b"--\r\n" + epilogue


IMAGE = b"".join(bytes([i % 251]) for i in range(MIN_INLINE_IMAGE))
IMAGE_B64 = base64.encodebytes(IMAGE).replace(b"\n", b"\r\n")

EDGE_MESSAGES = {
    "first header line empty": b"Subject:\r\n continued\r\nX-A:\r\n\tb\r\nTo:\r\n"
                               b" =?utf-8?q?J=C3=BCrgen?= <j@x>\r\n\r\nbody\r\n",
    "non-ASCII boundary": b"Content-Type: multipart/mixed; boundary=\"\xc3\xa9\"\r\n\r\n"
                          b"pre\r\n--\xc3\xa9\r\n\r\npart\r\n--\xc3\xa9--\r\n",
    "RFC 2231 boundary": b"Content-Type: multipart/mixed; boundary*=utf-8''%C3%A9\r\n\r\n"
                         b"--\xc3\xa9\r\n\r\npart\r\n--\xc3\xa9--\r\n",
    "RFC 2231 pieces": mixed(
        b"b",
        b"Content-Type: application/pdf; name*=x; name*1=b\r\n\r\n%PDF",
        b"Content-Disposition: attachment; filename*=utf-8''a; filename*0=c; filename*1=d\r\n"
        b"\r\nx",
        b"Content-Disposition: attachment; filename*1*=%C3%A9; filename*0*=utf-8''cv_\r\n\r\nx",
        b"Content-Disposition: attachment; filename*=x-nosuch''abc; size=12\r\n\r\nx",
        b"Content-Disposition: attachment; filename=plain.pdf; filename*=utf-8''x.pdf\r\n\r\nx",
    ),
    "transfer encodings": mixed(
        b"b",
        b"Content-Transfer-Encoding:  Base64 \r\nContent-Type: application/octet-stream;"
        b" name=a.bin\r\n\r\nSGVs\r\nbG8=",
        b"Content-Transfer-Encoding: x-uuencode\r\nContent-Disposition: attachment\r\n\r\n"
        b"begin 644 a.txt\n#86)C\n`\nend",
        b"Content-Transfer-Encoding: uue\r\nContent-Type: application/x; name=u\r\n\r\nno begin",
        b"Content-Transfer-Encoding: quoted-printable\r\nContent-Type: text/plain\r\n\r\na=3Db=\r\n",
        b"Content-Transfer-Encoding: base-64\r\nContent-Type: application/y; name=y\r\n\r\nQQ==",
    ),
    "attachment names": mixed(
        b"==_x",
        b"Content-Type: text/plain\r\n\r\nplain body",
        b"Content-Disposition: attachment\r\n\r\nno name",
        b"Content-Disposition: ATTACHMENT; filename=\"=?utf-8?q?Zeugnis_=C3=BCbersicht.pdf?=\""
        b"\r\n\r\nx",
        b"Content-Type: application/pdf; name=\"cv.pdf\"\r\n\r\n%PDF",
        b"Content-Type: text/plain; name=\"notes.txt\"\r\n\r\nnot listed",
        b"Content-Disposition: inline; filename=\"   \"\r\nContent-Type: application/x\r\n\r\nx",
        b"Content-Type: image/png; name=small.png\r\nContent-Transfer-Encoding: base64\r\n\r\n"
        b"iVBORw0KGgo=",
        b"Content-Type: image/png; name=big.png\r\n\r\n" + IMAGE,
        b"Content-Type: image/png; name=short.png\r\n\r\n" + IMAGE[:-1],
        b"Content-Type: message/rfc822\r\n\r\nSubject: inner\r\nContent-Type: application/zip;"
        b" name=inner.zip\r\n\r\nPK",
        headers=b"Subject: =?utf-8?b?QmV3ZXJidW5n?= =?utf-8?q?_als_Entwickler?=\r\n"
                b"From: =?iso-8859-1?q?J=F6rg?= <j@example.com>\r\n",
    ),
    "html parts": mixed(
        b"alt",
        b"Content-Type: text/html; charset=iso-8859-1\r\nContent-Transfer-Encoding: "
        b"quoted-printable\r\n\r\n<p>Gr=FC=DFe &amp; <b>Hallo</b></p><script>x</script>",
        b"Content-Type: text/html; charset=koi8-r\r\n\r\n<p>\xf0\xd2\xc9\xd7\xc5\xd4</p>",
        b"Content-Type: text/html; charset=x-nosuch\r\n\r\n<p>unknown</p>",
        b"Content-Type: text/html\r\n\r\n<p>bad \xff utf-8 &eacute;</p>",
        b"Content-Type: text/html; charset=\"windows-1252\"\r\n\r\n<p>\x80 &#128;</p>",
        b"Content-Type: text/html; charset=shift_jis\r\n\r\n<p>\x82\xa0</p>",
        subtype=b"alternative",
    ),
    "digest": mixed(b"d", b"Subject: one\r\n\r\nfirst", b"Content-Type: text/plain\r\n\r\nsecond",
                    subtype=b"digest", epilogue=b"\r\nafter\r\n"),
    "delivery status": b"Content-Type: multipart/report; boundary=r\r\n\r\n--r\r\n"
                       b"Content-Type: message/delivery-status\r\n\r\nReporting-MTA: dns; x\r\n"
                       b"\r\nFinal-Recipient: rfc822; a@b\r\nAction: failed\r\n\r\n--r--\r\n",
    "charset names": b"Subject: =?<koi8-r?q?=F0=D2?= =?koi8_r?q?=F0=D2?= x\r\n"
                     b"To: =?unicode-1-1-utf-8?q?J=C3=BCrgen?= <j@x>\r\n"
                     b"From: =?shift_jis?b?sbI=?= =?x-mac-cyrillic?q?=80?= <a@b>\r\n"
                     b"Content-Type: text/html; charset*=unicode-1-1-utf-8''x-mac-cyrillic\r\n"
                     b"Content-Disposition: attachment; filename*=<koi8-r''%F0%D2.html\r\n"
                     b"\r\n<p>\x80\x81</p>",
    **{f"{n} enclosed messages": b"Content-Type: message/rfc822\r\n\r\n" * n
       + b"Subject: deep\r\n\r\nbody\r\n" for n in (100, 101, 150)},
    **{f"{n} nested multiparts": b"".join(
        b"Content-Type: multipart/mixed; boundary=b%d\r\n\r\n--b%d\r\n" % (i, i)
        for i in range(n)) + b"\r\nleaf\r\n" + b"".join(
        b"--b%d--\r\n" % i for i in reversed(range(n))) for n in (99, 100, 101, 130)},
    "deep delivery status": b"Content-Type: multipart/mixed; boundary=x\r\n\r\n--x\r\n" * 100
                            + b"Content-Type: message/delivery-status\r\n\r\nA: 1\r\n\r\n"
                            b"B: 2\r\n\r\n--x--\r\n",
    "8-bit subject": b"Subject: Bewerbung \xe4 =?utf-8?q?x?=\r\nFrom: \xc3\xa9 <a@b>\r\n\r\nx",
    "two dates": b"Date: Mon, 1 Jul 2024 10:00:00 +0000\r\nDate: Tue, 2 Jan 2024 10:00:00 +0000"
                 b"\r\n\r\n",
    "date without zone": b"Date: 1 Jan 2024 10:00\r\n\r\n",
    "date -0000": b"Date: Mon, 1 Jan 2024 10:00:00 -0000\r\n\r\n",
    "date unreadable": b"Date: 31 Feb 2024 10:00:00 GMT\r\n\r\n",
    "date 8-bit": b"Date: Mon, 1 Jan 2024 10:00:00 \xe4\r\n\r\n",
    "date at the change": b"Date: Sun, 31 Mar 2024 01:00:00 +0000\r\n\r\n",
    "envelope": b"From someone Mon Jan  1 00:00:00 2024\nSubject: x\nFrom other\n\nbody\n",
    "parse error": b"Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                   b"Content-Type: multipart/mixed; boundary=c\r\n\r\n--c\r\n\r\nx\r\n--b\r\n",
    "empty": b"",
    "single html": b"Content-Type: text/html; charset=utf-8\r\n\r\n<title>Q &amp; A</title>",
    "base64 image listed": b"Content-Type: multipart/mixed; boundary=i\r\n\r\n--i\r\n"
                           b"Content-Type: image/jpeg; name=photo.jpg\r\n"
                           b"Content-Transfer-Encoding: base64\r\n\r\n" + IMAGE_B64 + b"\r\n--i--",
}


FILE_NAMES = [b"cv.pdf", b"=?utf-8?q?Zeugnis_=C3=BCbersicht.pdf?=", b"  ", b"", b'"a;b.pdf"',
              b'"quoted \\"name\\".doc"', b"\xc3\xa9t\xc3\xa9.pdf", b"<angle.txt>",
              b'"=?iso-8859-1?b?5A==?=.png"', b'"=?utf-8?q?a?= =?utf-8?q?b?=.png"']
RFC2231_NAMES = [b"*=utf-8''%C3%A9t%C3%A9.pdf", b"*=iso-8859-1'de'Gr%FC%DFe.txt",
                 b"*=<koi8-r''%F0%D2.txt", b"*=unicode-1-1-utf-8''%C3%A9.pdf",
                 b"*=koi8_r''%F0%D2.txt", b"*=utf-16''a%00%E9%00", b"*=shift_jis''%B1%B2",
                 b"*0=a; {p}*1=b.pdf", b"*1=b; {p}*0=a", b"*=x; {p}*1=b", b"*=x-nosuch''abc",
                 b"*0*=utf-8''%C3; {p}*1*=%A9.pdf", b"*=''abc", b"*=no-ticks%41"]
CHARSETS = [b"utf-8", b"UTF-8", b"iso-8859-1", b"windows-1252", b"koi8-r", b"shift_jis",
            b"x-nosuch", b"", b"us-ascii", b"latin_1", b"iso-2022-jp", b"gb2312", b"utf-16",
            b"<koi8-r", b"unicode-1-1-utf-8", b"cp1251", b"x-mac-cyrillic", b"euc_jp"]
CTES = [None, None, b"7bit", b"base64", b"quoted-printable", b" Base64 ", b"x-uuencode",
        b"QUOTED-PRINTABLE", b"8bit"]


def random_param(rng, param):
    if rng.random() < 0.3:
        return b"; " + param + rng.choice(RFC2231_NAMES).replace(b"{p}", param)
    return b"; " + param + b"=" + rng.choice(FILE_NAMES + [random_header(rng).encode()])


def uuencode(data):
    lines = [binascii.b2a_uu(data[i:i + 45]) for i in range(0, len(data), 45)]
    return b"begin 644 f\n" + b"".join(lines) + b"`\nend\n"


def encode_body(rng, cte, body):
    name = (cte or b"").strip().lower()
    if name == b"base64":
        return base64.encodebytes(body)
    if name == b"quoted-printable":
        return quopri.encodestring(body)
    if name == b"x-uuencode":
        return uuencode(body) if rng.random() < 0.8 else body
    return body


def random_leaf(rng):
    kind = rng.choice(["text/plain", "text/html", "text/html", "application/pdf", "image/png",
                       "image/jpeg", "application/octet-stream"])
    charset = rng.choice(CHARSETS)
    ctype = kind.encode()
    if kind.startswith("text") and rng.random() < 0.8:
        if rng.random() < 0.8:
            ctype += b"; charset=" + charset
        else:
            ctype += b"; charset*=" + rng.choice([b"us-ascii", b"", charset]) + b"''" + charset
    if rng.random() < 0.4:
        ctype += random_param(rng, b"name")
    headers = [b"Content-Type: " + ctype]
    if rng.random() < 0.6:
        disposition = rng.choice([b"attachment", b"inline", b"ATTACHMENT ", b"form-data", b""])
        if rng.random() < 0.6:
            disposition += random_param(rng, b"filename")
        headers.append(b"Content-Disposition: " + disposition)
    cte = rng.choice(CTES)
    if cte is not None:
        headers.append(b"Content-Transfer-Encoding: " + cte)
    if kind == "text/html":
        try:
            codec = charset.decode() or "utf-8"
            body = random_markup(rng, 1)[0].encode(codec, "replace")
        except LookupError:
            body = random_markup(rng, 1)[0].encode("utf-8")
    elif kind.startswith("image"):
        size = rng.choice([0, 100, MIN_INLINE_IMAGE - 1, MIN_INLINE_IMAGE, MIN_INLINE_IMAGE + 1])
        body = IMAGE[:size]
    else:
        body = random_header(rng).encode()
    rng.shuffle(headers)
    return b"\r\n".join(headers) + b"\r\n\r\n" + encode_body(rng, cte, body)


def random_rich_message(rng, depth=0):
    """A message of the kinds applications arrive as: text and HTML bodies, attachments with
    all sorts of names, encoded headers and a date."""
    headers = b""
    if depth == 0:
        headers = b"".join(b"%s: %s\r\n" % (name, random_header(rng).encode())
                           for name in (b"Subject", b"From", b"To") if rng.random() < 0.8)
        if rng.random() < 0.9:
            headers += b"Date: " + random_date(rng).encode() + b"\r\n"
    roll = rng.random()
    if depth >= 2 or roll < 0.3:
        return headers + random_leaf(rng)
    if roll < 0.4:
        return headers + b"Content-Type: message/rfc822\r\n\r\n" + random_rich_message(rng, 2)
    boundary = b"=_%d_%d" % (depth, rng.randrange(1000))
    parts = [random_rich_message(rng, depth + 1) for _ in range(rng.randint(0, 4))]
    subtype = rng.choice([b"mixed", b"alternative", b"related", b"digest"])
    return mixed(boundary, *parts, subtype=subtype, headers=headers,
                 preamble=rng.choice([b"", b"This is a multi-part message.\r\n"]),
                 epilogue=rng.choice([b"", b"\r\n", b"epilogue\r\n"]))


def diffs(ours, theirs, path=""):
    """The paths where two reports differ, with both values there."""
    if isinstance(ours, dict) and isinstance(theirs, dict) and ours.keys() == theirs.keys():
        for key in ours:
            yield from diffs(ours[key], theirs[key], f"{path}.{key}")
    elif isinstance(ours, list) and isinstance(theirs, list):
        if len(ours) != len(theirs):
            yield f"{path}.length", len(ours), len(theirs)
        for i, (a, b) in enumerate(zip(ours, theirs)):
            yield from diffs(a, b, f"{path}[{i}]")
    elif ours != theirs:
        yield path, ours, theirs


def check(h):
    rng = random.Random(2104)
    messages = corpus_messages()
    messages += [(f"edge: {name}", data) for name, data in EDGE_MESSAGES.items()]
    messages += [(f"generated {i}", cases_mime.random_message(rng)) for i in range(400)]
    messages += [(f"rich {i}", random_rich_message(rng)) for i in range(1000)]
    reports = h.call("message_report", [[hexb(data), ZONE] for _, data in messages])
    for (name, data), ours in zip(messages, reports):
        found = list(diffs(ours, cpython_report(data)))
        if not found:
            h.expect("message_report", name, True, True)
        for path, a, b in found[:5]:
            h.expect(f"message_report{path}", name, a, b)
