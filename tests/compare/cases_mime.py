"""The message parser, content fields and payload decoding against CPython's email package
(compat32), on the corpus and on generated messages."""

import binascii
import email
import email.parser
import email.policy
import email.utils
import pathlib
import quopri
import random
import urllib.parse
from email._encoded_words import decode_b
from email._policybase import Compat32
from email.message import Message

from email_model import collapse_param
from harness import hexb

CORPUS = pathlib.Path(__file__).resolve().parent.parent / "corpus" / "email"


# Deliberate difference: the installed CPython keeps a CR or LF that follows the colon of a
# header whose first line is empty ('X-A:' then ' b'); newer CPython strips CR and LF with the
# blanks at the start of the joined value, and so do we.
def header_source_parse(self, sourcelines):
    name, value = sourcelines[0].split(":", 1)
    value = "".join((value, *sourcelines[1:])).lstrip(" \t\r\n")
    return (name, value.rstrip("\r\n"))


# Deliberate difference: older CPython fails (TypeError) when numbered and unnumbered RFC 2231
# pieces of one parameter meet, and sorts equal numbers by their text; newer CPython drops the
# unnumbered pieces when there is a piece 0, else counts them as 0, and sorts stably by number.
def decode_params(params):
    new_params = [params[0]]
    rfc2231_params = {}
    for name, value in params[1:]:
        encoded = name.endswith("*")
        value = email.utils.unquote(value)
        mo = email.utils.rfc2231_continuation.match(name)
        if mo:
            name, num = mo.group("name", "num")
            if num is not None:
                num = int(num)
            rfc2231_params.setdefault(name, []).append((num, value, encoded))
        else:
            new_params.append((name, '"%s"' % email.utils.quote(value)))
    for name, continuations in rfc2231_params.items():
        value = []
        extended = False
        if any(x[0] == 0 for x in continuations):
            continuations = [x for x in continuations if x[0] is not None]
        else:
            continuations = [(x[0] or 0, x[1], x[2]) for x in continuations]
        continuations.sort(key=lambda x: x[0])
        for num, s, encoded in continuations:
            if encoded:
                s = urllib.parse.unquote(s, encoding="latin-1")
                extended = True
            value.append(s)
        value = email.utils.quote("".join(value))
        if extended:
            charset, language, value = email.utils.decode_rfc2231(value)
            new_params.append((name, (charset, language, '"%s"' % value)))
        else:
            new_params.append((name, '"%s"' % value))
    return new_params


Compat32.header_source_parse = header_source_parse
email.utils.decode_params = decode_params


def hx(s):
    return None if s is None else s.encode("ascii", "surrogateescape").hex()


def tree(m):
    p = m._payload
    return {"headers": [[hx(k), hx(v)] for k, v in m._headers], "from": hx(m._unixfrom),
            "pre": hx(m.preamble), "epi": hx(m.epilogue), "default": m.get_default_type(),
            "payload": [tree(x) for x in p] if isinstance(p, list) else hx(p)}


def python_parse(case):
    data, headers_only = case
    try:
        parser = email.parser.BytesParser(policy=email.policy.compat32)
        return tree(parser.parsebytes(data, headersonly=headers_only))
    except AssertionError:
        return "ParseError"


