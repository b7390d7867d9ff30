"""Python regular expressions run through the translation against CPython's re module.

Each pattern is searched in CPython as written and in the probe after translation; match spans
are compared as character offsets.
"""

import random
import re
import sys
import warnings

from cases_pystr import CASED, DIGITS, NOT_WHITESPACE, OTHER, WHITESPACE, assigned

SEED = 20240612

# The detector's and the name cleaner's patterns, then patterns for each translated construct.
# (pattern, ignore_case)
PATTERNS = [
    (r"(?:19|20)\d{2}\s*(?:-|–|—|to|until|till)\s*(?:(?:19|20)\d{2}|present|current|now|date)",
     True),
    (r"(?:jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec)[a-z]*\.?\s*(?:19|20)\d{2}\s*"
     r"(?:-|–|—|to)\s*(?:(?:jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec)[a-z]*\.?\s*)?"
     r"(?:(?:19|20)\d{2}|present|current|now|date)", True),
    (r"[\w.+-]+@[\w-]+\.[\w.-]+", False),
    (r"(?<![\w#])(?:\+?63[\s.-]?|0)9\d{2}[\s.-]?\d{3}[\s.-]?\d{4}(?!\d)|(?<![\w#])\+\d{1,3}[\s.-]?"
     r"\(?\d{1,4}\)?(?:[\s.-]?\d{2,4}){2,4}(?!\d)|(?<!\w)(?:phone|mobile|mob|tel|telephone|cel|"
     r"cell|cellphone|contact)(?:\s*(?:no|number|#))?\.?\s*[:.-]?\s*\(?\d[\d\s().-]{6,}\d", True),
    (r"^\s*([^<]+?)(?:\s*<[^>]+>)?\s*$", False),
    (r"^(fwd?|re|fw)\s*:\s*", True),
    (r"\b(?:application|applying|candidate|cv|resume|for the position|for)\b", True),
    (r"\.(pdf|docx?|txt|xlsx?|jpg|jpeg|png)$", True),
    (r"[\r\n\t]+", False),
    (r"[()\[\]{}]+", False),
    (r"\b(final|latest|updated|update|new|copy|draft|resume|curriculum vitae|curriculum|vitae|cv|"
     r"version|ver|certificate|employment|coe|passport|visa|training|assessment)\b", True),
    (r"\b(v\d+(?:\.\d+)?)\b", True),
    (r"\b20\d{2}\b", False),
    (r"\b\d{6,8}\b$", False),
    (r"\b\d{1,2}\b$", False),
    (r"[^\w' .]", False),
    (r"\.(pdf|docx?)$", True),
    (r"\b(cv|resume|final|updated)\b", True),
    (r"<([^>]+)>", False),
    (r"\b[\w.+-]+@[\w.-]+\.[A-Za-z]{2,}\b", False),
    (r"(?<!\w)cv(?!\w)", False),
    (r"(?<!\w)key skills(?!\w)", False),
    (r"(?<!\w)c\+\+(?!\w)", False),
    (r"\s+", False),
    (r"\S+", False),
    (r"\w+", False),
    (r"\W+", False),
    (r"[\s,]+", False),
    (r"[^\s,]+", False),
    (r"[^\w.]+", False),
    (r"\b\w", False),
    (r"\w\b", False),
    (r"\bx\b", True),
    (r"x$", False),
    (r"$", False),
    (r"\s$", False),
    (r"^end\Z", False),
    (r"\Z", False),
    (r"[]a]+", False),
    (r"[^]a]+", False),
    (r"[a[b]+", False),
    (r"\\s", False),
    (r"[$]", False),
    (r"[\b]", False),
    (r"\d+", False),
    (r".+", False),
    (r"(\w)(\d)?(\s)?", False),
    (r"ss|s|k|i", True),
    (r"[a-z]+", True),
    # A "-" after a class escape is a literal before "]" (and an error elsewhere, see below).
    (r"[\w-]+", False),
    (r"[^\s-]+", False),
    (r"[-\w.]+", False),
]

# CPython refuses a range that starts or ends at a class escape; the translation leaves such a
# "-" alone, so the engine refuses it too and compile_py_regex faults (pyre_test checks that).
REFUSED = [r"[\s-x]", r"[\w-.]", r"[\w-\s]", r"[\d-x]", r"[a-\w]"]

TOKENS = [
    "cv", "CV", "Cv", "resume", "application", "Application", "final", "v2", "V1.3", "2023",
    "1999", "jan", "Feb.", "present", "to", "–", "—", "phone", "Tel", "#", "+63", "0917", "09",
    "123", "4567", "(", ")", "@", ".", "com", "ph", "x", "X", "a", "b", "end", "<", ">", "[", "]",
    "re", "Fwd", ":", "pdf", ".docx", "key", "skills", "c++", "'", "s", "ss", "i", "k", "o",
    "\\", "__",
]
CHARS = WHITESPACE + NOT_WHITESPACE + CASED + DIGITS + OTHER + ["\u00e9", "\u0663", "\u00bd", "\b"]


def random_text(rng):
    pieces = []
    for _ in range(rng.randint(0, 10)):
        pieces.append(rng.choice(TOKENS) if rng.random() < 0.6 else rng.choice(CHARS))
    return "".join(pieces)


