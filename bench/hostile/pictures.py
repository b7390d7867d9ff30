#!/usr/bin/env python3
"""Writes hostile picture attachments for a benchmark mailbox (standard library only).

    pictures.py OUTDIR [--mbox] [--photo PATH]

Files written into OUTDIR:
  progressive-20000.jpg   289 bytes: a progressive frame declaring 20000x20000 (3 components at
                          full resolution), cut short after its first scan header
  scans-30000.jpg         about 450 KB: a 2048x2048 progressive gray frame with 30,000 scans,
                          each a few bytes of end-of-band runs over every block
  empty-scans-30000.jpg   about 300 KB: the same frame with 30,000 scans of no data
  gray-8000-NN.pdf        16 image-only PDFs (about 63 KB each), one 8000x8000 gray Flate image
  bomb-8000-NN.png        16 PNG bombs (about 265 KB each): 8000x8000 RGBA, all zero
  noise-2600.png          a 2600x2600 gray picture of random noise
  same-page-32.pdf        about 3.5 MB: an image-only PDF whose page lists 32 image objects, each
                          the same dense 2600x2600 gray page of about 11,800 capital letters
  different-pages-8.pdf   about 0.7 MB: the same with 8 image objects, each a different page

With --mbox, OUTDIR also gets one mailbox per case (progressive.mbox, scans.mbox, empty-scans.mbox,
pdf16.mbox, png16.mbox, noise.mbox): each hostile attachment in a message of its own (after 2.1 MB of other mail, so that the
workers of a parallel scan take them at once), followed by a message
whose plain-text CV holds the word "Pipefitter", so a search shows whether the scan went on.
With --mbox, repeated-N.mbox (N = 1, 20000, 80000) holds one message whose image-only PDF names
one image object, the dense page of same-page-32.pdf, N times in its page's /XObject resources
(80000 names: a message of about 1.7 MB); its words (ANALYST among them) are found by OCR.
scanned-3.mbox holds one message whose PDF is a scan of three pages of 36 such lines (only the
third holds PIPEFITTER), for OCR on a loaded machine.
With --photo, photo.mbox holds one message with that picture attached as a CV.
"""

from __future__ import annotations

import argparse
import base64
import random
import struct
import zlib
from pathlib import Path

# --- JPEG ---------------------------------------------------------------------------------


def segment(marker: int, body: bytes) -> bytes:
    return struct.pack(">BBH", 0xFF, marker, len(body) + 2) + body


def jpeg_head(width: int, height: int, components: int) -> bytes:
    dqt = segment(0xDB, b"\x00" + b"\x01" * 64)
    comps = b"".join(struct.pack(">BBB", i + 1, 0x11, 0) for i in range(components))
    sof2 = segment(0xC2, struct.pack(">BHHB", 8, height, width, components) + comps)
    # One DC table: a single one-bit code for a difference of 0.
    dht = segment(0xC4, b"\x00" + b"\x01" + b"\x00" * 15 + b"\x00")
    return b"\xFF\xD8" + dqt + sof2 + dht


def dc_scan(components: int) -> bytes:
    body = bytes([components])
    body += b"".join(struct.pack(">BB", i + 1, 0x00) for i in range(components))
    return segment(0xDA, body + b"\x00\x00\x00")


def progressive_20000() -> bytes:
    head = jpeg_head(20000, 20000, 3) + dc_scan(3)
    return head + b"\x00" * (289 - len(head))


def empty_scans_30000() -> bytes:
    return jpeg_head(2048, 2048, 1) + dc_scan(1) * 30000 + b"\xFF\xD9"


