#!/usr/bin/env python3
"""Makes the small producer PDFs of tests/cv/pdf/fixtures/producers/ and their word lists.

    /usr/bin/python3 bench/cv_corpus/make_fixtures.py [--out tests/cv/pdf/fixtures/producers]

Each fixture is a few lines of one of the corpus CVs (make_corpus.py --snippets: one regular
font, so the subset fonts stay small) rendered by one producer, written as
<producer>-<script>-<n>.pdf, with <producer>-<script>-<n>.words: the words on the page, one a
line, in reading order. A word is a run of word characters (letters, digits, marks of the
letters' own kind as Python's \\w takes them) holding a letter, as a keyword search meets it:
a keyword matches where such a run starts. The words come from the CV's source text; the
script then prints, per file, the words that `pdftotext -f 1 -l 3` does not find at the start
of a word, to be checked by eye against the rendered page (pdftoppm -png): a word that the
page does not show as written is removed from the list by hand, and the list is committed.
"""

from __future__ import annotations

import argparse
import re
import subprocess
import sys
import tempfile
import unicodedata
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import make_corpus  # noqa: E402

ROOT = HERE.parent.parent

# (producer, CV): every producer family applicants use, the scripts each is weakest at, and one
# known-good file per family so that a regression there shows too.
FIXTURES = [
    ("groff", "latin-1"),             # Ghostscript: kerned TJ arrays, pen moves between words
    ("groff", "latin-4"),             # the same with accented letters
    ("dvips", "latin-4"),             # Ghostscript again, from latex | dvips
    ("chromium", "hebrew-1"),         # Skia: right-to-left in visual order
    ("chromium", "arabic-1"),         # Skia: joined Arabic glyphs
    ("wkhtmltopdf", "chinese-1"),     # Qt: Kangxi radicals in the ToUnicode map
    ("wkhtmltopdf", "japanese-1"),    # Qt: the same for Japanese
    ("xelatex", "hebrew-1"),          # XeTeX CID fonts, TeX--XeT right-to-left
    ("xelatex", "arabic-1"),          # XeTeX: Arabic presentation forms
    ("xelatex", "latin-2"),           # XeTeX CID fonts whose code 32 is no space
    ("libreoffice-docx", "latin-3"),  # LibreOffice: tabs after list bullets
    ("libreoffice-docx", "hebrew-1"),
    ("libreoffice-docx", "cyrillic-1"),
    ("cairo", "hebrew-2"),            # cairo: glyph-by-glyph positioning
    ("cairo", "arabic-1"),
    ("reportlab", "japanese-1"),      # non-embedded CID font (HeiseiMin-W3)
    ("weasyprint", "greek-1"),
]

# Words of the source that the page itself does not show as written (read by eye).
NOT_ON_PAGE = {
    # The producer puts the tanween before the alef: the page's word is "فورًا", not "فوراً".
    ("chromium", "arabic-1"): {"فورا"},
    # The order of that mark is the producer's (an ActualText span); not checked by eye.
    ("cairo", "arabic-1"): {"فورا"},
}

WORD = re.compile(r"\w+")
LETTER = re.compile(r"[^\W\d_]")


def words_of(text: str) -> list[str]:
    seen: dict[str, None] = {}
    for word in WORD.findall(unicodedata.normalize("NFC", text)):
        if LETTER.search(word) and len(word) >= 2:
            seen.setdefault(word, None)
    return list(seen)


def snippet_text(cv: make_corpus.Cv) -> str:
    lines = [cv.name, cv.title]
    for heading, items in cv.sections:
        lines.append(heading)
        lines += [text for _, text in items]
    return "\n".join(lines)


def found_at_word_start(word: str, text: str) -> bool:
    fold = word.casefold()
    return any(text.startswith(fold, m.start()) for m in re.finditer(r"(?<!\w)\w", text))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", type=Path, default=ROOT / "tests/cv/pdf/fixtures/producers")
    parser.add_argument("--only", help="comma-separated fixture names (default: all)")
    parser.add_argument("--words-only", action="store_true",
                        help="keep the PDFs, rewrite only the word lists")
    args = parser.parse_args()
    args.out.mkdir(parents=True, exist_ok=True)
    producers = {p.name: p for p in make_corpus.PRODUCERS}
    for producer_name, stem in FIXTURES:
        cv = make_corpus.snippet(make_corpus.parse(make_corpus.TEXTS / f"{stem}.txt"))
        name = f"{producer_name}-{stem}"
        if args.only and name not in args.only.split(","):
            continue
        pdf = args.out / f"{name}.pdf"
        if not args.words_only:
            with tempfile.TemporaryDirectory() as tmp:
                line = make_corpus.build_one(producers[producer_name], cv, Path(tmp), None)
                if line.startswith("FAILED"):
                    print(line, file=sys.stderr)
                    return 1
                (Path(tmp) / producer_name / f"{stem}.pdf").replace(pdf)
        dropped = NOT_ON_PAGE.get((producer_name, stem), set())
        words = [w for w in words_of(snippet_text(cv)) if w not in dropped]
        (args.out / f"{name}.words").write_text("\n".join(words) + "\n", encoding="utf-8")
        reference = subprocess.run(["pdftotext", "-f", "1", "-l", "3", "-enc", "UTF-8", str(pdf),
                                    "-"], capture_output=True, check=True).stdout.decode()
        reference = unicodedata.normalize("NFKC", reference).casefold()
        missed = [w for w in words if not found_at_word_start(w, reference)]
        print(f"{name}.pdf {pdf.stat().st_size} bytes, {len(words)} words; "
              f"pdftotext misses {len(missed)}: {' '.join(missed)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
