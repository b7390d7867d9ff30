"""Header value decoding and message dates against CPython's email package.

Header texts are compared with email_model, CPython's decode_header and Header with this
program's charset lookup."""

import base64
import calendar
import email
import email.header
import email.policy
import mailbox
import os
import pathlib
import random
import time
from email import _parseaddr
from email._parseaddr import _parsedate_tz

from email_model import header_bytes_to_text as py_header_bytes_to_text
from email_model import header_to_text as py_header_to_text
from harness import hexb

CORPUS = pathlib.Path(__file__).resolve().parent.parent / "corpus" / "email"

ZONES = ["UTC", "Europe/Berlin", "America/New_York", "Asia/Kolkata", "Australia/Lord_Howe"]

HEADER_EDGES = [
    "=?UTF-8?B?QmV3ZXJidW5n?= =?UTF-8?B?IGFscw==?=",
    "Re: =?utf-8?q?Bewerbung_als?=",
    "=?utf-8?q?a?=b",
    "=?utf-8?q?=C3=A4?=",
    "=?iso-8859-1?q?=E4?=",
    "=?latin_1?q?=E4?=",
    "=?utf-8?q?=FF?=",
    "=?utf-8?b?QQ?=",
    "=?x-nosuch?q?a?=",
    "=?unknown-8bit?q?a=FFb?=",
    "  Subject text",
    "a=?utf-8?q?x?=\r\n  b",
    "\u20ac =?utf-8?q?x?=",
    "\u00e4 =?utf-8?q?x?=",
    "=?utf-8?q?a?= =?utf-8?q?=20?= =?utf-8?q?b?=",
    "x =?us-ascii?q?y?= z",
    "=?\u212aoi8-r?q?a?=",
    "=?utf-8?q?a\r?=",
    "a\x0b=?utf-8?q?b?=",
    "=?utf-8?b?QUJDR?=",
    "=?gb2312?b?xOO6ww==?=",
    "=?big5?b?pKQ=?=",
    "=?utf-8?q?\U0001d11e?= x",
    "\U0001d11e =?utf-8?q?x?=",
    "=?ut\nf-8?q?a?= b",
    "=?utf-8?q?a\n?= b",
    "=?utf-8?q?a?=\u2028=?utf-8?q?b?=",
    "=?utf-8?q?a?=\x1c =?utf-8?q?b?=",
    "",
]

# Deliberate: text decoded from euc-jp or shift_jis is not checked against iso-2022-jp, the
# charset CPython's Header would write it back in; CPython gives up on half-width katakana
# (UnicodeEncodeError) and returns the input, while the text decodes fine.
DECODED_WHERE_CPYTHON_GIVES_UP = {
    "=?shift_jis?b?sbI=?=": "\uff71\uff72",
}


def iso_2022_jp_word(text, encoding="B"):
    data = text.encode("iso2022_jp")
    if encoding == "B":
        return "=?ISO-2022-JP?B?" + base64.b64encode(data).decode() + "?="
    quoted = "".join(f"={c:02X}" if c in b"=?_ \x1b" or c > 126 else chr(c) for c in data)
    return "=?iso-2022-jp?Q?" + quoted + "?="


# Japanese subjects and names split into ISO-2022-JP words, each of which ends by switching back
# to ASCII while the next starts with an escape sequence. Compared with CPython itself, whose
# decoder takes the two sequences side by side.
ISO_2022_JP_HEADERS = [
    iso_2022_jp_word("\u30c6\u30b9\u30c8") + " " + iso_2022_jp_word("\u30e1\u30fc\u30eb"),
    "Re: " + iso_2022_jp_word("\u5fdc\u52df\u66f8\u985e") + "\r\n "
    + iso_2022_jp_word("\u306e\u9001\u4ed8") + " (2)",
    " ".join(iso_2022_jp_word(t) for t in ["\u5fdc\u52df", "ABC", "\u66f8\u985e", "\u3067\u3059"]),
    iso_2022_jp_word("\u5c71\u7530") + " " + iso_2022_jp_word("\u592a\u90ce")
    + " <taro@example.jp>",
    iso_2022_jp_word("\u30c6\u30b9\u30c8", "Q") + " " + iso_2022_jp_word("\u30e1\u30fc\u30eb", "Q"),
    iso_2022_jp_word("\u7b2c2\u56de") + iso_2022_jp_word("\u9762\u63a5"),
]


def cpython_header_to_text(text):
    return str(email.header.make_header(email.header.decode_header(text)))


