#!/usr/bin/env python3
"""Builds the mailboxes of the hostile-attachment benchmark.

    make_mailboxes.py OUT

Runs every generator bench/hostile/<area>.py (each writes its hostile CV attachments into the
folder it is given), then writes under OUT:
  files/<area>/...      the attachments
  single/<area>-<file>  one mailbox per attachment: the hostile message, then an ordinary
                        application whose plain-text CV holds the keyword "zanzibar"
  all                   one mailbox with every hostile message, the ordinary one last
  spaced/<area>-<file>  16 messages each carrying that attachment and a 2 MiB random pad.bin (not
                        a CV, so never read, but it makes every message start in a scan region of
                        its own), then the ordinary application: the eight workers each hold a
                        copy of the hostile CV at the same time
  spaced/mix            the same with every spaced attachment in turn, two rounds (26 messages)
  spaced/alternate      the picture bomb and the two heaviest PDFs in turn (32 messages), so that
                        OCR engines recognise while PDFs are read
  single/joined-<case>, spaced/joined-<case>
                        messages of many attachments whose texts join into one (joined.py)
  messages/...          mailboxes whose hostile part is the message itself (messages.py)
The ordinary application must be found in every mailbox: a hostile attachment may give no
text, but it must never keep the scan from reaching the next message.

Attachments whose bytes are the same (the numbered copies of pictures.py) get one spaced mailbox,
named after the first: the others would measure the same thing again. Even so OUT takes about
5 GB (spaced/ 3.7 GB, mostly base64 pad and the large PDFs; messages/ 0.85 GB, the huge bodies of
messages.py), written in about four minutes.
"""

from __future__ import annotations

import mailbox
import random
import subprocess
import sys
from collections.abc import Iterable, Iterator
from email.message import EmailMessage
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import joined  # noqa: E402  (a generator of whole messages, next to this file)

# Writes whole mailboxes, not attachments.
MESSAGES = HERE / "messages.py"
KEYWORD = "zanzibar"
MIME_TYPES = {
    ".pdf": ("application", "pdf"),
    ".docx": ("application", "vnd.openxmlformats-officedocument.wordprocessingml.document"),
    ".jpg": ("image", "jpeg"),
    ".jpeg": ("image", "jpeg"),
    ".png": ("image", "png"),
    ".txt": ("text", "plain"),
}
# Larger than a scan region (2 MiB), so that the next message starts in another region and so on
# another worker; random, so that base64 and any compression keep it large.
PAD_BYTES = 2 * 1024 * 1024
SPACED_COPIES = 16
SPACED_MIX_ROUNDS = 2


def message(
    serial: int,
    subject: str,
    name: str,
    content: bytes,
    extra: Iterable[tuple[str, bytes]] = (),
) -> EmailMessage:
    msg = EmailMessage()
    msg["From"] = f"Applicant {serial} <applicant{serial}@example.org>"
    msg["To"] = "jobs@example.com"
    msg["Subject"] = f"Application {serial}: {subject}"
    msg["Date"] = "Mon, 02 Feb 2026 10:00:00 +0000"
    msg["Message-ID"] = f"<hostile-{serial}@example.org>"
    msg.set_content("Please find my CV attached.\n")
    for part_name, part in ((name, content), *extra):
        maintype, subtype = MIME_TYPES.get(
            Path(part_name).suffix.lower(), ("application", "octet-stream")
        )
        msg.add_attachment(part, maintype=maintype, subtype=subtype, filename=part_name)
    return msg


def ordinary(serial: int) -> EmailMessage:
    cv = f"Ada Ordinary\nData analyst, {KEYWORD} projects, five years.\n".encode()
    return message(serial, "Data analyst", "Ada Ordinary CV.txt", cv)


def write_mbox(path: Path, messages: Iterable[EmailMessage]) -> None:
    path.unlink(missing_ok=True)
    box = mailbox.mbox(str(path), create=True)
    try:
        for m in messages:
            box.add(m)
        box.flush()
    finally:
        box.close()


