"""Charset-name lookup and decoding against CPython and the WHATWG Encoding Standard.

Name lookup is compared with a model built from CPython's own pieces: encodings.normalize_encoding
and encodings.aliases for the five codecs the module takes from Python, else the WHATWG label
table read from tools/data/whatwg-encoding/encodings.json.

Decoding with ascii, latin-1, cp1252, utf-8 and utf-8-sig is compared with CPython's
bytes.decode itself. CPython's codecs for the WHATWG multi-byte encodings disagree with the
Encoding Standard in places (different error recovery, GB18030-2022 mapping changes, HKSCS
rows, JIS variants), so those decoders are compared with `whatwg_decode` below, the Standard's
decoder algorithms written out over its index files. Only the valid sequences of EUC-KR,
Shift_JIS and gb18030, where CPython's cp949, cp932 and gb18030 agree with the indexes (for
gb18030 with the exceptions noted below), are also compared with CPython.
"""

import codecs
import encodings
import json
import pathlib
import random
from encodings.aliases import aliases

from harness import hexb

DATA = pathlib.Path(__file__).resolve().parents[2] / "tools" / "data" / "whatwg-encoding"

# ---------------------------------------------------------------- name lookup model

OWN_CODECS = {"ascii": "ascii", "latin_1": "latin1", "cp1252": "cp1252", "utf_8": "utf8",
              "utf_8_sig": "utf8sig"}
OWN_ALIASES = {name: OWN_CODECS[codec] for name, codec in aliases.items() if codec in OWN_CODECS}
OWN_ALIASES.update({codec: kind for codec, kind in OWN_CODECS.items()})
# Two aliases of Python's CJK codecs that are no WHATWG labels but name a WHATWG encoding.
OWN_ALIASES["big5_tw"] = "whatwg:Big5"
OWN_ALIASES["eucgb2312_cn"] = "whatwg:GBK"
assert len(OWN_ALIASES) == 39

ENCODINGS = [
    e for group in json.loads((DATA / "encodings.json").read_text()) for e in group["encodings"]
]
LABELS = {label: e["name"] for e in ENCODINGS for label in e["labels"]}
assert len(LABELS) == 228

# The Unicode White_Space characters; str.strip() would also remove U+001C-001F.
WHITE_SPACE = "\t\n\v\f\r \x85\xa0\u1680" + "".join(map(chr, range(0x2000, 0x200B))) + \
    "\u2028\u2029\u202f\u205f\u3000"


def ascii_lower(text):
    return "".join(c.lower() if "A" <= c <= "Z" else c for c in text)


def model_lookup(name):
    if not name:
        return None
    # Deliberate difference: the module keeps characters with the Unicode Alphabetic property
    # where str.isalnum() needs a letter category (e.g. U+24B6 CIRCLED LATIN CAPITAL LETTER A);
    # the names below avoid such characters, the unit tests cover them.
    normal = encodings.normalize_encoding(name).lower()
    if not normal:
        return None
    if normal in OWN_ALIASES:
        # Deliberate difference: CPython also retries with "." replaced by "_" ("utf.8" is
        # UTF-8 there); the module matches the alias table exactly.
        return OWN_ALIASES[normal]
    encoding = LABELS.get(ascii_lower(name.strip(WHITE_SPACE)))
    if encoding is None or encoding == "replacement":
        return None
    return "whatwg:" + encoding