DATE_EDGES = [
    "Mon, 1 Jan 2024 10:00:00 +0100",
    "Mon, 1 Jan 2024 10:00:00 -0000",
    "Mon, 1 Jan 2024 10:00:00 +0000",
    "Mon, 1 Jan 2024 10:00:00 GMT",
    "1 Jan 2024 10:00",
    "Mon, 1 Jan 2024 10:00:00 CEST",
    "Monday, 01-Jan-24 10:00:00 GMT",
    "Jan 1 2024 10:00:00 GMT",
    "Mon, 1 Jan 2024 10.00.00 GMT",
    "1 Jan 2024 10:00:00+0100",
    "1 Jan 24 10:00",
    "1 Jan 68 10:00",
    "1 Jan 69 10:00",
    "1 Jan 99 10:00",
    "1 Jan 124 10:00",
    "1 Jan abc 10:00 -5",
    "Mon 1 Jan 2024",
    "2024-01-01 10:00:00",
    "31 Feb 2024 10:00:00 GMT",
    "1 Jan 2024 24:00:00 GMT",
    "1 Jan 2024 10:00 +2400",
    "1 Jan 2024 10:00 +2359",
    "1 Jan 2024 10:00 -2359",
    "1 Jan 2024 10:00 +0530",
    "1 Jan 2024 10:00 +0099",
    "1 Jan 2024 10:00 E\ufb06",
    "1 Jan 2024 10:00 e\u017ft",
    "1 Jan 2024 \u0661\u0660:\u0660\u0660",
    "1 Jan 2024 10:00 +9223372036854775807",
    "1 Jan 2024 10:00 -9223372036854775807",
    "1 Jan 2024 10:00 +256204778801521599",
    "1 Jan 0001 00:30 +0100",
    "1 Jan 100 00:30 +0100",
    "31 Dec 9999 23:30 -0100",
    "29 Feb 2024 23:30 -0100",
    "29 Feb 2023 23:30 -0100",
    "31 Mar 2024 00:59:59 +0000",
    "31 Mar 2024 01:00:00 +0000",
    "27 Oct 2024 00:59:59 +0000",
    "27 Oct 2024 01:00:00 +0000",
    "10 Mar 2024 06:59:59 +0000",
    "10 Mar 2024 07:00:00 +0000",
    "3 Nov 2024 05:59:59 +0000",
    "3 Nov 2024 06:00:00 +0000",
    "1 Jan 2024 10:00:00 \ufffd",
    "",
    "   ",
]


def saturate(offset):
    # Deliberate: a zone whose offset leaves 64 bits saturates (CPython's int is unbounded);
    # both are far beyond a day and read as a zone of 24 hours or more.
    if offset is None:
        return None
    return max(-(2**63), min(2**63 - 1, offset))


def _int64(text):
    # Deliberate: integers are 64-bit (magnitude up to 2**63 - 1); a longer one is no number,
    # so such a field fails the reading and such a zone word names no zone.
    value = int(text)
    if not -(2**63) < value < 2**63:
        raise ValueError(text)
    return value


_parseaddr.int = _int64


def py_parse_date(text):
    try:
        r = _parsedate_tz(text)
    except Exception:
        return None
    if r is None:
        return None
    return [r[0], r[1], r[2], r[3], r[4], r[5], saturate(r[9])]


def py_message_date(zone, raw):
    text = raw.decode("ascii", "replace")
    if not text:
        return None
    r = py_parse_date(text)
    if r is None:
        return None
    y, mo, d, h, mi, s, off = r
    if not (1 <= y <= 9999 and 1 <= mo <= 12):
        return None
    if not (1 <= d <= calendar.monthrange(y, mo)[1]):
        return None
    if not (0 <= h <= 23 and 0 <= mi <= 59 and 0 <= s <= 59):
        return None
    if off is None:
        return f"{y:04}-{mo:02}-{d:02} {h:02}:{mi:02}:{s:02}"
    if abs(off) > 86399:
        return None
    ts = calendar.timegm((y, mo, d, h, mi, s, 0, 0, 0)) - off
    os.environ["TZ"] = zone
    time.tzset()
    lt = time.localtime(ts)
    return (f"{lt.tm_year:04}-{lt.tm_mon:02}-{lt.tm_mday:02} "
            f"{lt.tm_hour:02}:{lt.tm_min:02}:{lt.tm_sec:02}")


def corpus_headers():
    """Raw (name, value bytes) of every Subject, From and Date header in the corpus."""
    found = []

    def collect(msg):
        for part in msg.walk():
            for name, value in part._headers:
                if name.lower() in ("subject", "from", "date"):
                    if isinstance(value, str):
                        found.append((name.lower(), value.encode("ascii", "surrogateescape")))

    for path in sorted(CORPUS.rglob("*")):
        if not path.is_file() or path.suffix in (".md", ".txt") and "msg_" not in path.name:
            continue
        data = path.read_bytes()
        if data.startswith(b"From "):
            for msg in mailbox.mbox(str(path), create=False):
                collect(msg)
        else:
            collect(email.message_from_bytes(data, policy=email.policy.compat32))
    return found


