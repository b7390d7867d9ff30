#!/usr/bin/env python3
"""Messages whose CV attachments join into one huge text. Each attachment's text is at most
20,000 characters, but U+FDFA (3 bytes) folds to 18 characters (33 bytes), and a message may
carry any number of attachments:
  docx-fdfa   DOCX attachments, each one paragraph of 20,000 x U+FDFA (1.2 KB compressed)
  txt-fdfa    plain-text attachments of 20,000 x U+FDFA (60 KB each)
  txt-large   one plain-text attachment of 5,242,880 x U+FDFA (15 MiB, the largest read)

make_mailboxes.py imports this file and writes each case as a mailbox of its own (the message,
then the ordinary application) and spaced (several such messages, each behind a 2 MiB pad, so
that every worker joins one at the same time). Run alone, it writes one attachment of each kind
into OUTDIR, to look at:

    bench/hostile/joined.py OUTDIR
"""

from __future__ import annotations

import io
import pathlib
import sys
import zipfile

WORD_NS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
FOLDS_TO_18 = "\ufdfa"
CUT = 20_000
LARGEST_TXT_CHARS = 15 * 1024 * 1024 // 3


def fdfa_docx() -> bytes:
    xml = (f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
           f'<w:document xmlns:w="{WORD_NS}"><w:body><w:p><w:r>'
           f'<w:t>{FOLDS_TO_18 * CUT}</w:t></w:r></w:p></w:body></w:document>')
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("word/document.xml", xml)
    return out.getvalue()


def fdfa_txt(chars: int) -> bytes:
    return (FOLDS_TO_18 * chars).encode()


def cases() -> list[tuple[str, list[tuple[str, bytes]], list[tuple[str, bytes]], int]]:
    """(name, attachments of the single message, attachments of each spaced message, spaced
    messages). Attachments are (file name, bytes)."""
    docx = fdfa_docx()
    txt = fdfa_txt(CUT)
    large = fdfa_txt(LARGEST_TXT_CHARS)

    def many(suffix: str, content: bytes, n: int) -> list[tuple[str, bytes]]:
        return [(f"cv-{i:04}{suffix}", content) for i in range(n)]

    return [
        ("docx-fdfa", many(".docx", docx, 1200), many(".docx", docx, 300), 8),
        ("txt-fdfa", many(".txt", txt, 300), many(".txt", txt, 300), 8),
        ("txt-large", [("cv.txt", large)], [("cv.txt", large)], 8),
    ]


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    out = pathlib.Path(sys.argv[1]) / "samples"
    out.mkdir(parents=True, exist_ok=True)
    (out / "fdfa.docx.sample").write_bytes(fdfa_docx())
    (out / "fdfa.txt.sample").write_bytes(fdfa_txt(CUT))
    return 0


if __name__ == "__main__":
    sys.exit(main())