def lookup_names(rng):
    names = [
        # Names from the module's documentation of its behaviour.
        "US-ASCII", "us_ascii", "ANSI_X3.4-1968", "ansi x3 4 1968", "iso-646.irv:1991", "646",
        "ISO-8859-1", "iso_8859-1:1987", "latin-1", "L1", "8859", " Latin1 ", "windows-1252",
        "1252", "x-cp1252", "UTF-8", "utf8", "U8", "utf", "cp65001", "utf-8-sig", "UTF_8_SIG",
        "unicode-1-1-utf-8", "iso88591", "gb2312", "eucgb2312_cn", "big5_tw", "koi8-r", "utf-16",
        "iso-2022-kr", "replacement", "hz-gb-2312", "x-unknown", "", "---", "utf.8",
        # Separators, case and whitespace.
        "--utf--8--", "UTF 8", "utf:8", "utf_8;", ";;latin1", "Latin_1 ", "utf8\u00a0", "\tgbk\n",
        "\u3000shift_jis\u3000", "\x1cutf-16le", "utf-16le\x1f", "\u2028big5\u2029", "\x0bkoi8-u",
        "\u200bkoi8-u", "euc\u2009kr", "EUC-KR", "euc_kr", "SJIS", "x-sjis", "ms_kanji",
        "csiso2022jp", "ISO-2022-JP", "iso2022jp", "x-user-defined", "X-USER-DEFINED",
        "csIBM866", "iso_8859-8-i", "logical", "visual", "ksc5601", "ks_c_5601-1987",
        # Characters above U+007F inside names: letters and digits keep, others separate.
        "utf\u00e98", "l\u00e91", "latin\u20ac1", "utf\u0663\u0668", "latin\u216b1",
        "utf\u00bd8", "\u00e9latin1", "latin1\u00e9", "utf-8\u00e9", "\u00e9-utf-8",
        "iso\u00a08859\u00a01", "\ufffdascii", "\u212aoi8-r", "k\u0130", "ascii\ud7ff",
        # Lone punctuation and dots.
        ".", "_", "-", " ", "\u00e9", "ascii.", ".ascii", "iso_646.irv.1991", "ansi_x3.4.1968",
        "utf8_ucs2", "UTF8-UCS4", "latin", "iso8859", "iso-ir-100", "csisolatin1", "ibm819",
    ]
    names += sorted(LABELS)
    names += [label.upper() for label in sorted(LABELS)]
    names += sorted(aliases)
    # Random respellings of labels and aliases.
    pool = sorted(LABELS) + sorted(OWN_ALIASES)
    seps = [" ", "-", "_", ":", ".", "--", " _ ", "\t", "\u00a0", "/", "\u00e9", "\u0661"]
    for _ in range(1500):
        base = rng.choice(pool)
        out = []
        for c in base:
            if c in "-_ " and rng.random() < 0.5:
                out.append(rng.choice(seps))
            else:
                out.append(c.upper() if rng.random() < 0.3 else c)
        name = "".join(out)
        if rng.random() < 0.2:
            name = rng.choice(seps) + name
        if rng.random() < 0.2:
            name = name + rng.choice(seps)
        names.append(name)
    return names


def check_lookup(h, rng):
    names = lookup_names(rng)
    h.compare("codecs.lookup_codec", names, lambda n: [n], model_lookup)
    # The model against CPython itself: wherever CPython names one of the five own codecs for
    # an ASCII name without dots, so must the model.
    python_kinds = {"ascii": "ascii", "iso8859-1": "latin1", "cp1252": "cp1252",
                    "utf-8": "utf8", "utf-8-sig": "utf8sig"}
    for name in names:
        if not name.isascii() or "." in name:
            continue
        try:
            info = codecs.lookup(name)
        except LookupError:
            continue
        if info.name in python_kinds:
            h.expect("model vs codecs.lookup", name, model_lookup(name), python_kinds[info.name])


# ---------------------------------------------------------------- Python's own codecs

OWN_DECODE = [("ascii", "ascii"), ("latin1", "latin-1"), ("cp1252", "cp1252"),
              ("utf8", "utf-8"), ("utf8sig", "utf-8-sig")]


def tricky_bytes(rng):
    """A byte string heavy on the bytes where UTF-8 and the code pages disagree."""
    parts = []
    if rng.random() < 0.15:
        parts.append(b"\xef\xbb\xbf")
    for _ in range(rng.randrange(0, 12)):
        r = rng.random()
        if r < 0.2:
            parts.append(bytes(rng.choice(b"abcXYZ 019\t\n~") for _ in range(rng.randrange(1, 4))))
        elif r < 0.35:
            parts.append(bytes([rng.randrange(0x80, 0xA0)]))
        elif r < 0.45:
            parts.append(bytes([rng.choice([0xC0, 0xC1, 0xF5, 0xF8, 0xFE, 0xFF, 0x81, 0x8D, 0x8F,
                                            0x90, 0x9D])]))
        elif r < 0.65:
            ch = chr(rng.choice([rng.randrange(0x80, 0x800), rng.randrange(0x800, 0xD800),
                                 rng.randrange(0xE000, 0x10000), rng.randrange(0x10000, 0x110000)]))
            encoded = ch.encode("utf-8")
            if rng.random() < 0.4:
                encoded = encoded[: rng.randrange(1, len(encoded))]  # truncated sequence
            parts.append(encoded)
        elif r < 0.75:
            parts.append(rng.choice([
                b"\xed\xa0\x80", b"\xed\xbf\xbf", b"\xe0\x80\x80", b"\xf0\x80\x80\x80",
                b"\xf4\x90\x80\x80", b"\xc2", b"\xe2\x82", b"\xf0\x9f\x98", b"\xef\xbb",
                b"\xef\xbb\xbf", b"\xc0\xaf", b"\xe0\x9f\xbf"]))
        else:
            parts.append(bytes([rng.randrange(0x80, 0x100)]))
    return b"".join(parts)


