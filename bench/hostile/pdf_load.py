#!/usr/bin/env python3
"""Writes PDFs that try to exhaust PDF loading and the OCR fallback, at full size, into OUTDIR,
together with a one-message mailbox for each (OUTDIR/NAME.mbox) and one holding them all
(OUTDIR/all.mbox), for timing `tessivo --mailbox MBOX search -k x --in cv`.

  objstm-array.pdf     a Flate object stream holding an array of 16,777,216 elements (about 33 KB)
  plain-array.pdf      a 15 MB file (inside the CV size bound) whose page tree holds one huge array
  objstm-runlength.pdf an object stream with /Filter [/FlateDecode /RunLengthDecode] whose
                       RunLength step expands to 4 GiB, past the 64 MiB object-stream bound
  failing-images.pdf   no text, 32 images each a Flate stream that inflates to 74.9 MB and fails
  ascii85-zeros.pdf    page content under /Filter [/FlateDecode /ASCII85Decode]: 70 MB of "z",
                       each of which stands for four zero bytes (280 MB), in about 70 KB
  xref-comments-30k.pdf  one page whose "startxref" points nowhere, so that the reader must
                       rebuild the cross-reference table, with a content stream of 30,000 lines
                       "% padding" (300 KB): the rebuild reads a token at every line start, and
                       from each of these it skips to the end of the run
  xref-comments-13mb.pdf the same with 1,300,000 such lines (13 MB, inside the CV size bound)
  xref-trailers.pdf    the same with 400 lines "trailer [" each followed by a line of 2,000
                       zeros (1.6 MB): the rebuild parses an object after every such line until
                       one is a dictionary

usage: pdf_load.py OUTDIR
       pdf_load.py --xref-comments LINES[,LINES...] OUTDIR
The second form writes only xref-comments-LINES.pdf (and its mailbox) for each count, for
measuring how the time grows with the number of lines.
"""

import base64
import os
import sys
import zlib

CV_FILE_SIZE_LIMIT = 15 * 1024 * 1024


def xref_stream_file(objects, packed_objects, root):
    """A PDF 1.5 file: `objects` (number -> body bytes) stored plainly, `packed_objects`
    (number -> (object stream number, index)) inside object streams that `objects` holds,
    and a cross-reference stream."""
    out = bytearray(b"%PDF-1.5\n%\xe2\xe3\xcf\xd3\n")
    offsets = {}
    for number in sorted(objects):
        offsets[number] = len(out)
        out += b"%d 0 obj\n" % number + objects[number] + b"\nendobj\n"
    xref_number = max(list(objects) + list(packed_objects)) + 1
    offsets[xref_number] = len(out)
    entries = bytearray()
    for number in range(xref_number + 1):
        if number in offsets:
            entries += bytes([1]) + offsets[number].to_bytes(4, "big") + b"\0\0"
        elif number in packed_objects:
            stream, index = packed_objects[number]
            entries += bytes([2]) + stream.to_bytes(4, "big") + index.to_bytes(2, "big")
        else:
            entries += bytes([0, 0, 0, 0, 0, 0xFF, 0xFF])
    out += b"%d 0 obj\n<< /Type /XRef /Size %d /Root %d 0 R /W [1 4 2] /Length %d >>\nstream\n" % (
        xref_number, xref_number + 1, root, len(entries))
    out += entries + b"\nendstream\nendobj\nstartxref\n%d\n%%%%EOF\n" % offsets[xref_number]
    return bytes(out)


def classic_file(objects, root=1):
    """A PDF 1.4 file with a cross-reference table."""
    out = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
    offsets = {}
    for number in sorted(objects):
        offsets[number] = len(out)
        out += b"%d 0 obj\n" % number + objects[number] + b"\nendobj\n"
    size = max(objects) + 1
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % size
    for number in range(1, size):
        if number in offsets:
            out += b"%010d 00000 n \n" % offsets[number]
        else:
            out += b"0000000000 65535 f \n"
    out += b"trailer\n<< /Size %d /Root %d 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (size, root, xref)
    return bytes(out)


def stream(entries, data):
    return b"<< " + entries + b" /Length %d >>\nstream\n" % len(data) + data + b"\nendstream"


CATALOG = b"<< /Type /Catalog /Pages 2 0 R >>"
PAGES = b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>"


def page_in_object_stream(filters):
    """The page (3) in object stream 4, stored as `filters` (its entries and stored data, which
    decodes to "3 0 " and the page's dictionary)."""
    entries, data = filters
    header = b"3 0 "
    objstm = stream(b"/Type /ObjStm /N 1 /First %d " % len(header) + entries, data)
    return xref_stream_file({1: CATALOG, 2: PAGES, 4: objstm}, {3: (4, 0)}, 1)


def compress_chunks(chunks):
    packer = zlib.compressobj(9)
    out = [packer.compress(chunk) for chunk in chunks]
    out.append(packer.flush())
    return b"".join(out)


