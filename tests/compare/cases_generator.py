"""The message generator, its header folding and the "local:" message keys against CPython.

The reference is email.generator.BytesGenerator(buf, mangle_from_=False, maxheaderlen=78) over
a message parsed by BytesParser with the compat32 policy, after the headers that the key leaves
out have been deleted. Every message of tests/corpus/email/ is compared as stored and with CR LF
line ends, and every slot of the corpus mailboxes is keyed.
"""

import hashlib
import io
import pathlib
import random
import re
from email import policy
from email.generator import BytesGenerator
from email.header import Header
from email.parser import BytesParser

from harness import hexb, unhex

CORPUS = pathlib.Path(__file__).resolve().parents[1] / "corpus" / "email"
NOT_MESSAGES = {"README.md", "readme.txt", "ARTISTIC-LICENSE.txt"}
MAILBOXES = ["thunderbird/mbox_modern", "thunderbird/mbox_unquoted", "thunderbird/mbox_mboxrd"
]
DROPPED = ("Status", "X-Status", "X-Mozilla-Status", "X-Mozilla-Status2", "X-Mozilla-Keys",
           "Content-Length")
SURROGATE = re.compile("[\udc80-\udcff]")


def corpus_messages():
    for path in sorted(CORPUS.rglob("*")):
        if path.is_file() and path.name not in NOT_MESSAGES:
            yield str(path.relative_to(CORPUS)), path.read_bytes()


def with_crlf(data):
    return re.sub(rb"(?<!\r)\n", b"\r\n", data)


def parse(data):
    """CPython's parse; None where its feed parser trips its own assertion (our ParseError)."""
    try:
        return BytesParser(policy=policy.compat32).parsebytes(data)
    except AssertionError:
        return None


def excluded(msg):
    """Why the generator deliberately writes this message differently from CPython, or None."""
    for part in msg.walk():
        maintype = part.get_content_maintype()
        payload = part._payload
        if maintype == "multipart" and isinstance(payload, list) and not part.get_boundary():
            # No usable boundary: CPython draws a random one and writes it into the Content-Type
            # header; we write a fixed one into the body only, so that the key stays stable.
            return "multipart without a boundary"
        if maintype == "multipart" and isinstance(payload, str) and SURROGATE.search(payload):
            # An unsplit multipart body with 8-bit bytes: CPython's get_payload() decodes it, and
            # the generator then cannot encode the decoded text and raises; we write the stored
            # bytes.
            return "8-bit unsplit multipart body"
        if maintype == "message" and isinstance(payload, str) and SURROGATE.search(payload):
            # An 8-bit message/* body that was not parsed as a message (only past the parser's
            # nesting limit): CPython writes it as it is, we refuse it.
            return "8-bit message/* body"
    return None


def generate(msg):
    """CPython's output, or None where it refuses to write the message."""
    for name in DROPPED:
        del msg[name]
    buffer = io.BytesIO()
    try:
        BytesGenerator(buffer, mangle_from_=False, maxheaderlen=78).flatten(msg)
    except Exception:  # HeaderParseError, and the type errors of malformed trees
        return None
    return buffer.getvalue()


def key(stored):
    if stored == b"\r\n":
        trimmed = b""
    elif len(stored) >= 4 and stored.endswith(b"\r\n\r\n"):
        trimmed = stored[:-2]
    else:
        trimmed = stored
    normalised = trimmed.replace(b"\r\n", b"\n")
    msg = parse(normalised)
    written = generate(msg) if msg is not None else None
    text = normalised if written is None else written
    return "local:" + hashlib.sha256(text.replace(b"\r\n", b"\n")).hexdigest()


SEPARATOR = re.compile(rb"(?m)^From - [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] "
                       rb"[0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\r?$")
ENVELOPE = re.compile(rb"(?:\A|(?<=\n\n)|(?<=\r\n\r\n))From [^\r\n]*")


def slot_messages(mailbox):
    """The stored message of every slot, split by the reader's separator rules."""
    starts = [m.start() for m in SEPARATOR.finditer(mailbox)]
    if not starts:
        starts = [m.start() for m in ENVELOPE.finditer(mailbox)]
    for i, start in enumerate(starts):
        slot = mailbox[start:starts[i + 1] if i + 1 < len(starts) else len(mailbox)]
        lf = slot.find(b"\n")
        yield slot if lf < 0 else slot[lf + 1:]