def utf8_hex(text):
    """The probe answers decoded text as the hex of its UTF-8 bytes."""
    return None if text is None else text.encode("utf-8").hex()


def python_decode_text(data, codec, strict):
    try:
        return data.decode(codec, "strict" if strict else "replace")
    except UnicodeDecodeError:
        return None


def python_decode(data, codec, strict):
    return utf8_hex(python_decode_text(data, codec, strict))


def check_own_codecs(h, rng):
    samples = [b"", b"caf\xe9", b"\x81", b"\x80", b"\xef\xbb\xbfA", b"\xef\xbb", b"\xef\xbb\xbf",
               b"\xef\xbb\xbf\xef\xbb\xbfA", bytes(range(256))]
    samples += [tricky_bytes(rng) for _ in range(3000)]
    for kind, codec in OWN_DECODE:
        for strict in (True, False):
            h.compare("codecs.decode_bytes", samples, lambda d: [hexb(d), kind, strict],
                      lambda d: python_decode(d, codec, strict),
                      label=f"decode_bytes {kind} strict={strict}")
    h.compare("codecs.decode_latin1", samples, lambda d: [hexb(d)],
              lambda d: utf8_hex(d.decode("latin-1")))
    h.compare("codecs.decode_ascii_replace", samples, lambda d: [hexb(d)],
              lambda d: utf8_hex(d.decode("ascii", "replace")))
    texts = ["", "abc", "\\", "caf\u00e9", "\u0141\u00f3d\u017a", "\U0001f600", "a\\u0041",
             "\x00\x7f\x80\xff\u0100\uffff\U00010000\U0010ffff"]
    texts += ["".join(chr(rng.choice([rng.randrange(0x20, 0x100), rng.randrange(0x100, 0xD800),
                                      rng.randrange(0x10000, 0x110000)]))
                      for _ in range(rng.randrange(0, 8))) for _ in range(500)]
    h.compare("codecs.latin1_encode_escaped", texts, lambda t: [t],
              lambda t: t.encode("raw_unicode_escape").hex())


# ---------------------------------------------------------------- the WHATWG decoders

def read_index(name):
    table = {}
    # split("\n"): the third column holds the character itself, U+2028 among them.
    for line in (DATA / f"index-{name}.txt").read_text(encoding="utf-8").split("\n"):
        if line.startswith("#") or not line.strip():
            continue
        pointer, code_point = line.split("\t")[:2]
        table[int(pointer)] = int(code_point, 16)
    return table


INDEX = {name: read_index(name) for name in ["jis0208", "jis0212", "euc-kr", "gb18030", "big5"]}
GB_RANGES = sorted(read_index("gb18030-ranges").items())

END = None  # end of queue
CONTINUE = "continue"
ERROR = "error"
FINISHED = "finished"


class Queue:
    """The Standard's I/O queue: read one byte (END when empty, as often as asked), restore."""

    def __init__(self, data):
        self.data = list(data)
        self.pos = 0

    def read(self):
        if self.pos >= len(self.data):
            return END
        self.pos += 1
        return self.data[self.pos - 1]

    def restore(self, items):
        items = [b for b in items if b is not END]
        assert self.data[self.pos - len(items): self.pos] == items  # the last bytes read
        self.pos -= len(items)


def ascii_byte(b):
    return b is not END and b < 0x80


def rng_in(b, lo, hi):
    return b is not END and lo <= b <= hi


class SingleByte:
    def __init__(self, index):
        self.index = index

    def handler(self, q, b):
        if b is END:
            return FINISHED
        if b < 0x80:
            return [b]
        cp = self.index.get(b - 0x80)
        return [cp] if cp is not None else ERROR


class XUserDefined:
    def handler(self, q, b):
        if b is END:
            return FINISHED
        return [b] if b < 0x80 else [0xF780 + b - 0x80]


