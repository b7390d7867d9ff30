"""The Python-style JSON writer against json.dumps(value, indent=2)."""

import json
import math
import random
import re
import struct

STRING_OR_EXPONENT = re.compile(r'"(?:[^"\\]|\\.)*"|(?<=\d)e([+-])(\d+)')


def python_text(value, depth):
    text = json.dumps(value, indent=2)
    # Deliberate difference: exponents are written without "+" and without leading zeros
    # (1e16, 1e-5 where Python writes 1e+16, 1e-05). Only number tokens are rewritten, never
    # the inside of a string.
    text = STRING_OR_EXPONENT.sub(
        lambda m: m.group(0) if m.group(1) is None
        else "e" + ("-" if m.group(1) == "-" else "") + m.group(2).lstrip("0"),
        text)
    # A value written at a deeper level indents its inner lines further; json.dumps has no
    # such argument.
    return text.replace("\n", "\n" + "  " * depth)


CHARS = ['"', "\\", "/", "\b", "\t", "\n", "\x0b", "\x0c", "\r", "\x00", "\x1f", " ", "a", "Z",
         "~", "\x7f", "\x80", "\x85", "\xa0", "é", "ß", "\u2028", "\u2029", "\ud7ff", "\ue000",
         "\ufeff", "\uffff", "€", "😀", "\U00010000", "\U0010ffff", "e+05"]


def random_text(rng):
    return "".join(rng.choice(CHARS) for _ in range(rng.randrange(6)))


def random_float(rng):
    kind = rng.randrange(5)
    if kind == 0:
        while True:  # any finite bit pattern
            value = struct.unpack("<d", rng.randbytes(8))[0]
            if math.isfinite(value):
                return value
    if kind == 1:
        return rng.random() * 10.0 ** rng.randrange(-30, 31)
    if kind == 2:
        return float(rng.randrange(-10**6, 10**6)) / rng.choice([1, 2, 4, 8, 10, 100, 1000])
    if kind == 3:
        edge = rng.choice([1e16, 1e-4, 1e-5, 1e15, 0.0, 1.0, 5e-324, 1.7976931348623157e308])
        if rng.random() < 0.5:
            edge = math.nextafter(edge, rng.choice([0.0, math.inf]))
        return edge if math.isfinite(edge) else 1.7976931348623157e308
    return -random_float(rng)


def random_scalar(rng):
    kind = rng.randrange(7)
    if kind == 0:
        return rng.choice([None, True, False])
    if kind == 1:
        return rng.randrange(-2**63, 2**64)
    if kind == 2:
        return rng.choice([0, -1, 2**63 - 1, -2**63, 2**64 - 1, 2**63])
    if kind in (3, 4):
        return random_float(rng)
    return random_text(rng)


def random_value(rng, depth=0):
    kind = rng.randrange(4) if depth < 3 else 0
    if kind <= 1:
        return random_scalar(rng)
    if kind == 2:
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(4))]
    return {random_text(rng): random_value(rng, depth + 1) for _ in range(rng.randrange(4))}


def check(h):
    rng = random.Random(1106)
    cases = [
        ([{"a": 1, "b": True}], 0), ([], 2), ({}, 0), ({"x": {}}, 0), (3.0, 0), (1e16, 0),
        (0.00001, 0), (0.0001, 0), (-0.0, 0), (1.5e16, 0), (1.25e-7, 0),
        (18446744073709551615, 0), (-9223372036854775808, 0),
        ("é😀\t\x0b\x7f/", 0), ({"k": [1, [2, {"z": None}]]}, 1),
    ]
    cases += [(random_value(rng), rng.choice([0, 0, 0, 1, 3])) for _ in range(4000)]
    h.compare("pyjson.write_json_py", cases, lambda c: [c[0], c[1]],
              lambda c: python_text(c[0], c[1]))