def structured_text(rng):
    """Texts shaped like what the detector looks for (ranges of years, addresses, phone numbers,
    reply prefixes, headings), with tricky whitespace, digits and letters mixed in."""
    def ws():
        return rng.choice(["", "", " ", "  ", "\t", "\n", "\u00a0", "\u2003", "\x1c", "\u180e",
                           "\u3000", "\x85"])

    def digits(n):
        return "".join(rng.choice("01234567890123456789\u0663\uff15") for _ in range(n))

    def year():
        return rng.choice(["19", "20", "18"]) + digits(2)

    def word():
        return rng.choice(["john", "Jane", "\u00e9", "x_y", "a.b", "\u00df", "\u017f", "\u212a",
                           "\u0663", "cv", "Ma\u0301ria"])

    def sep():
        return rng.choice(["", " ", ".", "-", "\u00a0", "--"])

    kinds = [
        lambda: year() + ws() + rng.choice(["-", "\u2013", "\u2014", "to", "TO", "till", "~"])
        + ws() + rng.choice([year(), "present", "Current", "now", "date", "x"]),
        lambda: rng.choice(["Jan", "feb", "MARCH", "Sept.", "dec", "Okt"]) + ws() + year() + ws()
        + "-" + ws() + rng.choice(["present", "Aug " + year(), year()]),
        lambda: word() + rng.choice(["@", "@@", ""]) + word() + "."
        + rng.choice(["com", "ph", "c", "co.uk", "\u0663\u0663"]),
        lambda: rng.choice(["", "+", "#", "a", "\u00e9"]) + rng.choice(["63", "0", "1", ""]) + ws()
        + "9" + digits(2) + sep() + digits(3) + sep() + digits(4) + rng.choice(["", "5", "x"]),
        lambda: rng.choice(["+", "+1", "+44"]) + sep() + rng.choice(["(", ""]) + digits(3)
        + rng.choice([")", ""]) + sep() + digits(3) + sep() + digits(4),
        lambda: rng.choice(["phone", "Mobile", "tel", "Contact", "cell", "xphone"])
        + rng.choice(["", " no", " number", "#"]) + rng.choice(["", "."]) + ws()
        + rng.choice(["", ":", "-"]) + ws() + "(" + digits(3) + ")" + ws() + digits(3) + "-"
        + digits(4),
        lambda: rng.choice(["", "Re", "FWD", "fw", "Fwd"]) + ws() + ":" + ws() + word(),
        lambda: rng.choice(["key", "Key"]) + rng.choice([" ", " ", ws()]) + "skills"
        + rng.choice(["", ":", "x", "\u00e9", "_"]),
        lambda: ws() + word() + ws() + "<" + word() + "@" + word() + ".com>" + ws(),
        lambda: word() + ws() + "end" + rng.choice(["", "\n", "\n\n", " "]),
        lambda: word() + rng.choice(["_", " ", "-"])
        + rng.choice(["CV", "v2", "V1.3", "2023", "123456"])
        + rng.choice([".pdf", ".DOCX", ".png", ".pdf\n", ""]),
    ]
    return "".join(rng.choice(kinds)() for _ in range(rng.randint(1, 3)))


def compiled(pattern, ignore_case):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # "[a[b]" warns about possible future set syntax
        return re.compile(pattern, re.IGNORECASE if ignore_case else 0)


def spans(match):
    if match is None:
        return None
    return [None if match.span(i) == (-1, -1) else list(match.span(i))
            for i in range(match.re.groups + 1)]


def check(h):
    rng = random.Random(SEED)
    texts = [random_text(rng) for _ in range(2000)] + [structured_text(rng) for _ in range(2000)]
    texts += [
        "my cv.", "\u00e9cv", "\u0663cv", "cv\u00b7", "ax", "ax\n", "ax\n\n", "end", "end\n",
        "a\x1c\u3000b", "\u180e", "Jan 2019 - present", "2015 to 2020", "Mobile: 0917 123 4567",
        "+63 917 123 4567", "call +1 (555) 123-4567", "John Doe <john@example.com>",
        "Re: Fwd: application", "Juan_Dela_Cruz_CV_2023.pdf", "CV-final v2 123456",
    ]
    texts = [t for t in texts if all(assigned(c) for c in t)]

    cases = []
    for pattern, ignore_case in PATTERNS:
        for text in rng.sample(texts, 250) + texts[-20:]:
            # CPython's re.IGNORECASE matches "i" with U+0130 (İ) and U+0131 (ı), through their
            # simple lower- and upper-case mappings; the engine compares by Unicode case folding,
            # which keeps the Turkish i's apart. An accepted difference of the engine.
            if ignore_case and ("\u0130" in text or "\u0131" in text):
                continue
            cases.append((pattern, ignore_case, text, rng.choice([0, 0, 0, 1, 2, 5, 40])))
    h.compare("pyre.search", cases, list,
              lambda c: spans(compiled(c[0], c[1]).search(c[2], c[3])))

    for pattern in REFUSED:
        try:
            compiled(pattern, False)
            refused = False
        except re.error:
            refused = True
        h.expect("re.compile refuses", pattern, True, refused)

    all_cases = [c[:3] for c in cases[::2]]
    h.compare("pyre.find_all", all_cases, list,
              lambda c: [list(m.span()) for m in compiled(c[0], c[1]).finditer(c[2])])

    # The classes over every character CPython knows, one character per text.
    chars = [chr(c) for c in range(sys.maxunicode + 1) if assigned(chr(c))]
    for pattern in [r"\w", r"\W", r"\s", r"\S", r"[^\s]", r"\b"]:
        ours = h.call("pyre.search_each", [[pattern, False, chars]])[0]
        theirs = [spans(compiled(pattern, False).search(c)) for c in chars]
        for c, our, their in zip(chars, ours, theirs):
            h.expect("pyre.search_each", (pattern, f"U+{ord(c):04X}"), our,
                     their[0] if their else None)
