#!/usr/bin/env python3
"""Writes mailboxes whose hostile part is the message itself, not an attachment.

    messages.py OUT

Each mailbox under OUT holds the hostile message(s), then an ordinary application whose
plain-text CV holds the keyword "zanzibar" (the one of make_mailboxes.py), which must still be
found:
  parts-3m          one multipart message of 3,000,000 empty parts ("--b" lines), 21 MB
  parts-3m-spaced   eight such messages in a row; each is larger than a scan region, so the
                    eight workers each parse one at the same time
  line-500m         one text/plain message whose body is a single 500 MB line
  base64-200m       one text/plain message whose body is 200 MB of base64 (150 MB decoded)
The messages are written as bytes straight into the file, since the email package would need
several copies of them in memory. About 900 MB of disk.
"""

from __future__ import annotations

import base64
import sys
from collections.abc import Iterable
from itertools import chain
from pathlib import Path

KEYWORD = "zanzibar"
SEPARATOR = b"From - Mon Feb 02 10:00:00 2026\r\n"
PARTS = 3_000_000
SPACED_COPIES = 8
LINE_BYTES = 500 * 1000 * 1000
BASE64_BYTES = 200 * 1000 * 1000
CHUNK = 1 << 22


def headers(serial: int, subject: str, content_type: str, extra: str = "") -> bytes:
    return (
        f"From: Applicant {serial} <applicant{serial}@example.org>\r\n"
        f"To: jobs@example.com\r\n"
        f"Subject: Application {serial}: {subject}\r\n"
        f"Date: Mon, 02 Feb 2026 10:00:00 +0000\r\n"
        f"Message-ID: <hostile-message-{serial}@example.org>\r\n"
        f"MIME-Version: 1.0\r\n"
        f"Content-Type: {content_type}\r\n{extra}\r\n"
    ).encode()


def ordinary(serial: int) -> bytes:
    cv = f"Ada Ordinary\r\nData analyst, {KEYWORD} projects, five years.\r\n".encode()
    return b"".join(
        [
            SEPARATOR,
            headers(serial, "Data analyst", 'multipart/mixed; boundary="ord"'),
            b"--ord\r\nContent-Type: text/plain\r\n\r\nPlease find my CV attached.\r\n",
            b"--ord\r\nContent-Type: text/plain\r\n",
            b'Content-Disposition: attachment; filename="Ada Ordinary CV.txt"\r\n\r\n',
            cv,
            b"--ord--\r\n",
        ]
    )


def many_parts(serial: int) -> Iterable[bytes]:
    yield SEPARATOR
    yield headers(serial, "many parts", 'multipart/mixed; boundary="b"')
    for _ in range(PARTS // 100_000):
        yield b"--b\r\n\r\n" * 100_000
    yield b"--b--\r\n"


def huge_line(serial: int) -> Iterable[bytes]:
    yield SEPARATOR
    yield headers(serial, "one long line", "text/plain; charset=utf-8")
    words = b"lorem ipsum dolor sit amet " * (CHUNK // 27)
    left = LINE_BYTES
    while left > 0:
        piece = words[:left]
        left -= len(piece)
        yield piece
    yield b"\r\n"


def huge_base64(serial: int) -> Iterable[bytes]:
    yield SEPARATOR
    yield headers(
        serial, "base64 body", "text/plain; charset=utf-8", "Content-Transfer-Encoding: base64\r\n"
    )
    # 57 bytes per 76-character line, as encoders write it.
    raw = b"consectetur adipiscing elit sed do eiusmod tempor dolore\n" * (CHUNK // 57)
    line = base64.encodebytes(raw).replace(b"\n", b"\r\n")
    left = BASE64_BYTES
    while left > 0:
        piece = line[: min(left, len(line))]
        left -= len(piece)
        yield piece
    yield b"\r\n"


def write(path: Path, parts: Iterable[bytes]) -> None:
    with path.open("wb") as out:
        for part in parts:
            out.write(part)


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)

    def spaced() -> Iterable[bytes]:
        for copy in range(SPACED_COPIES):
            yield from many_parts(10 + copy)
        yield ordinary(99)

    write(out / "parts-3m", chain(many_parts(1), [ordinary(2)]))
    write(out / "parts-3m-spaced", spaced())
    write(out / "line-500m", chain(huge_line(3), [ordinary(4)]))
    write(out / "base64-200m", chain(huge_base64(5), [ordinary(6)]))
    print(f"hostile messages in {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
