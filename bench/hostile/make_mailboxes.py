#!/usr/bin/env python3
"""Builds the mailboxes of the hostile-attachment benchmark.

    make_mailboxes.py OUT

Runs every generator bench/hostile/<area>.py (each writes its hostile CV attachments into the
folder it is given), then writes under OUT:
  files/<area>/...      the attachments
  single/<area>-<file>  one mailbox per attachment: the hostile message, then an ordinary
                        application whose plain-text CV holds the keyword "zanzibar"
  all                   one mailbox with every hostile message, the ordinary one last
The ordinary application must be found in every mailbox: a hostile attachment may give no
text, but it must never keep the scan from reaching the next message.
"""

from __future__ import annotations

import mailbox
import subprocess
import sys
from email.message import EmailMessage
from pathlib import Path

HERE = Path(__file__).resolve().parent
KEYWORD = "zanzibar"
MIME_TYPES = {
    ".pdf": ("application", "pdf"),
    ".docx": ("application", "vnd.openxmlformats-officedocument.wordprocessingml.document"),
    ".jpg": ("image", "jpeg"),
    ".jpeg": ("image", "jpeg"),
    ".png": ("image", "png"),
    ".txt": ("text", "plain"),
}


def message(serial: int, subject: str, name: str, content: bytes) -> EmailMessage:
    msg = EmailMessage()
    msg["From"] = f"Applicant {serial} <applicant{serial}@example.org>"
    msg["To"] = "jobs@example.com"
    msg["Subject"] = f"Application {serial}: {subject}"
    msg["Date"] = "Mon, 02 Feb 2026 10:00:00 +0000"
    msg["Message-ID"] = f"<hostile-{serial}@example.org>"
    msg.set_content("Please find my CV attached.\n")
    maintype, subtype = MIME_TYPES.get(Path(name).suffix.lower(), ("application", "octet-stream"))
    msg.add_attachment(content, maintype=maintype, subtype=subtype, filename=name)
    return msg


def ordinary(serial: int) -> EmailMessage:
    cv = f"Ada Ordinary\nData analyst, {KEYWORD} projects, five years.\n".encode()
    return message(serial, "Data analyst", "Ada Ordinary CV.txt", cv)


def write_mbox(path: Path, messages: list[EmailMessage]) -> None:
    path.unlink(missing_ok=True)
    box = mailbox.mbox(str(path), create=True)
    try:
        for m in messages:
            box.add(m)
        box.flush()
    finally:
        box.close()


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    out = Path(sys.argv[1])
    (out / "single").mkdir(parents=True, exist_ok=True)
    every: list[EmailMessage] = []
    serial = 0
    for generator in sorted(HERE.glob("*.py")):
        if generator.name == Path(__file__).name:
            continue
        area = generator.stem
        folder = out / "files" / area
        folder.mkdir(parents=True, exist_ok=True)
        subprocess.run([sys.executable, str(generator), str(folder)], check=True)
        for file in sorted(p for p in folder.iterdir() if p.suffix.lower() in MIME_TYPES):
            serial += 1
            hostile = message(serial, f"{area} {file.name}", file.name, file.read_bytes())
            write_mbox(out / "single" / f"{area}-{file.name}", [hostile, ordinary(serial + 100000)])
            every.append(hostile)
    every.append(ordinary(0))
    write_mbox(out / "all", every)
    print(f"{serial} hostile attachments in {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
