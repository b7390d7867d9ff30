#!/usr/bin/env python3
"""Writes hostile CVs: small PDFs whose fonts share one large ToUnicode CMap.

    pdf_fonts.py OUTDIR

OUTDIR/pdf_fonts.pdf has three pages; each page names three fonts of its own, and all nine
name one ToUnicode stream of 66.7 MB of CMap text (one real entry, then lines that no block
holds), Flate-compressed to about 190 KB. A reader that decodes and parses that stream for
every font, on every page, spends minutes and hundreds of MB on one attachment.

OUTDIR/shared-maps.pdf has one page with 30 Type0 fonts that share one ToUnicode CMap of 255
ranges of 256 codes (65,280 entries, 2 KB compressed): every font builds its own map of them,
about 2 million entries, which must be counted as the memory they are.

OUTDIR/shared-differences.pdf has three pages that name 1,000 simple fonts, each with an
/Encoding dictionary of its own, all of whose /Differences are one array of 250,000 glyph names
(about 1 MB): a reader that applies the array once per font spends minutes on it.

OUTDIR/long-differences.pdf has one font whose /Differences holds 900,000 glyph names.
"""

from __future__ import annotations

import pathlib
import sys
import zlib
from collections.abc import Callable

from pdf_load import classic_file  # the generator beside this one

CMAP_BYTES = 66_700_000
FONTS_PER_PAGE = 3
PAGES = 3


def cmap_stream() -> bytes:
    head = (
        b"/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
        b"1 begincodespacerange\n<00> <FF>\nendcodespacerange\n"
        b"1 beginbfchar\n<41> <0061>\nendbfchar\n"
    )
    tail = b"endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n"
    # A few lines over and over (about 190 KB compressed); they stand outside every block.
    block = b"".join(b"<%04X> <%04X>\n" % (i, (i * 7919) & 0xFFFF) for i in range(4)) * 1024
    compressor = zlib.compressobj(9)
    out = [compressor.compress(head)]
    left = CMAP_BYTES - len(head) - len(tail)
    while left > 0:
        piece = block[: min(left, len(block))]
        out.append(compressor.compress(piece))
        left -= len(piece)
    out.append(compressor.compress(tail))
    out.append(compressor.flush())
    return b"".join(out)


def build() -> bytes:
    objects: dict[int, bytes] = {}
    data = cmap_stream()
    objects[3] = b"<< /Filter /FlateDecode /Length %d >>\nstream\n" % len(data) + data + b"\nendstream"
    kids = []
    number = 4
    for _ in range(PAGES):
        fonts = []
        content = b"BT"
        for f in range(1, FONTS_PER_PAGE + 1):
            objects[number] = b"<< /Type /Font /Subtype /TrueType /BaseFont /Arial /ToUnicode 3 0 R >>"
            fonts.append(b"/F%d %d 0 R" % (f, number))
            content += b" /F%d 12 Tf 72 %d Td (A) Tj" % (f, 700 - 20 * f)
            number += 1
        content += b" ET"
        objects[number] = b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream"
        contents = number
        number += 1
        objects[number] = (
            b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << "
            + b" ".join(fonts)
            + b" >> >> /Contents %d 0 R >>" % contents
        )
        kids.append(b"%d 0 R" % number)
        number += 1
    objects[1] = b"<< /Type /Catalog /Pages 2 0 R >>"
    objects[2] = b"<< /Type /Pages /Kids [" + b" ".join(kids) + b"] /Count %d >>" % PAGES

    return classic_file(objects)


def shared_maps(fonts: int = 30, ranges: int = 255) -> bytes:
    cmap = (
        b"/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
        b"1 begincodespacerange <0000> <FFFF> endcodespacerange\n"
        + b"%d beginbfrange\n" % ranges
        + b"".join(b"<%02X00> <%02XFF> <0041>\n" % (r, r) for r in range(ranges))
        + b"endbfrange endcmap CMapName currentdict /CMap defineresource pop end end\n"
    )
    data = zlib.compress(cmap, 9)
    objects: dict[int, bytes] = {
        1: b"<< /Type /Catalog /Pages 2 0 R >>",
        2: b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        5: b"<< /Filter /FlateDecode /Length %d >>\nstream\n" % len(data) + data + b"\nendstream",
    }
    refs = []
    content = b""
    for f in range(fonts):
        number = 6 + f
        objects[number] = (
            b"<< /Type /Font /Subtype /Type0 /BaseFont /X /Encoding /Identity-H /ToUnicode 5 0 R"
            b" /DescendantFonts [<< /Type /Font /Subtype /CIDFontType2 /BaseFont /X"
            b" /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >>"
            b" /W [0 [500]] >>] >>"
        )
        refs.append(b"/F%d %d 0 R" % (f, number))
        content += b"BT /F%d 12 Tf <0041> Tj ET\n" % f
    objects[3] = (
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R"
        b" /Resources << /Font << " + b" ".join(refs) + b" >> >> >>"
    )
    objects[4] = b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream"
    return classic_file(objects)


def differences_fonts(fonts: int, entries: int, pages: int) -> bytes:
    """`pages` pages naming `fonts` fonts, each with its own /Encoding dictionary, all of whose
    /Differences are one array of `entries` glyph names after the code 0."""
    names = [b"/a", b"/b", b"/space", b"/c"]
    differences = b"[0 " + b" ".join(names[i % len(names)] for i in range(entries)) + b"]"
    objects: dict[int, bytes] = {1: b"<< /Type /Catalog /Pages 2 0 R >>", 3: differences}
    first_font = 10 + 2 * pages
    refs = []
    for f in range(fonts):
        objects[first_font + f] = (
            b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica"
            b" /Encoding << /Type /Encoding /Differences 3 0 R >> >>"
        )
        refs.append(b"/F%d %d 0 R" % (f, first_font + f))
    objects[4] = b"<< " + b" ".join(refs) + b" >>"
    content = b"".join(b"BT /F%d 12 Tf 72 %d Td (abcd) Tj ET\n" % (f, 700 - f) for f in range(3))
    kids = []
    for p in range(pages):
        page, contents = 10 + 2 * p, 11 + 2 * p
        objects[page] = (
            b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents %d 0 R"
            b" /Resources << /Font 4 0 R >> >>" % contents
        )
        objects[contents] = b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream"
        kids.append(b"%d 0 R" % page)
    objects[2] = b"<< /Type /Pages /Kids [" + b" ".join(kids) + b"] /Count %d >>" % pages
    return classic_file(objects)


def write_files(argv: list[str], usage: str, makers: list[tuple[str, Callable[[], bytes]]]) -> int:
    """Writes each (file name, maker) into the folder named by argv[1]."""
    if len(argv) != 2:
        print(usage.strip(), file=sys.stderr)
        return 2
    outdir = pathlib.Path(argv[1])
    outdir.mkdir(parents=True, exist_ok=True)
    for name, make in makers:
        target = outdir / name
        target.write_bytes(make())
        print(f"{target} {target.stat().st_size} bytes")
    return 0


def main() -> int:
    return write_files(
        sys.argv,
        __doc__,
        [
            ("pdf_fonts.pdf", build),
            ("shared-maps.pdf", shared_maps),
            ("shared-differences.pdf", lambda: differences_fonts(1_000, 250_000, 3)),
            ("long-differences.pdf", lambda: differences_fonts(1, 900_000, 1)),
        ],
    )


if __name__ == "__main__":
    sys.exit(main())
