"""The Python string helpers against CPython's str methods, int() and UTF-8 codec.

Deliberate differences are encoded in the models below, each with its reason.
"""

import random
import re
import sys
import unicodedata

from harness import hexb

SEED = 20240611

WHITESPACE = [chr(c) for c in [*range(0x09, 0x0E), *range(0x1C, 0x21), 0x85, 0xA0, 0x1680,
                               *range(0x2000, 0x200B), 0x2028, 0x2029, 0x202F, 0x205F, 0x3000]]
NOT_WHITESPACE = ["\u180e", "\u200b", "\ufeff", "\x00", "\x7f", "\u2060"]
CASED = ["\u00df", "\u1e9e", "\u017f", "\u03c2", "\u03c3", "\u03a3", "\u0130", "\u0131", "\u212a",
         "\u00b5", "\u01c5", "\u212b", "A", "Z", "a", "x", "X", "o", "O", "I", "\u00c9", "\u00e9",
         "\u03a9", "\u0414", "\u0301", "\u0307", "'", ".", *map(chr, range(0xFB00, 0xFB07))]
DIGITS = [*"0123456789", *map(chr, range(0x0660, 0x066A)), "\u0966", "\u096f", "\u0e55",
          *map(chr, range(0xFF10, 0xFF1A)), "\u1810", "\uabf9",
          # decimal digits outside the Basic Multilingual Plane
          "\U0001d7ce", "\U0001d7d7", "\U000104a3", "\U00011066",
          # digits that are not decimal
          "\u00b2", "\u00b9", "\u2079", "\u2082", "\u2460", "\u00bd"]
HEX = [*"abcdefABCDEFgG", "\uff41"]
OTHER = ["_", "+", "-", "=?", "\r\n", "\r", "\n", "\U0001f600", "\u4e2d", "$", ",", "@"]
POOL = WHITESPACE + NOT_WHITESPACE + CASED + DIGITS + HEX + OTHER

# Ill-formed UTF-8 is built from these bytes: leads of every length, continuation bytes at the
# edges of the second-byte ranges, and bytes that never occur.
BYTES = [0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0,
         0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF]


def u8(text):
    """A text as the probe returns it: hex UTF-8 (raw line separators would split its answer)."""
    return text.encode().hex()


def random_text(rng, pool, max_len=12):
    return "".join(rng.choice(pool) for _ in range(rng.randint(0, max_len)))


def number_like(rng):
    """Mostly well-formed integers with the pieces int() cares about."""
    parts = []
    if rng.random() < 0.3:
        parts.append(random_text(rng, WHITESPACE, 2))
    if rng.random() < 0.4:
        parts.append(rng.choice(["+", "-", "+-", "--"]))
    if rng.random() < 0.3:
        parts.append(rng.choice(["0x", "0X", "0o", "0O", "0x_", "0o_", "0"]))
    if rng.random() < 0.5:
        # Well-formed digits of a few scripts, single "_" between them, long enough to overflow.
        digits = rng.choice([DIGITS[:8], DIGITS[:10], DIGITS[:20], DIGITS[:10] + HEX[:12]])
        body = rng.choice(digits)
        for _ in range(rng.randint(0, 20)):
            body += ("_" if rng.random() < 0.15 else "") + rng.choice(digits)
        parts.append(body)
    else:
        noisy = DIGITS[:10] * 4 + DIGITS + HEX + ["_"] * 6 + ["__"]
        parts.append(random_text(rng, noisy, 22))
    if rng.random() < 0.3:
        parts.append(random_text(rng, WHITESPACE, 2))
    if rng.random() < 0.05:
        parts.insert(rng.randint(0, len(parts)), rng.choice(POOL))
    return "".join(parts)


def assigned(c):
    # Characters CPython's Unicode database does not know may be known to ICU and RE2.
    return unicodedata.category(c) not in ("Cn", "Cs")


FOLDS = {"\u00df": "ss", "\u017f": "s", "\u03c2": "\u03c3", "\ufb00": "ff", "\ufb01": "fi",
         "\ufb02": "fl", "\ufb03": "ffi", "\ufb04": "ffl", "\ufb05": "st", "\ufb06": "st"}