class Gb18030:
    def __init__(self):
        self.first = self.second = self.third = 0

    @staticmethod
    def ranges_code_point(pointer):
        if (39419 < pointer < 189000) or pointer > 1237575:
            return None
        if pointer == 7457:
            return 0xE7C7
        offset, cp_offset = [r for r in GB_RANGES if r[0] <= pointer][-1]
        return cp_offset + pointer - offset

    def handler(self, q, b):
        if b is END and self.first == self.second == self.third == 0:
            return FINISHED
        if b is END:
            self.first = self.second = self.third = 0
            return ERROR
        if self.third:
            if not rng_in(b, 0x30, 0x39):
                q.restore([self.second, self.third, b])
                self.first = self.second = self.third = 0
                return ERROR
            cp = self.ranges_code_point((self.first - 0x81) * 12600 + (self.second - 0x30) * 1260
                                        + (self.third - 0x81) * 10 + b - 0x30)
            self.first = self.second = self.third = 0
            return ERROR if cp is None else [cp]
        if self.second:
            if rng_in(b, 0x81, 0xFE):
                self.third = b
                return CONTINUE
            q.restore([self.second, b])
            self.first = self.second = 0
            return ERROR
        if self.first:
            if rng_in(b, 0x30, 0x39):
                self.second = b
                return CONTINUE
            lead, self.first = self.first, 0
            pointer = None
            offset = 0x40 if b < 0x7F else 0x41
            if rng_in(b, 0x40, 0x7E) or rng_in(b, 0x80, 0xFE):
                pointer = (lead - 0x81) * 190 + (b - offset)
            cp = None if pointer is None else INDEX["gb18030"].get(pointer)
            if cp is not None:
                return [cp]
            if ascii_byte(b):
                q.restore([b])
            return ERROR
        if b < 0x80:
            return [b]
        if b == 0x80:
            return [0x20AC]
        if rng_in(b, 0x81, 0xFE):
            self.first = b
            return CONTINUE
        return ERROR


class Big5:
    def __init__(self):
        self.lead = 0

    def handler(self, q, b):
        if b is END and self.lead:
            self.lead = 0
            return ERROR
        if b is END:
            return FINISHED
        if self.lead:
            lead, self.lead, pointer = self.lead, 0, None
            offset = 0x40 if b < 0x7F else 0x62
            if rng_in(b, 0x40, 0x7E) or rng_in(b, 0xA1, 0xFE):
                pointer = (lead - 0x81) * 157 + (b - offset)
            special = {1133: [0xCA, 0x304], 1135: [0xCA, 0x30C], 1164: [0xEA, 0x304],
                       1166: [0xEA, 0x30C]}
            if pointer in special:
                return special[pointer]
            cp = None if pointer is None else INDEX["big5"].get(pointer)
            if cp is not None:
                return [cp]
            if ascii_byte(b):
                q.restore([b])
            return ERROR
        if b < 0x80:
            return [b]
        if rng_in(b, 0x81, 0xFE):
            self.lead = b
            return CONTINUE
        return ERROR


class EucJp:
    def __init__(self):
        self.jis0212 = False
        self.lead = 0

    def handler(self, q, b):
        if b is END and self.lead:
            self.lead = 0
            return ERROR
        if b is END:
            return FINISHED
        if self.lead == 0x8E and rng_in(b, 0xA1, 0xDF):
            self.lead = 0
            return [0xFF61 - 0xA1 + b]
        if self.lead == 0x8F and rng_in(b, 0xA1, 0xFE):
            self.jis0212 = True
            self.lead = b
            return CONTINUE
        if self.lead:
            lead, self.lead, cp = self.lead, 0, None
            if rng_in(lead, 0xA1, 0xFE) and rng_in(b, 0xA1, 0xFE):
                index = INDEX["jis0212" if self.jis0212 else "jis0208"]
                cp = index.get((lead - 0xA1) * 94 + b - 0xA1)
            self.jis0212 = False
            if cp is not None:
                return [cp]
            if ascii_byte(b):
                q.restore([b])
            return ERROR
        if b < 0x80:
            return [b]
        if b in (0x8E, 0x8F) or rng_in(b, 0xA1, 0xFE):
            self.lead = b
            return CONTINUE
        return ERROR