SYNTHETIC = [
    b"",
    b"Subject: no body",
    b"\nbody without headers\r\nand\rmixed\nline ends",
    b"Subject: a\x0bb: c\n\nembedded header\n",
    b"Subject: \xe9" + b"x" * 100 + b"\r\n y\n\n8-bit header value\n",
    b"X-Long: " + b"a" * 50 + b" " + b"b" * 50 + b";c=d, e\n\nfolded\n",
    b"Content-Type: multipart/signed; boundary=s\nX-Top: " + b"t " * 50 + b"\n\n--s\n"
    b"X-Inner: " + b"i " * 50 + b"\n\nsigned\n--s--\n",
    b"Content-Type: multipart/report; boundary=r\n\n\n--r\n\nreport\n--r\n"
    b"Content-Type: message/delivery-status\n\nReporting-MTA: x\n\nAction: failed\n"
    b"Status: 5.0.0\n\n--r--\r\nepilogue\r\n",
    b"Content-Type: multipart/digest; boundary=d\n\n--d\n\nSubject: digested\n\nbody\n--d--\n",
    b"Content-Type: message/rfc822\n\nContent-Type: message/rfc822\n\nSubject: deep\n\nx\n",
    b"Content-Type: multipart/mixed; boundary=never\n\nno boundary line at all\n",
]


def random_messages():
    """Nested structures from lines that decide the parse: boundaries, containers, blank lines."""
    rng = random.Random(2108)
    heads = [b"Content-Type: multipart/mixed; boundary=a\n\n",
             b"Content-Type: multipart/signed; boundary=a\n\n",
             b"Content-Type: message/rfc822\n\n", b""]
    lines = [b"--a\n", b"--a--\n", b"--b\n", b"--b--\n", b"--a \t\r\n",
             b"Content-Type: multipart/mixed; boundary=b\n",
             b"Content-Type: multipart/digest; boundary=a\n",
             b"Content-Type: message/rfc822\n", b"Content-Type: message/delivery-status\n",
             b"\n", b"\r\n", b"\r", b"x\n", b"X: y\n", b"From x\n", b"Subject: s\n",
             b"Subject: " + b"w" * 50 + b" " + b"v" * 40 + b"\n", b" cont\n", b"\xe9\n",
             b"X-8: \xe9 " + b"z" * 80 + b"\n"]
    return [rng.choice(heads) + b"".join(rng.choice(lines) for _ in range(rng.randint(1, 16)))
            for _ in range(1500)]


def fold_values():
    """Header values that exercise every folding rule: split characters, blanks, line breaks."""
    rng = random.Random(2109)
    tokens = ["a", "word", "x" * 30, "y" * 90, ";", ",", "a;", "b,", "key=value;", " ", "  ",
              "\t", " \t", "\r\n ", "\r\n\t", "\n", "\r", "\x0b", "\x0c", "\x1c", "\x1f", ":",
              "h:", "\r\n \r\n", "\r\nh: v", "\"q;uoted, text\""]
    cases = [("Subject", "", 78), ("Subject", "Hello world", 78), ("X", "a ", 78)]
    for _ in range(4000):
        value = "".join(rng.choice(tokens) for _ in range(rng.randint(1, 16)))
        name = rng.choice(["X", "Subject", "Content-Type", "X-" + "n" * 40])
        cases.append((name, value, rng.choice([0, 1, 10, 20, 40, 78])))
    return cases


def fold_oracle(case):
    name, value, maxlen = case
    try:
        return Header(value, header_name=name).encode(maxlinelen=maxlen, linesep="\n")
    except Exception:  # an embedded header
        return None


def check(h):
    h.compare("generator.fold_header", fold_values(),
              lambda c: [c[0], hexb(c[1].encode()), c[2]], fold_oracle)

    cases = []
    for name, data in corpus_messages():
        cases.append((name, data))
        cases.append((name + " (CR LF)", with_crlf(data)))
    cases += [(f"synthetic {i}", data) for i, data in enumerate(SYNTHETIC)]
    cases += [(f"random {i}", data) for i, data in enumerate(random_messages())]
    # Messages with one of the named differences above are left out.
    compared = [(name, data) for name, data in cases
                if (msg := parse(data)) is None or not excluded(msg)]

    results = h.call("generator.flatten", [[hexb(data)] for _, data in compared])
    for (name, data), ours in zip(compared, results):
        msg = parse(data)
        written = generate(msg) if msg is not None else None
        theirs = {"parsed": msg is not None, "output": written}
        ours = dict(ours, output=ours["output"] and unhex(ours["output"]))
        h.expect("generator.flatten", name, ours, theirs)

    stored = list(compared)
    for mailbox in MAILBOXES:
        for i, message in enumerate(slot_messages((CORPUS / mailbox).read_bytes())):
            msg = parse(message)
            if msg is None or not excluded(msg):
                stored.append((f"{mailbox} slot {i}", message))
    h.compare("mbox.message_key", stored, lambda c: [hexb(c[1])], lambda c: key(c[1]))
