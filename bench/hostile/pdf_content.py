#!/usr/bin/env python3
"""Writes hostile CVs: small pages that name one costly content stream many times.

    pdf_content.py OUTDIR

The stream is 14 MB of empty stored deflate blocks (five bytes each) that decode to one space:
decoding it reads all 14 MB and yields one byte, so a reader that decodes it again for every
use, or bounds decoding by its output alone, works for minutes.

OUTDIR/repeated-contents.pdf has one page whose /Contents names that stream 1,000 times.

OUTDIR/repeated-form.pdf has three pages that each draw that stream, as a form XObject, 5,000
times.
"""

from __future__ import annotations

import sys
import zlib

from pdf_fonts import write_files  # the generators beside this one
from pdf_load import classic_file, stream

STORED_BYTES = 14_000_000
CONTENT_PARTS = 1_000
FORM_DRAWS = 5_000
PAGES = 3
FONT = b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"


def empty_blocks_stream() -> bytes:
    """A zlib stream of empty stored blocks, then a last stored block holding one space."""
    empty = b"\x00\x00\x00\xff\xff"  # not last, stored, LEN 0, NLEN 0xFFFF
    last = b"\x01\x01\x00\xfe\xff "  # last, stored, LEN 1, NLEN 0xFFFE, the byte
    adler = zlib.adler32(b" ").to_bytes(4, "big")
    return b"\x78\x01" + empty * (STORED_BYTES // len(empty)) + last + adler


def repeated_contents() -> bytes:
    parts = b" ".join([b"4 0 R"] * CONTENT_PARTS)
    objects = {
        1: b"<< /Type /Catalog /Pages 2 0 R >>",
        2: b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        3: b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792]"
        b" /Resources << /Font << /F1 5 0 R >> >> /Contents [" + parts + b"] >>",
        4: stream(b"/Filter /FlateDecode", empty_blocks_stream()),
        5: FONT,
    }
    return classic_file(objects)


def repeated_form() -> bytes:
    objects = {
        1: b"<< /Type /Catalog /Pages 2 0 R >>",
        4: stream(
            b"/Type /XObject /Subtype /Form /BBox [0 0 10 10] /Filter /FlateDecode"
            b" /Resources << /Font << /F1 5 0 R >> >>",
            empty_blocks_stream(),
        ),
        5: FONT,
    }
    content = b"BT /F1 12 Tf 72 720 Td (Page) Tj ET\n" + b"/X Do\n" * FORM_DRAWS
    kids = []
    for p in range(PAGES):
        page, contents = 6 + 2 * p, 7 + 2 * p
        objects[page] = (
            b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents %d 0 R"
            b" /Resources << /Font << /F1 5 0 R >> /XObject << /X 4 0 R >> >> >>" % contents
        )
        objects[contents] = stream(b"/Filter /FlateDecode", zlib.compress(content, 9))
        kids.append(b"%d 0 R" % page)
    objects[2] = b"<< /Type /Pages /Kids [" + b" ".join(kids) + b"] /Count %d >>" % PAGES
    return classic_file(objects)


def main() -> int:
    return write_files(
        sys.argv,
        __doc__,
        [("repeated-contents.pdf", repeated_contents), ("repeated-form.pdf", repeated_form)],
    )


if __name__ == "__main__":
    sys.exit(main())