def random_message(rng, depth=0):
    def eol():
        return rng.choice([b"\r\n", b"\n", b"\r"]) if rng.random() < 0.3 else b"\r\n"

    def line(text):
        return text + eol()

    out = b""
    if rng.random() < 0.1:
        out += line(b"From someone Mon Jan 1 2024")
    boundary = None
    r = rng.random()
    if depth >= 4 or r >= 0.5:
        ctype = rng.choice([b"text/plain", b"text/html", b"application/pdf", b"TEXT/PLAIN",
                            b"text", b"text/plain; boundary=b"])
    elif r < 0.3:
        boundary = rng.choice([b"b", b"c", b"bb", b"b c", b"\xc3\xa9"])
        sub = rng.choice([b"mixed", b"alternative", b"digest", b"related"])
        quoted = rng.choice([b'"%s"' % boundary, boundary, b'"%s "' % boundary])
        ctype = b"multipart/" + sub + b"; boundary=" + quoted
    else:
        ctype = rng.choice([b"message/rfc822", b"message/rfc822", b"message/delivery-status"])
    headers = [b"Subject: hello", b"X-A:", b" continued", b"\tmore", b"From inside", b":bad",
               b"Bad : x", b"X-8: \xe9\xff", b"To: a@b"]
    rng.shuffle(headers)
    headers = headers[: rng.randint(0, 4)]
    if rng.random() < 0.85:
        headers.insert(rng.randint(0, len(headers)), b"Content-Type: " + ctype)
    else:
        boundary = None
    for h in headers:
        out += line(h)
    if rng.random() < 0.9:
        out += line(b"")
    if boundary is not None and rng.random() < 0.9:
        if rng.random() < 0.5:
            out += line(b"preamble")
        for _ in range(rng.randint(0, 3)):
            out += line(b"--" + boundary + rng.choice([b"", b" ", b"\t ", b"x", b"--"]))
            if rng.random() < 0.1:
                out += line(b"--" + boundary)
            out += random_message(rng, depth + 1)
        if rng.random() < 0.8:
            out += b"--" + boundary + b"--" + rng.choice([b"", b"  ", b"x"])
            out += eol() if rng.random() < 0.8 else b""
            if rng.random() < 0.5:
                out += rng.choice([b"", b"\r\n", b"\n"]) + line(b"epilogue")
    else:
        for _ in range(rng.randint(0, 3)):
            out += line(rng.choice([b"text", b"", b"From x", b"--b", b"--c--", b"A: 1", b"  x"]))
    return out


def header_message(name, value):
    m = Message()
    m._headers = [(name, value.decode("ascii", "surrogateescape"))]
    return m


def param_report(message, param, header):
    """The parameter as the probe's param_json gives it."""
    got = message.get_param(param, None, header)
    if got is None:
        return None
    decoded = hexb(collapse_param(got).encode())
    if isinstance(got, tuple):
        charset, language, text = got
        return ["rfc2231", None if charset is None else hexb(charset.encode()),
                None if language is None else hexb(language.encode()), hexb(text.encode()),
                decoded]
    return ["plain", None, None, hexb(got.encode()), decoded]


def python_param(case):
    value, param = case
    return param_report(header_message("Content-Type", value), param, "content-type")


def python_fields(value):
    m = header_message("Content-Type", value)
    boundary = m.get_boundary()
    return [m.get_content_type(), m.get_content_charset(),
            None if boundary is None else hexb(boundary.encode())]


def decode_uu(encoded):
    # Newer CPython's own loop; the installed one still goes through the uu module.
    decoded_lines = []
    lines = iter(encoded.splitlines())
    for line in lines:
        if line.startswith(b"begin "):
            mode, _, path = line.removeprefix(b"begin ").partition(b" ")
            try:
                int(mode, base=8)
            except ValueError:
                continue
            else:
                break
    else:
        raise ValueError("`begin` line not found")
    for line in lines:
        if not line:
            raise ValueError("Truncated input")
        elif line.strip(b" \t\r\n\f") == b"end":
            break
        try:
            decoded_line = binascii.a2b_uu(line)
        except binascii.Error:
            nbytes = (((line[0] - 32) & 63) * 4 + 5) // 3
            decoded_line = binascii.a2b_uu(line[:nbytes])
        decoded_lines.append(decoded_line)
    return b"".join(decoded_lines)


def decode_body(cte, body):
    """The body after its Content-Transfer-Encoding (raw bytes of the header, or None)."""
    # Deliberate difference: the encoding name is stripped before it is compared, as newer
    # CPython does; the installed one compares it with its blanks.
    name = "" if cte is None else cte.decode("ascii", "replace").strip().lower()
    if name == "quoted-printable":
        return quopri.decodestring(body)
    if name == "base64":
        return decode_b(b"".join(body.splitlines()))[0]
    if name in ("x-uuencode", "uuencode", "uue", "x-uue"):
        try:
            return decode_uu(body)
        except ValueError:
            return body
    return body


def python_payload(case):
    cte, body = case
    return hexb(decode_body(cte, body))


def random_text(rng, pieces, count):
    return b"".join(rng.choice(pieces) for _ in range(rng.randrange(count)))