def random_q_text(rng):
    out = []
    for _ in range(rng.randint(0, 8)):
        k = rng.random()
        if k < 0.4:
            out.append(rng.choice("abcXYZ019 .,-"))
        elif k < 0.55:
            out.append("_")
        elif k < 0.8:
            out.append("=%02X" % rng.choice([0x41, 0xC3, 0xA4, 0xE4, 0xFF, 0x20, 0x80, 0xE2, 0x82,
                                              0xAC, 0x3D, 0x5F]))
        elif k < 0.9:
            out.append("=" + rng.choice(["", "G", "4", "4g", "=41"]))
        else:
            out.append(rng.choice(["\u00e9", "\u20ac", "\U0001d11e", "\t", "\\"]))
    return "".join(out)


def random_b_text(rng):
    raw = rng.choice([
        "Bewerbung", "\u00e4\u00f6\u00fc", "Gr\u00fc\u00dfe \u20ac", "", " ", "x",
    ]).encode(rng.choice(["utf-8", "latin-1", "utf-8"]), errors="replace")
    raw += bytes(rng.randrange(256) for _ in range(rng.randint(0, 3)))
    text = base64.b64encode(raw).decode()
    k = rng.random()
    if k < 0.3:
        text = text.rstrip("=")
    elif k < 0.4 and text:
        i = rng.randrange(len(text))
        text = text[:i] + text[i + 1:]
    elif k < 0.5:
        i = rng.randrange(len(text) + 1)
        text = text[:i] + rng.choice(["*", "=", "==", " ", "\u00e9"]) + text[i:]
    return text


def random_header(rng):
    charsets = ["utf-8", "UTF-8", "utf-8", "iso-8859-1", "ISO-8859-1", "latin-1", "us-ascii",
                "ascii", "windows-1252", "unknown-8bit", "utf-8", "iso-8859-1", "x-unknown", "",
                "utf-8*en"]
    pieces = []
    for _ in range(rng.randint(1, 6)):
        k = rng.random()
        if k < 0.6:
            charset = rng.choice(charsets)
            if rng.random() < 0.5:
                pieces.append(f"=?{charset}?{rng.choice('qQ')}?{random_q_text(rng)}?=")
            else:
                pieces.append(f"=?{charset}?{rng.choice('bB')}?{random_b_text(rng)}?=")
        else:
            pieces.append(rng.choice(["Re:", "Bewerbung", "(x)", "\\", "a", "\u00e9t\u00e9",
                                      "\u20ac", "=?", "?=", "=?utf-8?", "Fwd: [x]"]))
        if rng.random() < 0.8:
            pieces.append(rng.choice([" ", " ", "  ", "\t", "\r\n ", "\n\t", "", "\x0b"]))
    return "".join(pieces)


def random_date(rng):
    day = rng.choice(["Mon, ", "Tue,", "", "Sunday, ", "Xyz "])
    d = str(rng.choice([1, 9, 29, 30, 31, 0, 32]))
    mo = rng.choice(["Jan", "feb", "MAR", "Oct", "October", "Foo"])
    y = str(rng.choice([2024, 2023, 24, 69, 99, 0, 1, 9999, 10000, 1970, 2038]))
    t = rng.choice(["10:00", "00:59:59", "23:59:60", "24:00", "1.2.3", "02:30:00", "x"])
    z = rng.choice(["", " +0100", " -0000", " +0000", " GMT", " EST", " CEST", " +2359",
                    " -2400", " +0530", " -5", "+0200", " Z"])
    parts = [d, mo, y, t] if rng.random() < 0.8 else [mo, d, y, t]
    return day + " ".join(parts) + z


def compare_texts(h, fn, cases, to_args, oracle):
    """As h.compare, for probe functions that answer with the hex of a UTF-8 text."""
    for case, ours in zip(cases, h.call(fn, [to_args(c) for c in cases])):
        h.expect(fn, case, bytes.fromhex(ours).decode(), oracle(case))


def check(h):
    rng = random.Random(20240331)

    texts = HEADER_EDGES + [random_header(rng) for _ in range(4000)]
    compare_texts(h, "header_to_text", texts, lambda t: [t], py_header_to_text)

    compare_texts(h, "header_to_text", list(DECODED_WHERE_CPYTHON_GIVES_UP), lambda t: [t],
                  DECODED_WHERE_CPYTHON_GIVES_UP.get)
    compare_texts(h, "header_to_text", ISO_2022_JP_HEADERS, lambda t: [t], cpython_header_to_text)

    headers = corpus_headers()
    raws = [v for _, v in headers]
    compare_texts(h, "header_bytes_to_text", raws, lambda v: [hexb(v)], py_header_bytes_to_text)

    dates = DATE_EDGES + [v.decode("ascii", "replace") for n, v in headers if n == "date"]
    dates += [random_date(rng) for _ in range(2000)]
    h.compare("parse_rfc2822_date", dates, lambda t: [t], py_parse_date)

    cases = []
    for zone in ZONES:
        for text in dates:
            cases.append((zone, text.encode("utf-8", "surrogateescape")))
    cases += [(zone, v) for zone in ZONES for n, v in headers if n == "date"]
    h.compare("message_date", cases, lambda c: [c[0], hexb(c[1])],
              lambda c: py_message_date(c[0], c[1]))
