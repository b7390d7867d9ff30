#!/usr/bin/env python3
"""Writes an mbox of many tiny messages that every search matches.

    make_tiny_mbox.py OUT [--count 1000000] [--no-links]

Each message is a few headers and one body line: a distinct sender, a subject with the word
"application" and a serial number, a Message-ID, a Date, and (unless --no-links) one Google
Drive link, so that `search`, `links`, `index` and `export` all keep one result per message.
With the default count the file is 268 MB (about 210 MB without links).
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path


def message(n: int, links: bool) -> bytes:
    day = 1 + n % 28
    minute = n % 60
    lines = [
        f"From sender{n}@example.com Mon Jan {day:2d} 09:{minute:02d}:00 2024",
        f"From: Applicant {n} <sender{n}@example.com>",
        f"Subject: Job application {n}",
        f"Message-ID: <{n}@tiny.example>",
        f"Date: Mon, {day:02d} Jan 2024 09:{minute:02d}:00 +0000",
        "",
    ]
    if links:
        lines.append(f"CV: https://drive.google.com/file/d/tiny{n:012d}/view")
    lines.append("")
    return "\n".join(lines).encode() + b"\n"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out", type=Path)
    parser.add_argument("--count", type=int, default=1_000_000)
    parser.add_argument("--no-links", action="store_true")
    args = parser.parse_args()
    args.out.parent.mkdir(parents=True, exist_ok=True)
    partial = args.out.with_name(args.out.name + ".partial")
    with open(partial, "wb") as out:
        batch = []
        for n in range(1, args.count + 1):
            batch.append(message(n, not args.no_links))
            if len(batch) == 10_000:
                out.write(b"".join(batch))
                batch.clear()
        out.write(b"".join(batch))
    partial.replace(args.out)
    print(f"{args.out}: {args.count} messages, {args.out.stat().st_size} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