def scans_30000() -> bytes:
    """Valid scans: one DC scan, then AC scans whose end-of-band runs cover every block."""
    # DC: a single one-bit code for a difference of 0; AC: EOB14 (run 16384 + 14 bits) as "0",
    # EOB1 (run 2 + 1 bit) as "10".
    dqt = segment(0xDB, b"\x00" + b"\x01" * 64)
    sof2 = segment(0xC2, struct.pack(">BHHB", 8, 2048, 2048, 1) + b"\x01\x11\x00")
    dc_table = segment(0xC4, b"\x00" + b"\x01" + b"\x00" * 15 + b"\x00")
    ac_table = segment(0xC4, b"\x10" + b"\x01\x01" + b"\x00" * 14 + b"\xE0\x10")
    blocks = 256 * 256
    dc = segment(0xDA, b"\x01\x01\x00\x00\x00\x00") + b"\x00" * (blocks // 8)
    # 32767 + 32767 + 2 blocks: "0" + 14 ones, twice, then "10" + "0", padded with ones.
    bits = "0" + "1" * 14 + "0" + "1" * 14 + "10" + "0"
    bits += "1" * (-len(bits) % 8)
    runs = int(bits, 2).to_bytes(len(bits) // 8, "big").replace(b"\xFF", b"\xFF\x00")
    ac = segment(0xDA, b"\x01\x01\x00\x01\x3F\x00") + runs
    return b"\xFF\xD8" + dqt + sof2 + dc_table + ac_table + dc + ac * 30000 + b"\xFF\xD9"


# --- PNG ----------------------------------------------------------------------------------


def chunk(kind: bytes, data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png(width: int, height: int, colour_type: int, rows) -> bytes:
    packer = zlib.compressobj(9)
    compressed = b"".join(packer.compress(row) for row in rows) + packer.flush()
    ihdr = struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0)
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", ihdr)
        + chunk(b"IDAT", compressed)
        + chunk(b"IEND", b"")
    )


def png_bomb() -> bytes:
    row = b"\x00" * (1 + 8000 * 4)
    return png(8000, 8000, 6, (row for _ in range(8000)))


def noise_png() -> bytes:
    rng = random.Random(2600)
    return png(2600, 2600, 0, (b"\x00" + rng.randbytes(2600) for _ in range(2600)))


# --- PDF ----------------------------------------------------------------------------------


def gray_pdf() -> bytes:
    packer = zlib.compressobj(9)
    white = b"\xFF" * 8000
    samples = b"".join(packer.compress(white) for _ in range(8000)) + packer.flush()
    return image_pdf([gray_image(8000, 8000, samples)])


def gray_image(width: int, height: int, flated: bytes) -> bytes:
    return (
        b"<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceGray "
        b"/BitsPerComponent 8 /Filter /FlateDecode /Length %d >>\nstream\n"
        % (width, height, len(flated))
        + flated
        + b"\nendstream"
    )


# A 5 x 7 capital font, each glyph seven rows of five pixels ("#" inked).
FONT = {
    "A": ".###.#...##...#######...##...##...#",
    "B": "####.#...##...#####.#...##...#####.",
    "C": ".###.#...##....#....#....#...#.###.",
    "D": "####.#...##...##...##...##...#####.",
    "E": "######....#....####.#....#....#####",
    "F": "######....#....####.#....#....#....",
    "G": ".###.#...##....#.####...##...#.####",
    "H": "#...##...##...#######...##...##...#",
    "I": ".###...#....#....#....#....#...###.",
    "J": "..###...#....#....#....#.#..#..##..",
    "K": "#...##..#.#.#..##...#.#..#..#.#...#",
    "L": "#....#....#....#....#....#....#####",
    "M": "#...###.###.#.##...##...##...##...#",
    "N": "#...###..##.#.##..###...##...##...#",
    "O": ".###.#...##...##...##...##...#.###.",
    "P": "####.#...##...#####.#....#....#....",
    "Q": ".###.#...##...##...##.#.##..#..##.#",
    "R": "####.#...##...#####.#.#..#..#.#...#",
    "S": ".#####....#.....###.....#....#####.",
    "T": "#####..#....#....#....#....#....#..",
    "U": "#...##...##...##...##...##...#.###.",
    "V": "#...##...##...##...##...#.#.#...#..",
    "W": "#...##...##...##.#.##.#.##.#.#.#.#.",
    "X": "#...##...#.#.#...#...#.#.#...##...#",
    "Y": "#...##...#.#.#...#....#....#....#..",
    "Z": "#####....#...#...#...#...#....#####",
}
WORDS = (
    "ANALYST ENGINEER PROJECT MANAGER DATA SYSTEMS REPORT MARKET SALES TEAM LEAD SENIOR "
    "DESIGN SUPPORT CLIENT BUDGET PLANNING SERVICE QUALITY RESEARCH TRAINING OFFICE"
).split()


def dense_page(
    seed: int = 0, side: int = 2600, scale: int = 3, words=WORDS, lines: int | None = None
) -> bytes:
    """Raw 8-bit gray samples of a page filled with capital words, about 11,800 letters (or only
    its first `lines` lines)."""
    rng = random.Random(side + seed)
    advance, line_height, margin = 6 * scale, 10 * scale, 40
    columns = (side - 2 * margin) // advance
    # Each glyph row as its run of samples, widened `scale` times.
    rows = {
        letter: [
            b"".join(b"\x00" * scale if c == "#" else b"\xFF" * scale for c in glyph[y : y + 5])
            for y in range(0, 35, 5)
        ]
        for letter, glyph in FONT.items()
    }
    page = bytearray(b"\xFF" * (side * side))
    for line in range(min((side - 2 * margin) // line_height, lines or side)):
        text = ""
        while len(text) < columns:
            text += rng.choice(words) + " "
        top = margin + line * line_height
        for column, letter in enumerate(text[:columns]):
            if letter not in rows:
                continue
            left = margin + column * advance
            for y in range(7 * scale):
                at = (top + y) * side + left
                page[at : at + 5 * scale] = rows[letter][y // scale]
    return bytes(page)


def same_page_pdf(copies: int = 32) -> bytes:
    """One page whose resources list `copies` image objects of the same dense page."""
    flated = zlib.compress(dense_page(), 9)
    return image_pdf([gray_image(2600, 2600, flated) for _ in range(copies)])


def different_pages_pdf(count: int = 8) -> bytes:
    """One page whose resources list `count` image objects, each a different dense page."""
    return image_pdf(
        [gray_image(2600, 2600, zlib.compress(dense_page(seed), 9)) for seed in range(count)]
    )


def repeated_page_pdf(names: int) -> bytes:
    """One page whose resources name one image object, a dense page, `names` times."""
    return image_pdf([gray_image(2600, 2600, zlib.compress(dense_page(), 9))], names)


def three_pages_pdf() -> bytes:
    """A scanned CV of three pages, each a page picture of 36 lines of capital words (about 5,000
    letters); only the third page holds the word PIPEFITTER (what a reader that stops early
    misses)."""
    images = []
    for seed in range(3):
        words = WORDS if seed < 2 else ["PIPEFITTER", *WORDS]
        page = dense_page(seed, words=words, lines=36)
        images.append(gray_image(2600, 2600, zlib.compress(page, 9)))
    pages = b" ".join(b"%d 0 R" % (3 + i) for i in range(3))
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [%s] /Count 3 >>" % pages,
    ]
    for i in range(3):
        objects.append(
            b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
            b"/Resources << /XObject << /Im0 %d 0 R >> >> >>" % (6 + i)
        )
    objects += images
    return pdf_file(objects)


def image_pdf(images: list[bytes], names_per_image: int = 1) -> bytes:
    """One page that draws each image object (given as its whole stream object) in turn; the
    resources name each object `names_per_image` times (the first name is drawn)."""
    names = b" ".join(
        b"/Im%d %d 0 R" % (i * names_per_image + k, 5 + i)
        for i in range(len(images))
        for k in range(names_per_image)
    )
    content = b" ".join(
        b"q 612 0 0 792 0 0 cm /Im%d Do Q" % (i * names_per_image) for i in range(len(images))
    )
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
        b"/Resources << /XObject << " + names + b" >> >> /Contents 4 0 R >>",
        b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream",
        *images,
    ]
    return pdf_file(objects)


def pdf_file(objects: list[bytes]) -> bytes:
    """Objects numbered from 1, a cross-reference table and a trailer whose root is object 1."""
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % offset for offset in offsets)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (
        len(objects) + 1,
        xref,
    )
    return bytes(out)


# --- mailboxes ----------------------------------------------------------------------------

TYPES = {".jpg": "image/jpeg", ".png": "image/png", ".pdf": "application/pdf", ".txt": "text/plain"}


def message(serial: int, name: str, data: bytes) -> bytes:
    boundary = "b-%d" % serial
    encoded = base64.encodebytes(data).decode("ascii")
    kind = TYPES[Path(name).suffix]
    return (
        "From - Mon Jan 01 00:00:00 2024\n"
        f"From: Applicant {serial} <applicant{serial}@example.org>\n"
        "To: jobs@example.com\n"
        f"Subject: Application {serial}\n"
        "Date: Mon, 01 Jan 2024 10:00:00 +0000\n"
        f"Message-ID: <hostile-{serial}@example.org>\n"
        "MIME-Version: 1.0\n"
        f'Content-Type: multipart/mixed; boundary="{boundary}"\n\n'
        f"--{boundary}\nContent-Type: text/plain\n\nPlease find my CV attached.\n\n"
        f"--{boundary}\nContent-Type: {kind}\nContent-Transfer-Encoding: base64\n"
        f'Content-Disposition: attachment; filename="{name}"\n\n'
        f"{encoded}\n--{boundary}--\n\n"
    ).encode("ascii")


def filler(serial: int) -> bytes:
    """A plain message of 2.1 MB, so that the next one starts in another region of the scan."""
    line = "Newsletter text that matches nothing in particular, line after line.\n"
    return (
        "From - Mon Jan 01 00:00:00 2024\n"
        f"From: News <news@example.org>\nSubject: Newsletter {serial}\n"
        "Date: Mon, 01 Jan 2024 09:00:00 +0000\n"
        f"Message-ID: <filler-{serial}@example.org>\n\n" + line * (2_100_000 // len(line)) + "\n"
    ).encode("ascii")


def mailbox(path: Path, attachments: list[tuple[str, bytes]]) -> None:
    parts = []
    serial = 0
    for name, data in attachments:
        serial += 1
        parts.append(filler(serial))
        parts.append(message(serial, name, data))
        serial += 1
        cv = b"Curriculum Vitae\nSenior Welder and Pipefitter, serial %d\n" % serial
        parts.append(message(serial, "cv.txt", cv))
    path.write_bytes(b"".join(parts))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("outdir", type=Path)
    parser.add_argument("--mbox", action="store_true", help="also write one mailbox per case")
    parser.add_argument("--photo", type=Path, help="a photographed CV for photo.mbox")
    args = parser.parse_args()
    out: Path = args.outdir
    out.mkdir(parents=True, exist_ok=True)

    progressive = progressive_20000()
    scans = scans_30000()
    empty_scans = empty_scans_30000()
    pdf = gray_pdf()
    bomb = png_bomb()
    noise = noise_png()
    (out / "progressive-20000.jpg").write_bytes(progressive)
    (out / "scans-30000.jpg").write_bytes(scans)
    (out / "empty-scans-30000.jpg").write_bytes(empty_scans)
    (out / "noise-2600.png").write_bytes(noise)
    (out / "same-page-32.pdf").write_bytes(same_page_pdf())
    (out / "different-pages-8.pdf").write_bytes(different_pages_pdf())
    for i in range(16):
        (out / f"gray-8000-{i:02}.pdf").write_bytes(pdf)
        (out / f"bomb-8000-{i:02}.png").write_bytes(bomb)

    if args.mbox:
        mailbox(out / "progressive.mbox", [("cv.jpg", progressive)])
        mailbox(out / "scans.mbox", [("cv.jpg", scans)])
        mailbox(out / "empty-scans.mbox", [("cv.jpg", empty_scans)])
        mailbox(out / "noise.mbox", [("cv.png", noise)])
        mailbox(out / "pdf16.mbox", [(f"cv{i}.pdf", pdf) for i in range(16)])
        mailbox(out / "png16.mbox", [(f"cv{i}.png", bomb) for i in range(16)])
        (out / "scanned-3.mbox").write_bytes(message(1, "cv.pdf", three_pages_pdf()))
        for names in (1, 20000, 80000):
            repeated = repeated_page_pdf(names)
            (out / f"repeated-{names}.mbox").write_bytes(message(1, "cv.pdf", repeated))
    if args.photo:
        (out / "photo.mbox").write_bytes(message(1, "cv.jpg", args.photo.read_bytes()))


if __name__ == "__main__":
    main()