def folds_model(text):
    # Not str.casefold(): casefold also maps µ, ﬅ-like letters, Cherokee and more. The helper
    # lower-cases and then folds only the ten characters above.
    return "".join(FOLDS.get(c, c) for c in text.lower())


INT64_MAX = 2**63 - 1


def non_bmp_decimal(text):
    return any(ord(c) > 0xFFFF and unicodedata.decimal(c, None) is not None for c in text)


def int_text(text):
    # int() does not strip U+001C-001F: ASCII passes its Unicode-to-ASCII step unchanged and its
    # final strip knows only " \t\n\v\f\r". The helpers trim the one Python whitespace set of
    # str.strip(), so the model strips those four first.
    return text.strip()


def int_model(text, base=10):
    try:
        value = int(int_text(text), base)
    except ValueError:
        return None
    # 64-bit: the magnitude is limited to 2**63 - 1, so -2**63 is refused too.
    if abs(value) > INT64_MAX:
        return None
    # Only decimal digits of the Basic Multilingual Plane count; int() accepts all of them.
    # (int()'s 4300-digit limit cannot matter: 20 significant digits are already too many, and
    # the random texts stay far below it with leading zeros.)
    if non_bmp_decimal(text):
        return None
    return value


def base8_model(text):
    try:
        int(int_text(text), 8)
    except ValueError:
        return False
    # Only ASCII digits count in base 8; int() also reads other scripts' decimal digits.
    return not any(ord(c) > 0x7F and unicodedata.decimal(c, None) is not None for c in text)


SUPERSCRIPT_DIGITS = {0xB2, 0xB3, 0xB9, 0x2070, *range(0x2074, 0x207A)}


def char_info_model(c):
    code = ord(c)
    decimal = unicodedata.decimal(c, None) if code <= 0xFFFF else None  # BMP digits only
    # Not str.isdigit(): of the non-decimal digits only the ten superscripts count (isdigit also
    # takes subscripts, circled digits and more).
    digit = decimal is not None or code in SUPERSCRIPT_DIGITS
    return [decimal, digit, re.fullmatch(r"\w", c) is not None, c.isspace()]


def decode_model(data):
    try:
        data.decode("utf-8")
        valid = True
    except UnicodeDecodeError:
        valid = False
    replaced = data.decode("utf-8", "replace")
    return [valid, u8(replaced), [ord(c) for c in replaced]]


UNICODE_WHITE_SPACE = "".join(c for c in WHITESPACE if not "\x1c" <= c <= "\x1f")


def split_bytes_model(data):
    text = data.decode("utf-8", "replace")
    return [[u8(w) for w in text.split()], u8(text.strip(UNICODE_WHITE_SPACE))]


def append_model(code):
    # Surrogates and values past U+10FFFF cannot be encoded; the helper writes U+FFFD instead.
    if 0xD800 <= code <= 0xDFFF or code > 0x10FFFF:
        return "efbfbd"
    return chr(code).encode("utf-8").hex()