def objstm_array():
    elements = 16_777_216
    block = b"0 " * (1 << 20)
    chunks = [b"3 0 << /Type /Page /Parent 2 0 R /A ["]
    chunks += [block] * (elements * 2 // len(block))
    chunks.append(b"] >>")
    packed = compress_chunks(chunks)
    return page_in_object_stream((b"/Filter /FlateDecode", packed))


def plain_array():
    # The page tree's /Kids array: every reader of the pages parses it.
    def build(elements):
        return classic_file({1: CATALOG,
                             2: b"<< /Type /Pages /Count 1 /Kids [3 0 R " + b"0 " * elements + b"] >>",
                             3: b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>"})
    elements = (CV_FILE_SIZE_LIMIT - len(build(0)) - 16) // 2
    return build(elements)


def objstm_runlength():
    page = b"3 0 << /Type /Page /Parent 2 0 R >>"
    runs = bytes([len(page) - 1]) + page
    expanded = 4 << 30  # far past the 64 MiB bound
    runs += bytes([129, 0x20]) * (expanded // 128) + bytes([128])
    packed = zlib.compress(runs, 9)
    return page_in_object_stream((b"/Filter [/FlateDecode /RunLengthDecode]", packed))


def flate_failing_after(size):
    packer = zlib.compressobj(1)
    block = bytes(1 << 20)
    out = []
    left = size
    while left > 0:
        take = min(left, len(block))
        out.append(packer.compress(block[:take]))
        left -= take
    out.append(packer.flush(zlib.Z_SYNC_FLUSH))
    return b"".join(out) + b"\xff" * 16  # block type 3 does not exist


def failing_images():
    count = 32
    data = flate_failing_after(74_900_000)
    names = b" ".join(b"/Im%d %d 0 R" % (i, 10 + i) for i in range(count))
    objects = {1: CATALOG, 2: PAGES,
               3: b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
                  b"/Resources << /XObject << " + names + b" >> >> >>"}
    for i in range(count):
        objects[10 + i] = stream(b"/Type /XObject /Subtype /Image /Width 5000 /Height 5000 "
                                 b"/ColorSpace /DeviceRGB /BitsPerComponent 8 "
                                 b"/Filter /FlateDecode", data)
    return classic_file(objects)


def ascii85_zeros():
    data = zlib.compress(b"z" * 70_000_000 + b"~>", 9)
    objects = {
        1: CATALOG,
        2: PAGES,
        3: b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R"
           b" /Resources << /ProcSet [/PDF /Text] >> >>",
        4: stream(b"/Filter [/FlateDecode /ASCII85Decode]", data),
    }
    return classic_file(objects)


def startxref_nowhere(pdf):
    """The file with its last startxref offset replaced by nines, past the end of the file."""
    at = pdf.rfind(b"startxref\n") + len(b"startxref\n")
    end = pdf.index(b"\n", at)
    return pdf[:at] + b"9" * (end - at) + pdf[end:]


def padded_page(lines, line):
    """One page of text whose content stream goes on with `lines` copies of `line`."""
    content = b"BT /F1 12 Tf 72 700 Td (Padded page) Tj ET\n" + line * lines
    objects = {
        1: CATALOG,
        2: PAGES,
        3: b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R"
           b" /Resources << /Font << /F1 5 0 R >> >> >>",
        4: stream(b"", content),
        5: b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    }
    return startxref_nowhere(classic_file(objects))


def xref_comments(lines):
    return padded_page(lines, b"% padding\n")


def xref_comments_13mb():
    return xref_comments(1_300_000)


def xref_trailers():
    return padded_page(400, b"trailer [\n" + b"0 " * 2000 + b"\n")


def message(name, pdf):
    encoded = base64.encodebytes(pdf).decode("ascii")
    return ("From - Mon Oct  5 10:00:00 2026\n"
            "From: Ann Example <ann@example.com>\n"
            f"Subject: Application ({name})\n"
            "Date: Mon, 05 Oct 2026 10:00:00 +0000\n"
            "MIME-Version: 1.0\n"
            'Content-Type: multipart/mixed; boundary="b"\n\n'
            "--b\nContent-Type: text/plain\n\nPlease see my CV.\n"
            f'--b\nContent-Type: application/pdf; name="{name}"\n'
            f'Content-Disposition: attachment; filename="{name}"\n'
            "Content-Transfer-Encoding: base64\n\n" + encoded + "--b--\n\n")


def main():
    builders = [("objstm-array.pdf", objstm_array), ("plain-array.pdf", plain_array),
                ("objstm-runlength.pdf", objstm_runlength),
                ("failing-images.pdf", failing_images),
                ("ascii85-zeros.pdf", ascii85_zeros),
                ("xref-comments-30k.pdf", lambda: xref_comments(30_000)),
                ("xref-comments-13mb.pdf", xref_comments_13mb),
                ("xref-trailers.pdf", xref_trailers)]
    if len(sys.argv) == 4 and sys.argv[1] == "--xref-comments":
        counts = [int(count) for count in sys.argv[2].split(",")]
        builders = [(f"xref-comments-{count}.pdf", lambda count=count: xref_comments(count))
                    for count in counts]
        del sys.argv[1:3]
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    outdir = sys.argv[1]
    os.makedirs(outdir, exist_ok=True)
    every = []
    for name, build in builders:
        pdf = build()
        with open(os.path.join(outdir, name), "wb") as f:
            f.write(pdf)
        mail = message(name, pdf)
        every.append(mail)
        with open(os.path.join(outdir, name[:-4] + ".mbox"), "w", encoding="ascii") as f:
            f.write(mail)
        print(f"{name}: {len(pdf):,} bytes")
    with open(os.path.join(outdir, "all.mbox"), "w", encoding="ascii") as f:
        f.write("".join(every))


if __name__ == "__main__":
    main()