class Iso2022Jp:
    def __init__(self):
        self.state = self.output_state = "ascii"
        self.lead = 0
        self.output = False

    def handler(self, q, b):
        s = self.state
        if s in ("ascii", "roman", "katakana", "lead"):
            if b == 0x1B:
                self.state = "escape start"
                return CONTINUE
            if b is END:
                return FINISHED
            self.output = False
            if s == "ascii" and b < 0x80 and b not in (0x0E, 0x0F):
                return [b]
            if s == "roman" and b < 0x80 and b not in (0x0E, 0x0F):
                return [{0x5C: 0xA5, 0x7E: 0x203E}.get(b, b)]
            if s == "katakana" and rng_in(b, 0x21, 0x5F):
                return [0xFF61 - 0x21 + b]
            if s == "lead" and rng_in(b, 0x21, 0x7E):
                self.lead = b
                self.state = "trail"
                return CONTINUE
            return ERROR
        if s == "trail":
            if b == 0x1B:
                self.state = "escape start"
                return ERROR
            if rng_in(b, 0x21, 0x7E):
                self.state = "lead"
                cp = INDEX["jis0208"].get((self.lead - 0x21) * 94 + b - 0x21)
                return ERROR if cp is None else [cp]
            if b is END:
                self.state = "lead"
                q.restore([b])
                return ERROR
            self.state = "lead"
            return ERROR
        if s == "escape start":
            if b in (0x24, 0x28):
                self.lead = b
                self.state = "escape"
                return CONTINUE
            if b is not END:
                q.restore([b])
            self.output = False
            self.state = self.output_state
            return ERROR
        lead, self.lead = self.lead, 0
        state = {(0x28, 0x42): "ascii", (0x28, 0x4A): "roman", (0x28, 0x49): "katakana",
                 (0x24, 0x40): "lead", (0x24, 0x42): "lead"}.get((lead, b))
        if state is not None:
            self.state = self.output_state = state
            output, self.output = self.output, True
            return ERROR if output else CONTINUE
        q.restore([lead] if b is END else [lead, b])
        self.output = False
        self.state = self.output_state
        return ERROR


class ShiftJis:
    def __init__(self):
        self.lead = 0

    def handler(self, q, b):
        if b is END and self.lead:
            self.lead = 0
            return ERROR
        if b is END:
            return FINISHED
        if self.lead:
            lead, self.lead, pointer = self.lead, 0, None
            offset = 0x40 if b < 0x7F else 0x41
            lead_offset = 0x81 if lead < 0xA0 else 0xC1
            if rng_in(b, 0x40, 0x7E) or rng_in(b, 0x80, 0xFC):
                pointer = (lead - lead_offset) * 188 + b - offset
            if pointer is not None and 8836 <= pointer <= 10715:
                return [0xE000 - 8836 + pointer]
            cp = None if pointer is None else INDEX["jis0208"].get(pointer)
            if cp is not None:
                return [cp]
            if ascii_byte(b):
                q.restore([b])
            return ERROR
        if b <= 0x80:
            return [b]
        if rng_in(b, 0xA1, 0xDF):
            return [0xFF61 - 0xA1 + b]
        if rng_in(b, 0x81, 0x9F) or rng_in(b, 0xE0, 0xFC):
            self.lead = b
            return CONTINUE
        return ERROR


class EucKr:
    def __init__(self):
        self.lead = 0

    def handler(self, q, b):
        if b is END and self.lead:
            self.lead = 0
            return ERROR
        if b is END:
            return FINISHED
        if self.lead:
            lead, self.lead, pointer = self.lead, 0, None
            if rng_in(b, 0x41, 0xFE):
                pointer = (lead - 0x81) * 190 + (b - 0x41)
            cp = None if pointer is None else INDEX["euc-kr"].get(pointer)
            if cp is not None:
                return [cp]
            if ascii_byte(b):
                q.restore([b])
            return ERROR
        if b < 0x80:
            return [b]
        if rng_in(b, 0x81, 0xFE):
            self.lead = b
            return CONTINUE
        return ERROR


