#!/usr/bin/env python3
"""Writes the small PDFs that the object-layer tests load. plain.pdf is written here; the
encrypted copies are made from it with qpdf's command-line tool (Debian package qpdf)."""
import subprocess


def build(objects, trailer_extra=b""):
    out = bytearray(b"%PDF-1.4\n")
    offsets = {}
    for number, body in objects:
        offsets[number] = len(out)
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    size = max(offsets) + 1
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % size
    for number in range(1, size):
        out += (b"%010d 00000 n \n" % offsets[number]) if number in offsets else b"0000000000 65535 f \n"
    out += b"trailer\n<< /Size %d /Root 1 0 R " % size + trailer_extra
    out += b">>\nstartxref\n%d\n%%%%EOF\n" % xref
    return bytes(out)


content = b"BT /F1 12 Tf 10 50 Td (Hello) Tj ET\n"
objects = [
    (1, b"<< /Type /Catalog /Pages 2 0 R >>"),
    (2, b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>"),
    (3, b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R"
        b" /Resources << /Font << /F1 5 0 R >> >> >>"),
    (4, b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream"),
    (5, b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"),
]
with open("plain.pdf", "wb") as f:
    f.write(build(objects, b"/Info << /Title (Plain title) >> "))
# A security handler that no reader knows.
with open("unknown_handler.pdf", "wb") as f:
    f.write(build(objects + [(6, b"<< /Filter /FooSecurity /V 1 /R 2 /O <00> /U <00> /P -4 >>")],
                  b"/Encrypt 6 0 R /ID [<01020304> <01020304>] "))
subprocess.run(["qpdf", "--compress-streams=n", "--encrypt", "secret", "owner", "256", "--", "plain.pdf",
                "user_password.pdf"], check=True)
subprocess.run(["qpdf", "--compress-streams=n", "--encrypt", "", "owner", "256", "--", "plain.pdf",
                "empty_password_aes.pdf"], check=True)
subprocess.run(["qpdf", "--compress-streams=n", "--allow-weak-crypto", "--encrypt", "", "owner", "128", "--use-aes=n",
                "--", "plain.pdf", "empty_password_rc4.pdf"], check=True)
# The same document with its objects in an object stream and a cross-reference stream.
subprocess.run(["qpdf", "--compress-streams=n", "--object-streams=generate", "plain.pdf", "object_streams.pdf"],
               check=True)
