"""Transfer-encoding decoders against binascii, bytes.splitlines and the e-mail package."""

import base64
import binascii
import email._encoded_words
import random

from harness import hexb

B64_ALPHABET = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"


def any_byte(rng):
    return bytes([rng.randrange(256)])


def random_bytes(rng, pieces, max_len):
    """Concatenates up to max_len pieces chosen from `pieces` (callables or byte strings)."""
    out = bytearray()
    for _ in range(rng.randrange(max_len + 1)):
        piece = rng.choice(pieces)
        out += piece(rng) if callable(piece) else piece
    return bytes(out)


def mutate(rng, data, pieces):
    """Inserts, deletes or replaces a few bytes of otherwise valid data."""
    data = bytearray(data)
    for _ in range(rng.randrange(4)):
        kind = rng.randrange(3)
        pos = rng.randrange(len(data) + 1)
        if kind == 0:
            piece = rng.choice(pieces)
            data[pos:pos] = piece(rng) if callable(piece) else piece
        elif data and pos < len(data):
            if kind == 1:
                del data[pos]
            else:
                data[pos] = rng.randrange(256)
    return bytes(data)


def or_none(fn):
    def call(data):
        try:
            return hexb(fn(data))
        except binascii.Error:
            return None

    return call


def strict_base64(data):
    try:
        decoded = binascii.a2b_base64(data, strict_mode=True)
    except binascii.Error:
        return None
    # Deliberate difference: a "=" at the start of a group is excess padding and fails the
    # strict decoding here; CPython 3.11 skips it when the groups before it are complete
    # ('QUJD=' gives 'ABC'). Input that strict CPython accepts holds only alphabet bytes
    # before its first "=", so that "=" starts a group exactly when its index is a multiple
    # of 4. The body decoding's result is the same either way: the lenient retry agrees.
    if b"=" in data and data.index(b"=") % 4 == 0:
        return None
    return hexb(decoded)


def check(h):
    rng = random.Random(1105)
    hex_digits = [bytes([c]) for c in b"0123456789ABCDEFabcdef"]
    qp_pieces = [b"=", b"=", b"\r", b"\n", b"\r\n", b"=?", b"?=", b"_", b" ", b"G", b"g", b"x",
                 any_byte] + hex_digits
    qp_cases = [b"a=3Db", b"a=3db", b"x=\ny", b"x=\r\ny", b"x=\r junk\ny", b"x=\r", b"x==y",
                b"x=", b"x=4", b"x=G1", b"a_b", b"", b"=", b"==", b"=\r", b"=\n", b"=4g"]
    qp_cases += [random_bytes(rng, qp_pieces, 24) for _ in range(4000)]
    h.compare("binascii.decode_quoted_printable", qp_cases, lambda c: [hexb(c)],
              lambda c: hexb(binascii.a2b_qp(c)))

    line_pieces = [b"\r", b"\n", b"\r\n", b"a", b"b", b"\x0b", b"\x0c", b"\x1c", b"\x1d", b"\x1e",
                   b"\x85", b"\xe2\x80\xa8", any_byte]
    line_cases = [b"", b"a\r\nb\rc\n", b"a\n\n", b"\n", b"a"]
    line_cases += [random_bytes(rng, line_pieces, 16) for _ in range(3000)]
    h.compare("binascii.split_lines_bytes", line_cases, lambda c: [hexb(c)],
              lambda c: [hexb(line) for line in c.splitlines()])

    b64_letters = [bytes([c]) for c in B64_ALPHABET]
    b64_pieces = b64_letters * 2 + [b"=", b"=", b"==", b" ", b"\r\n", b"\n", b"-", b"_", b"*",
                                    b".", any_byte]
    b64_cases = [b"QQ==", b"QUJD", b"QQ=", b"=QQ==", b"QQ==QQ==", b"Q Q==", b"", b"Q=Q==",
                 b"QUJDR", b"QUJD=", b"QUJD==", b"QUJD=Q", b"QUI=", b"Q", b"=", b"===="]
    b64_cases += [random_bytes(rng, b64_pieces, 20) for _ in range(3000)]
    for _ in range(2000):
        encoded = base64.b64encode(rng.randbytes(rng.randrange(12)))
        if rng.random() < 0.3:
            encoded = encoded.rstrip(b"=")
        b64_cases.append(mutate(rng, encoded, b64_pieces))
    for strict in (True, False):
        oracle = strict_base64 if strict else or_none(
            lambda c: binascii.a2b_base64(c, strict_mode=False))
        h.compare("binascii.decode_base64", b64_cases, lambda c, s=strict: [hexb(c), s], oracle,
                  label=f"binascii.decode_base64 strict={strict}")
    h.compare("binascii.decode_base64_lenient", b64_cases, lambda c: [hexb(c)],
              lambda c: hexb(email._encoded_words.decode_b(c)[0]))

    uu_chars = [bytes([c]) for c in range(0x20, 0x61)]
    uu_pieces = uu_chars + [b" ", b"`", b"\r", b"\n", b"\r\n", b"{", b"!", b"\x1f", b"\x7f",
                            any_byte]
    uu_cases = [b"#0V%T\n", b" ", b"`", b"#0V%T!\r\n", b"#0V{T", b"M" + b"!" * 40 + b"\n", b"",
                b"#0V%T `\r\n", b"#0V"]
    for _ in range(3000):
        count = bytes([rng.choice([rng.randrange(0x20, 0x61), rng.randrange(256)])])
        uu_cases.append(count + random_bytes(rng, uu_pieces, 70))
    for _ in range(2000):
        line = binascii.b2a_uu(rng.randbytes(rng.randrange(46)), backtick=rng.random() < 0.5)
        if rng.random() < 0.3:
            line = line[: rng.randrange(len(line) + 1)] or b" "
        uu_cases.append(mutate(rng, line, uu_pieces))
    h.compare("binascii.decode_uu_line", uu_cases, lambda c: [hexb(c)],
              or_none(binascii.a2b_uu))