class Utf16:
    def __init__(self, big_endian):
        self.big_endian = big_endian
        self.lead_byte = None
        self.lead_surrogate = None

    def handler(self, q, b):
        if b is END and (self.lead_byte is not None or self.lead_surrogate is not None):
            self.lead_byte = self.lead_surrogate = None
            return ERROR
        if b is END:
            return FINISHED
        if self.lead_byte is None:
            self.lead_byte = b
            return CONTINUE
        unit = (self.lead_byte << 8) + b if self.big_endian else (b << 8) + self.lead_byte
        self.lead_byte = None
        if self.lead_surrogate is not None:
            lead, self.lead_surrogate = self.lead_surrogate, None
            if 0xDC00 <= unit <= 0xDFFF:
                return [0x10000 + ((lead - 0xD800) << 10) + (unit - 0xDC00)]
            pair = [unit >> 8, unit & 0xFF]
            q.restore(pair if self.big_endian else pair[::-1])
            return ERROR
        if 0xD800 <= unit <= 0xDBFF:
            self.lead_surrogate = unit
            return CONTINUE
        if 0xDC00 <= unit <= 0xDFFF:
            return ERROR
        return [unit]


MULTI_BYTE = {
    "GBK": Gb18030, "gb18030": Gb18030, "Big5": Big5, "EUC-JP": EucJp,
    "ISO-2022-JP": Iso2022Jp, "Shift_JIS": ShiftJis, "EUC-KR": EucKr,
    "UTF-16BE": lambda: Utf16(True), "UTF-16LE": lambda: Utf16(False),
    "x-user-defined": XUserDefined,
}


SINGLE_BYTE_INDEX = {}


def make_decoder(name):
    if name in MULTI_BYTE:
        return MULTI_BYTE[name]()
    index = "iso-8859-8" if name == "ISO-8859-8-I" else name.lower()
    if index not in SINGLE_BYTE_INDEX:
        SINGLE_BYTE_INDEX[index] = read_index(index)
    return SingleByte(SINGLE_BYTE_INDEX[index])


def whatwg_decode(data, name, strict):
    """The Standard's decode without BOM sniffing: error mode fatal (None) or replacement."""
    if name == "UTF-8":
        # CPython's UTF-8 decoder substitutes maximal subparts as the Standard's does.
        return python_decode_text(data, "utf-8", strict)
    decoder = make_decoder(name)
    q = Queue(data)
    out = []
    while True:
        result = decoder.handler(q, q.read())
        if result == FINISHED:
            return "".join(map(chr, out))
        if result == ERROR:
            if strict:
                return None
            out.append(0xFFFD)
        elif result != CONTINUE:
            out.extend(result)


def whatwg_samples(name, rng, count):
    """Byte strings made of the pieces each decoder branches on."""
    pieces = {
        "GBK": "80 81 fe ff 8130 813081 81308130 8431a439 8431a530 e3329a35 e3329a36 8135f437"
               " 90308130 a3a0 a17f a140 a6d9 fe50 817f 81ff 813030",
        "Big5": "80 81 fe ff 8862 8864 88a3 88a5 a440 a17f a1a0 8740 8140 c87e f9fe 8e69 fefe",
        "EUC-JP": "8e 8f 8ea1 8edf 8ee0 8fa2af 8fa1a1 8fb0a1 a4a2 ada1 a1a1 fefe 80 a0 ff 8f41"
                  " f5a1",
        "ISO-2022-JP": "1b 1b24 1b28 1b2842 1b284a 1b2849 1b2440 1b2442 1b2441 1b2843 0e 0f 5c 7e"
                       " 80 2422 3021 2121 7f7f 222f 2d21",
        "Shift_JIS": "80 a0 a1 df fd ff 8140 82a0 817f 8180 81fc 81fd f040 f9fc fa40 fc4b fcfc"
                     " eaa4 8740 9f",
        "EUC-KR": "80 81 fe ff 8141 b0a1 c9a1 fefe a140 c652 c641 815b a2e8",
        "UTF-16LE": "00d8 ffdb 00dc ffdf 3dd800de 4100 feff fffe 00 e900",
    }
    pieces = {name: [bytes.fromhex(p) for p in text.split()] for name, text in pieces.items()}
    pieces["gb18030"] = pieces["GBK"]
    pieces["UTF-16BE"] = [p[::-1] for p in pieces["UTF-16LE"]]
    own = pieces.get(name, [])
    out = []
    for _ in range(count):
        parts = []
        for _ in range(rng.randrange(0, 10)):
            r = rng.random()
            if r < 0.45 and own:
                parts.append(rng.choice(own))
            elif r < 0.6:
                count = rng.randrange(1, 3)
                parts.append(bytes(rng.choice(b"aZ09 $(@B~\\\x1b\x00") for _ in range(count)))
            else:
                parts.append(bytes(rng.randrange(0x00, 0x100) for _ in range(rng.randrange(1, 3))))
        out.append(b"".join(parts))
    return out