def check(h):
    rng = random.Random(SEED)
    texts = [random_text(rng, POOL) for _ in range(3000)]
    texts += [
        "\x1c a \u3000", "\u200b", " a\u00a0b\x1fc ", "", "  ", "a", "a\n", "\n", "a\r\n\nb",
        "a\r\rb", "a\tb\x1fc", "a\x1cb\u2028c", "Stra\u00dfe", "\u039f\u0394\u039f\u03a3",
        "\ufb03", "\u0130", "\u00b5", "\u03a3a", "a\u03a3", "a\u03a3\u0301", "a\u03a3'b",
        "A\u0301\u03a3.", "\u1e9e", "\u212a",
    ]
    texts = [t for t in texts if all(assigned(c) for c in t)]

    h.compare("pystr.trim_whitespace", texts, lambda t: [t], lambda t: u8(t.strip()))
    h.compare("pystr.trim_whitespace_start", texts, lambda t: [t], lambda t: u8(t.lstrip()))
    for sep in ",+":
        h.compare("pystr.split_on", texts, lambda t: [t, sep],
                  lambda t: [u8(piece) for piece in t.split(sep)])
    h.compare("pystr.split_ws", texts, lambda t: [t], lambda t: [u8(w) for w in t.split()])
    h.compare("pystr.split_lines", texts, lambda t: [t],
              lambda t: [u8(line) for line in t.splitlines()])
    h.compare("pystr.to_lower", texts, lambda t: [t], lambda t: u8(t.lower()))
    h.compare("pystr.lowercase_with_folds", texts, lambda t: [t], lambda t: u8(folds_model(t)))

    counted = [(t, rng.randint(1, 14)) for t in texts[:2000]]
    h.compare("pystr.prefix_chars", counted, list, lambda c: u8(c[0][: c[1]]))
    h.compare("pystr.pad_right", counted, list, lambda c: u8(c[0].ljust(c[1])))

    numbers = [number_like(rng) for _ in range(4000)] + texts[:1000] + [
        " 42 ", "+7", "-0", "1_000", "1__0", "_1", "1_", "+", "-", "", "0x10", "1.0", "- 5",
        "\u0663\u0664", "9223372036854775807", "9223372036854775808", "-9223372036854775807",
        "-9223372036854775808", "0x8", "0X_ff", "-0x8", "ff", "0x", "0x_", "0x__f",
        "7fffffffffffffff", "8000000000000000", "-8000000000000000", "644", "0o644", "0O_7",
        "+0o1_2", "0o", "8", "6_", "6__4", "_6", "\u0666", "7" * 40, "0o" + "7_1" * 20,
    ]
    h.compare("pystr.py_int", numbers, lambda t: [t], int_model)
    h.compare("pystr.parse_int_base16", numbers, lambda t: [t], lambda t: int_model(t, 16))
    h.compare("pystr.is_valid_base8", numbers, lambda t: [t], base8_model)

    # Every character CPython knows, one call per block of characters.
    chars = [chr(c) for c in range(sys.maxunicode + 1) if assigned(chr(c))]
    for i in range(0, len(chars), 20000):
        block = chars[i:i + 20000]
        ours = h.call("pystr.char_info", [[[ord(c) for c in block]]])[0]
        for c, info in zip(block, ours):
            h.expect("pystr.char_info", f"U+{ord(c):04X}", info, char_info_model(c))
        ours = h.call("pystr.lower_each", [[block]])[0]
        for c, lowered in zip(block, ours):
            h.expect("pystr.lower_each", f"U+{ord(c):04X}", lowered,
                     [u8(c.lower()), u8(folds_model(c))])

    blobs = [bytes(rng.choice(BYTES) for _ in range(rng.randint(0, 10))) for _ in range(3000)]
    blobs += [t.encode() for t in texts[:500]]
    blobs += [b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xe0\x80\xaf", b"\xf0\x9f\x98",
              b"a" * 17 + b"\xff"]
    h.compare("pystr.decode", blobs, lambda b: [hexb(b)], decode_model)

    # White space beside ill-formed and cut sequences: the bytes split and trim as their text
    # decoded with replacement does, so a cut white space never takes the byte after it.
    pieces = [c.encode() for c in WHITESPACE + ["1", "a", "\u00e9"]] + [bytes([b]) for b in BYTES]
    pieces += [c.encode()[:n] for c in WHITESPACE for n in range(1, len(c.encode()))]
    mixed = [b"".join(rng.choice(pieces) for _ in range(rng.randint(1, 8))) for _ in range(3000)]
    mixed += [b"5\xe2\x80" b"131074 7 \xe2\x80" b"99 8", b"\xe2\x80\xe2\x80\x80", b" \xe3\x80"]
    h.compare("pystr.split_bytes", mixed, lambda b: [hexb(b)], split_bytes_model)

    codes = [0, 0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xD800, 0xDFFF, 0xE000, 0xFFFF, 0x10000,
             0x10FFFF, 0x110000] + [rng.randint(0, 0x10FFFF) for _ in range(500)]
    h.compare("pystr.append_utf8", codes, lambda c: [c], append_model)