PARAM_EDGES = [
    b'attachment; filename="a;b"', b"name=foo", b'a; FileName="q\\"x"', b'a; x = " spaced " ',
    b"a; x=<angle>", b"a;;x=1;", b"a; x", b'a; filename="unterminated; x=y',
    b"attachment; filename*=utf-8''%C3%A9t%C3%A9.pdf", b"a; filename*0=a; filename*1=b",
    b"a; filename*1=b; filename*0=a", b"a; filename*=x; filename*0=a; filename*1=b",
    b"a; filename*=x; filename*1=b", b"a; filename=plain.pdf; filename*=utf-8''x.pdf",
    b"a; filename*=x-nosuch''abc", b"a; filename*=''abc", b"a; filename*=no-ticks%41",
    b"text/plain; charset=\"UTF-8\"", b"text/plain; charset=\"utf-8\xc3\xa9\"",
    b"text/plain; charset*=us-ascii''%E9", b"text/plain; charset*=''Big5",
    b"multipart/mixed; boundary=\"abc  \"", b"multipart/mixed; boundary*=iso-8859-1''x%A0",
    b"TEXT/HTML; charset=x", b"text", b"a/b/c", b"", b"image/PNG;name=x",
]


def check(h):
    rng = random.Random(2101)

    corpus = sorted(p for p in CORPUS.rglob("*") if p.is_file() and p.name != "README.md")
    messages = [p.read_bytes() for p in corpus]
    messages += [random_message(rng) for _ in range(2500)]
    messages += [m[:-1] for m in messages[-300:] if m.endswith(b"\n")]
    cases = [(m, headers_only) for m in messages for headers_only in (False, True)]
    h.compare("mime.parse_message", cases, lambda c: [hexb(c[0]), c[1]], python_parse)

    param_pieces = [b"a", b"b", b"name", b"filename", b"charset", b"boundary", b"*", b"*0",
                    b"*1", b"*0*", b"*1*", b"*2", b"=", b"=", b";", b";", b'"', b"\\", b"'",
                    b"%41", b"%e9", b"%C3%A9", b"%", b" ", b"\t", b"utf-8''", b"iso-8859-1'en'",
                    b"x-nosuch''", b"<", b">", b"\xe9", b"/", b"text/plain", b"\r\n "]
    values = PARAM_EDGES + [random_text(rng, param_pieces, 14) for _ in range(3000)]
    names = ["filename", "name", "charset", "boundary", "a", "b", "x", "FileName", ""]
    param_cases = [(v, n) for v in values for n in rng.sample(names, 3)]
    h.compare("mime.content_param", param_cases, lambda c: [hexb(c[0]), c[1]], python_param)
    h.compare("mime.content_fields", values, lambda c: [hexb(c)], python_fields)
    h.compare("mime.content_disposition", values, lambda c: [hexb(c)],
              lambda c: header_message("Content-Disposition", c).get_content_disposition())

    ctes = [None, b"7bit", b" Base64 ", b"base64", b"base-64", b"quoted-printable",
            b"QUOTED-PRINTABLE", b"x-uuencode", b"uuencode", b"uue", b"x-uue", b"\xe9"]
    bodies = [b"SGVs\r\nbG8=\r\n", b"a=3Db=\r\nc_d", b"begin 644 a.txt\n#86)C\n`\nend\n",
              b"begin 9x a\n#86)C\nend\n", b"begin 0o644 f\n#86)C\n", b"begin 644 f\n#86)C\n\nend\n",
              b"junk\nbegin 644 f\n#86)C!!!\n end \n", b"begin 644 f\n#8{)C\nend\n", b""]
    uu_pieces = [b"begin 644 f\n", b"begin 0o7 x\n", b"begin 8 x\n", b"#86)C\n", b"M", b"`\n",
                 b"end\n", b" end \n", b"\n", b"\r\n", b"!", b"{", b"QQ==", b"=41", b"=\r\n"]
    bodies += [random_text(rng, uu_pieces, 8) for _ in range(1500)]
    payload_cases = [(c, b) for b in bodies for c in rng.sample(ctes, 3)]
    h.compare("mime.decoded_payload", payload_cases,
              lambda c: [None if c[0] is None else hexb(c[0]), hexb(c[1])], python_payload)