def index_sequences(name):
    """The byte sequence of every character that the encoding's index maps."""
    if name == "EUC-KR":
        return [bytes([p // 190 + 0x81, p % 190 + 0x41]) for p in sorted(INDEX["euc-kr"])]
    if name == "Shift_JIS":
        out = []
        for p in sorted(INDEX["jis0208"]):
            if 8836 <= p <= 10715:
                continue
            lead, trail = divmod(p, 188)
            out.append(bytes([lead + (0x81 if lead < 0x1F else 0xC1),
                              trail + (0x40 if trail < 0x3F else 0x41)]))
        return out
    # gb18030: the two-byte index, every four-byte sequence up to U+FFFF, a sample above.
    out = [bytes([p // 190 + 0x81, p % 190 + (0x40 if p % 190 < 0x3F else 0x41)])
           for p in sorted(INDEX["gb18030"])]
    for p in list(range(0, 39420)) + list(range(189000, 1237576, 997)):
        b1, rest = divmod(p, 12600)
        b2, rest = divmod(rest, 1260)
        b3, b4 = divmod(rest, 10)
        out.append(bytes([b1 + 0x81, b2 + 0x30, b3 + 0x81, b4 + 0x30]))
    return out


def is_private_use(text):
    return any(0xE000 <= ord(c) <= 0xF8FF for c in text)


def check_whatwg(h, rng):
    names = [e["name"] for e in ENCODINGS if e["name"] != "replacement"]
    for name in names:
        samples = [b"", bytes(range(128)), bytes(range(256))]
        samples += whatwg_samples(name, rng, 400 if name in MULTI_BYTE else 60)
        for strict in (True, False):
            h.compare("codecs.decode_bytes", samples, lambda d: [hexb(d), "whatwg:" + name, strict],
                      lambda d: utf8_hex(whatwg_decode(d, name, strict)),
                      label=f"decode_bytes whatwg:{name} strict={strict}")
    # Every index entry through the decoder, many pairs per call.
    chunk = 400
    for name, index, pair in [
        ("EUC-KR", "euc-kr", lambda p: bytes([p // 190 + 0x81, p % 190 + 0x41])),
        ("gb18030", "gb18030",
         lambda p: bytes([p // 190 + 0x81, p % 190 + (0x40 if p % 190 < 0x3F else 0x41)])),
        ("Big5", "big5",
         lambda p: bytes([p // 157 + 0x81, p % 157 + (0x40 if p % 157 < 0x3F else 0x62)])),
        ("EUC-JP", "jis0208",
         lambda p: bytes([p // 94 + 0xA1, p % 94 + 0xA1]) if p < 8836 else b""),
        ("EUC-JP", "jis0212", lambda p: b"\x8f" + bytes([p // 94 + 0xA1, p % 94 + 0xA1])),
    ]:
        pointers = sorted(INDEX[index])
        batches = [b"".join(pair(p) for p in pointers[i: i + chunk])
                   for i in range(0, len(pointers), chunk)]
        h.compare("codecs.decode_bytes", batches, lambda d: [hexb(d), "whatwg:" + name, True],
                  lambda d: utf8_hex(whatwg_decode(d, name, True)),
                  label=f"index {index} via {name}")
    # Valid sequences with CPython as the judge (see the module comment).
    for name, codec in [("EUC-KR", "cp949"), ("Shift_JIS", "cp932"), ("gb18030", "gb18030")]:
        sequences = []
        for seq in index_sequences(name):
            theirs = seq.decode(codec)
            # CPython's gb18030 keeps the GB18030-2005 mappings into the Private Use Area of
            # the characters (and of A3A0) that the Standard maps to their own code points,
            # and the swap of A8BC and 8135F437 that goes with them.
            if is_private_use(theirs) != is_private_use(whatwg_decode(seq, name, True)):
                continue
            sequences.append(seq)
        batches = [sequences[i: i + chunk] for i in range(0, len(sequences), chunk)]
        h.compare("codecs.decode_bytes", batches,
                  lambda seqs: [hexb(b"".join(seqs)), "whatwg:" + name, True],
                  lambda seqs: utf8_hex(b"".join(seqs).decode(codec)),
                  label=f"valid {name} sequences vs CPython {codec}")


def check(h):
    rng = random.Random(104)
    check_lookup(h, rng)
    check_own_codecs(h, rng)
    check_whatwg(h, rng)