# The spaced "alternate" mailbox: these in turn.
ALTERNATE = ["bomb-8000-00.png", "objstm-runlength.pdf", "bomb-8000-00.png", "pdf_fonts.pdf"]


def spaced(
    first_serial: int, attachments: list[tuple[str, str, bytes]], count: int, pad: bytes
) -> Iterator[EmailMessage]:
    """`count` messages cycling through `attachments` (area, file name, bytes), each with the pad,
    then the ordinary application; made one at a time, since a mailbox holds up to 400 MB."""
    for i in range(count):
        area, name, content = attachments[i % len(attachments)]
        subject = f"{area} {name}, spaced {i + 1}"
        yield message(first_serial + i, subject, name, content, [("pad.bin", pad)])
    yield ordinary(first_serial + count)


def spaced_joined(
    first_serial: int, case: str, parts: list[tuple[str, bytes]], count: int, pad: bytes
) -> Iterator[EmailMessage]:
    """`count` messages of the attachments `parts`, each with the pad, then the ordinary one."""
    (name, content), *rest = parts
    for i in range(count):
        subject = f"joined {case}, spaced {i + 1}"
        yield message(first_serial + i, subject, name, content, [*rest, ("pad.bin", pad)])
    yield ordinary(first_serial + count)


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    out = Path(sys.argv[1])
    (out / "single").mkdir(parents=True, exist_ok=True)
    (out / "spaced").mkdir(parents=True, exist_ok=True)
    every: list[EmailMessage] = []
    distinct: dict[bytes, tuple[str, str, bytes]] = {}
    serial = 0
    for generator in sorted(HERE.glob("*.py")):
        if generator.name in (Path(__file__).name, MESSAGES.name):
            continue
        area = generator.stem
        folder = out / "files" / area
        folder.mkdir(parents=True, exist_ok=True)
        subprocess.run([sys.executable, str(generator), str(folder)], check=True)
        for file in sorted(p for p in folder.iterdir() if p.suffix.lower() in MIME_TYPES):
            serial += 1
            content = file.read_bytes()
            hostile = message(serial, f"{area} {file.name}", file.name, content)
            write_mbox(out / "single" / f"{area}-{file.name}", [hostile, ordinary(serial + 100000)])
            every.append(hostile)
            distinct.setdefault(content, (area, file.name, content))
    for case, parts, spaced_parts, copies in joined.cases():
        serial += 1
        (name, content), *rest = parts
        hostile = message(serial, f"joined {case}", name, content, rest)
        write_mbox(out / "single" / f"joined-{case}", [hostile, ordinary(serial + 100000)])
        every.append(hostile)
    every.append(ordinary(0))
    write_mbox(out / "all", every)

    pad = random.Random(PAD_BYTES).randbytes(PAD_BYTES)
    kinds = list(distinct.values())
    for n, kind in enumerate(kinds):
        area, name, _ = kind
        first = 200000 + n * 100
        write_mbox(out / "spaced" / f"{area}-{name}", spaced(first, [kind], SPACED_COPIES, pad))
    mix_count = max(SPACED_COPIES, SPACED_MIX_ROUNDS * len(kinds))
    write_mbox(out / "spaced" / "mix", spaced(300000, kinds, mix_count, pad))
    # Engines recognising while PDFs are read: the picture bomb and the heaviest PDFs in turn.
    by_name = {name: kind for kind in kinds for name in [kind[1]]}
    turns = [by_name[n] for n in ALTERNATE if n in by_name]
    if turns:
        write_mbox(out / "spaced" / "alternate", spaced(400000, turns, 2 * SPACED_COPIES, pad))
    for n, (case, _, parts, copies) in enumerate(joined.cases()):
        first = 500000 + n * 100
        write_mbox(out / "spaced" / f"joined-{case}", spaced_joined(first, case, parts, copies, pad))
    subprocess.run([sys.executable, str(MESSAGES), str(out / "messages")], check=True)
    print(f"{serial} hostile attachments in {out}, {len(kinds)} of them spaced")
    return 0


if __name__ == "__main__":
    sys.exit(main())
