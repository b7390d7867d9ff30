#!/usr/bin/env python3
"""Writes a large, realistic Thunderbird mbox for the search benchmark.

    make_mbox.py OUT [--size 1G] [--seed 1] [--keyword "zanzibar analyst"]

The file holds a recruiting inbox: applications with PDF, DOCX and JPEG attachments (base64),
Drive links, replies, newsletters in multipart/alternative quoted-printable, notifications,
invoices and short notes, with encoded-word senders and subjects, time zones from -0800 to
+0900, a few messages without Date header, about 2% marked deleted (X-Mozilla-Status with the
0x0008 flag) and body lines beginning "From " stored as ">From ".

A known share of the messages (--hit-rate, 2% by default) contains the keyword in the subject
or in the body text, written in the ways a real mailbox has them: plain, upper case, hyphen or
underscore between the words, inside an encoded word, across a quoted-printable soft line
break, split by HTML tags or &nbsp;, in base64 and ISO-8859-1 bodies. Other messages carry
near misses that must NOT count: the keyword inside a longer word, only in a header that is
not searched, only in an attachment, only in an HTML comment, or in a deleted message.

Some messages hold the keyword only inside a CV attachment: a PDF (plain or deflated content
stream), a DOCX or a plain-text CV; the near miss "only in an attachment" is one of them too.
They match only when CV text is searched (`--in all`).

Every subject carries a serial number, so each message is told apart by its subject. The ids
of the messages that must match are written to OUT.expected: "MESSAGE-ID<TAB>SUBJECT" lines
in file order, preceded by "# keyword: ..." and followed by "# count: N". OUT.expected-all
lists the same for a search that also reads the CVs.

The message bodies come from a pool of templates built once (documents from
examples/make_sample.py, padded bulk attachments of random bytes behind valid file headers);
each message gets its own envelope: Message-ID, Date, sender, subject, status flags.
"""

from __future__ import annotations

import argparse
import dataclasses
import datetime as dt
import email.header
import io
import random
import re
import sys
import time
import unicodedata
import zipfile
from dataclasses import dataclass
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))
import make_sample as ms  # noqa: E402

DESK = ms.DESK
AGENCY = ms.AGENCY
FROM_LINE_RE = re.compile(rb"(?m)^From ")


def parse_size(text: str) -> int:
    m = re.fullmatch(r"\s*(\d+(?:\.\d+)?)\s*([KMGkmg]?)(?:i?[Bb])?\s*", text)
    if not m:
        raise argparse.ArgumentTypeError(f"not a size: {text!r} (e.g. 20M, 1G)")
    return int(float(m.group(1)) * {"": 1, "k": 1 << 10, "m": 1 << 20, "g": 1 << 30}[m.group(2).lower()])


# ---------------------------------------------------------------------------------------------
# Text
# ---------------------------------------------------------------------------------------------

FIRST = ["Maria", "Jan", "Aiko", "Chloé", "Ngozi", "Priya", "Tomasz", "Olumide", "Søren", "Ramon", "Zofia",
         "Grace", "Hannah", "Kwame", "Ahmed", "Lucas", "Elif", "Inês", "Fatima", "Chen", "Mateo", "Isabella",
         "Pieter", "Sofia", "Liam", "Noah", "Emma", "Amara", "Yusuf", "Lena", "Mikael", "Ana", "Jonas",
         "Ewa", "Rahul", "Mei", "Tariq", "Julia", "Oskar", "Nadia", "Björn", "Léa", "Dario", "Irena"]
LAST = ["Lopez", "Müller", "Tanaka", "Dubois", "Okafor", "Raman", "Nowak", "Adeyemi", "Kjær", "Bautista",
        "Wiśniewska", "Mensah", "Schmidt", "Boateng", "Hassan", "Ferreira", "Yilmaz", "Carvalho", "Al-Sayed",
        "Rossi", "Moreno", "de Vries", "Jansen", "Novak", "García", "Kowalski", "Andersen", "Peeters",
        "Costa", "Horvat", "Ivanova", "Sato", "Nguyen", "Okonkwo", "Lindqvist", "Fischer", "Bianchi"]
DOMAINS = ["example.com", "example.org", "example.net", "mail.example", "post.example", "inbox.example"]
ROLES = ["Data Analyst", "Registered Nurse", "Java Developer", "Operations Manager", "Warehouse Supervisor",
         "Accountant", "Receptionist", "Forklift Driver", "HR Generalist", "Sales Assistant"]
WORDS = ("the a to of and in for on with as at by from our your this that team week plan data report site "
         "shift client project update meeting notes review budget schedule delivery process training "
         "quarter office service customer order invoice payment contract staff rota ward patient code "
         "release warehouse route truck dock stock audit safety policy survey market price offer event "
         "question answer summary figure chart table draft version change request support ticket").split()
TZ_HOURS = [-8, -7, -6, -5, -4, -3, 0, 0, 1, 1, 1, 1, 2, 2, 2, 3, 4, 5.5, 8, 9]


def ascii_slug(text: str) -> str:
    return re.sub(r"[^a-z]", "", unicodedata.normalize("NFKD", text).encode("ascii", "ignore").decode().lower())


def sentence(rng: random.Random, n: int | None = None) -> str:
    words = [rng.choice(WORDS) for _ in range(n or rng.randint(6, 16))]
    return words[0].capitalize() + " " + " ".join(words[1:]) + rng.choice([".", ".", ".", "?", "!"])


def paragraph(rng: random.Random, n: int | None = None) -> str:
    return " ".join(sentence(rng) for _ in range(n or rng.randint(2, 6)))


def wrap(text: str, width: int = 72) -> str:
    return "\n".join(ms._wrap(text, width))


def letter(rng: random.Random, paragraphs: int) -> str:
    return "\n\n".join(wrap(paragraph(rng)) for _ in range(paragraphs))


# ---------------------------------------------------------------------------------------------
# Attachments
# ---------------------------------------------------------------------------------------------


def bulk_pdf(rng: random.Random, size: int) -> bytes:
    """A PDF header, a binary image stream of random bytes and a trailer."""
    head = b"%PDF-1.5\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<< /Type /XObject /Subtype /Image /Length " + str(size).encode() + b" >>\nstream\n"
    return head + rng.randbytes(size) + b"\nendstream\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n"


def bulk_jpeg(rng: random.Random, size: int) -> bytes:
    return b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x48\x00\x48\x00\x00" + rng.randbytes(size) + b"\xff\xd9"


def bulk_docx(rng: random.Random, cv: ms.CV, size: int) -> bytes:
    """A real DOCX with a stored photo of random bytes inside, so it has bulk."""
    base = zipfile.ZipFile(io.BytesIO(cv.docx()))
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for info in base.infolist():
            z.writestr(info, base.read(info.filename))
        info = zipfile.ZipInfo("word/media/image1.jpeg", ms._ZIP_TIME)
        z.writestr(info, bulk_jpeg(rng, size))
    return buf.getvalue()


# ---------------------------------------------------------------------------------------------
# Templates
# ---------------------------------------------------------------------------------------------


@dataclass
class Template:
    kind: str
    subject: str          # may hold "{n}" for the serial; already encoded when it needs to be
    sender: str           # "applicant" or a fixed From value
    body: bytes           # Content-* headers, blank line and body, ">From "-escaped
    hit: bool
    weight: float
    cv_hit: bool = False  # the keyword is inside a CV attachment: a match for --in all


class Pool:
    def __init__(self, rng: random.Random, keyword: str):
        self.rng = rng
        self.kw_words = keyword.split()
        self.cvs = list(ms.make_cvs(rng).values())
        self.jpeg = ms.ensure_jpeg_asset()
        self.sample = ms.Sample(rng)      # boundaries, tokens, Drive ids
        self.hits: list[Template] = []
        self.others: list[Template] = []

    # keyword spellings -------------------------------------------------------------------
    def kw(self, style: str = "title") -> str:
        words = self.kw_words
        if style == "title":
            return " ".join(w.capitalize() for w in words)
        if style == "upper":
            return " ".join(words).upper()
        if style == "hyphen":
            return "-".join(w.capitalize() for w in words)
        if style == "underscore":
            return "_".join(words)
        return " ".join(words)

    def add(self, kind: str, subject: str, root: ms.Part, *, sender: str = "applicant", hit: bool = False,
            weight: float = 1.0, cv_hit: bool = False) -> None:
        body = ms.Part(root.headers, root.body, root.boundary, root.preamble).render()
        body = FROM_LINE_RE.sub(b">From ", body)
        (self.hits if hit else self.others).append(Template(kind, subject, sender, body, hit, weight, cv_hit))

    # pieces ------------------------------------------------------------------------------
    def cv_file(self) -> ms.Part:
        rng = self.rng
        cv = rng.choice(self.cvs)
        stem = cv.name.replace(" ", "_")
        style = "plain" if cv.name.isascii() else "rfc2231"
        choice = rng.random()
        if choice < 0.35:
            return ms.file_part(cv.pdf(compress=rng.random() < 0.5), ms.PDF, f"CV_{stem}.pdf", style=style)
        if choice < 0.55:
            return ms.file_part(bulk_pdf(rng, rng.randint(40_000, 700_000)), ms.PDF, f"{cv.name} - CV scan.pdf",
                                style=style)
        if choice < 0.80:
            size = rng.randint(15_000, 250_000)
            return ms.file_part(bulk_docx(rng, cv, size), ms.DOCX, f"{cv.name} Resume.docx", style=style)
        if choice < 0.92:
            return ms.file_part(self.jpeg, "image/jpeg", f"resume-{ascii_slug(cv.name)}.jpg", disposition="inline")
        return ms.file_part(bulk_jpeg(rng, rng.randint(300_000, 1_800_000)), "image/jpeg",
                            f"IMG_{rng.randint(1000, 9999)}.jpg")

    def html(self, paragraphs: list[str], *, title: str = "") -> str:
        head = f"<head><style>body{{font-family:Arial}} .f{{color:#777}}</style><title>{title}</title></head>" if title else ""
        return ("<html>" + head + "<body>" + "".join(f"<p>{p}</p>" for p in paragraphs)
                + "<p class=\"f\">&copy; 2026 &middot; <a href=\"https://news.example/unsubscribe\">unsubscribe</a></p>"
                + "</body></html>\n")

    def alternative(self, text: str, html: str, charset: str = "utf-8") -> ms.Part:
        return ms.multipart("alternative", [ms.text_part(text, charset=charset),
                                            ms.text_part(html, "html", charset=charset)], self.sample.boundary("gm"))

    def mixed(self, parts: list[ms.Part]) -> ms.Part:
        return ms.multipart("mixed", parts, self.sample.boundary(), preamble=ms.MULTIPART_PREAMBLE)

    # ordinary mail -----------------------------------------------------------------------
    def build_others(self, variants: int) -> None:
        rng, s = self.rng, self.sample
        for _ in range(variants):
            role = rng.choice(ROLES)
            text = (f"Dear hiring team,\n\nI would like to apply for the {role} position.\n\n" + letter(rng, 2)
                    + "\n\nFrom my first job on I have worked in this field; my CV is attached.\n\nKind regards\n")
            self.add("application", f"Application for {role} - ref {{n}}",
                     self.mixed([ms.text_part(text, cte=rng.choice(["7bit", "quoted-printable"])), self.cv_file()]),
                     weight=3.0)
            self.add("application-2", ms.encode_words(f"Bewerbung als {role} – Unterlagen") + " Nr. {n}",
                     self.mixed([ms.text_part("Sehr geehrte Damen und Herren,\n\nanbei meine Unterlagen für die Stelle "
                                              f"als {role}.\n\n" + letter(rng, 1) + "\n\nMit freundlichen Grüßen\n"),
                                 self.cv_file(), self.cv_file()]), weight=1.0)
            link = f"https://drive.google.com/file/d/{s.drive_id()}/view?usp=sharing"
            self.add("drive", f"{role} - my CV on Drive ({{n}})",
                     self.alternative(f"Hello,\n\nmy CV for the {role} role: {link}\n\n" + letter(rng, 1) + "\n",
                                      self.html([f"Hello,", f"my CV for the {role} role: <a href=\"{link}\">{link}</a>",
                                                 paragraph(rng)])), weight=1.5)
            self.add("reply", f"Re: Application for {role} - ref {{n}}",
                     ms.text_part(f"Dear candidate,\n\nthank you for your interest in the {role} role.\n\n"
                                  + letter(rng, 2) + "\n\nBest regards,\nNorthwind Recruiting\n\n"
                                  + "\n".join("> " + line for line in wrap(paragraph(rng, 8)).splitlines()) + "\n",
                                  params="; format=flowed"),
                     sender=ms.mailbox_header("Northwind Recruiting", DESK), weight=3.0)
            paras = [paragraph(rng, rng.randint(4, 9)) for _ in range(rng.randint(8, 40))]
            self.add("newsletter", f"Weekly digest #{{n}}: {rng.choice(WORDS)} and {rng.choice(WORDS)}",
                     self.alternative("\n\n".join(wrap(p) for p in paras) + "\n",
                                      self.html([f"<b>{sentence(rng, 4)}</b> {p}" for p in paras], title="Digest")),
                     sender=ms.mailbox_header("Market Digest", "news@digest.example"), weight=4.0)
            self.add("notification", f"[Ticket {{n}}] {sentence(rng, 5)}",
                     ms.text_part(self.html([paragraph(rng, 2), "<a href=\"https://tickets.example/t\">Open ticket</a>"]),
                                  "html", cte=rng.choice(["quoted-printable", "base64"])),
                     sender=ms.mailbox_header("Helpdesk", "noreply@tickets.example"), weight=4.0)
            self.add("note", f"{sentence(rng, 4)[:-1]} ({{n}})",
                     ms.text_part(letter(rng, rng.randint(1, 3)) + "\n", cte="7bit"), weight=6.0)
            self.add("note-latin1", ms.encode_words(f"Réunion équipe - {rng.choice(WORDS)}", "iso-8859-1") + " {n}",
                     ms.text_part("Bonjour à tous,\n\n" + letter(rng, 1) + "\n\nÀ bientôt,\nLéa\n", charset="iso-8859-1"),
                     weight=1.0)
            invoice = ms.pdf_bytes([("h1", "Invoice"), ("body", paragraph(rng, 2))], title="Invoice")
            self.add("invoice", f"Invoice INV-2026-{{n}}",
                     self.mixed([ms.text_part("Please find the invoice enclosed.\n", cte="7bit"),
                                 ms.file_part(invoice + bulk_pdf(rng, rng.randint(5_000, 60_000)), ms.PDF, "invoice.pdf")]),
                     sender=ms.mailbox_header("Billing", "billing@supplier.example"), weight=2.0)

        # Near misses: none of these may be counted.
        kw = self.kw()
        glued = "".join(self.kw_words)
        self.add("miss-glued", f"Notes on {glued.capitalize()} ({{n}})",
                 ms.text_part(f"The {glued} project has moved. {paragraph(rng)}\n", cte="7bit"), weight=0.3)
        self.add("miss-prefix", f"Question {{n}}",
                 ms.text_part(f"See non{self.kw('plain')} and {self.kw_words[0]} analysis. {paragraph(rng)}\n"), weight=0.3)
        self.add("miss-attachment", f"Report {{n}}",
                 self.mixed([ms.text_part("The report is attached.\n", cte="7bit"),
                             ms.text_part(f"Report for the {kw} team\n{letter(rng, 2)}\n", headers=(
                                 ("Content-Disposition", 'attachment; filename="report.txt"'),)),
                             ms.file_part(ms.pdf_bytes([("h1", kw), ("body", paragraph(rng))]), ms.PDF, "brief.pdf")]),
                 weight=0.3, cv_hit=True)
        # The keyword only inside the CV: found by reading it.
        for kind, weight in (("cv-pdf", 0.4), ("cv-pdf-deflated", 0.4), ("cv-docx", 0.4), ("cv-txt", 0.2)):
            cv = dataclasses.replace(rng.choice(self.cvs), headline=f"{self.kw()} (contract)")
            stem = ascii_slug(cv.name)
            if kind == "cv-docx":
                file = ms.file_part(bulk_docx(rng, cv, rng.randint(15_000, 250_000)), ms.DOCX, f"{stem}-cv.docx")
            elif kind == "cv-txt":
                lines = "\n".join(text.replace("**", "") for _, text in cv.lines())
                file = ms.file_part(lines.encode("utf-8"), "text/plain", f"{stem}-cv.txt")
            else:
                file = ms.file_part(cv.pdf(compress=kind.endswith("deflated")), ms.PDF, f"{stem}-cv.pdf")
            self.add(kind, f"Application - ref {{n}}",
                     self.mixed([ms.text_part(letter(rng, 1) + "\n\nMy CV is attached.\n", cte="7bit"), file]),
                     weight=weight, cv_hit=True)
        self.add("miss-comment", f"Newsletter {{n}}",
                 ms.text_part(f"<html><head><style>/* {kw} */</style></head><body><!-- {kw} -->"
                              f"<p title=\"{kw}\">{paragraph(rng)}</p><script>var t = '{kw}';</script></body></html>\n",
                              "html"), weight=0.3)
        self.add("miss-header", f"Team lunch {{n}}",
                 ms.text_part(letter(rng, 1) + "\n", cte="7bit"),
                 sender=ms.mailbox_header(f"{kw} Team", "team@lunch.example"), weight=0.3)

    # keyword mail ------------------------------------------------------------------------
    def build_hits(self, variants: int) -> None:
        rng = self.rng
        plain = self.kw("plain")
        first, rest = self.kw_words[0], " ".join(self.kw_words[1:])
        for _ in range(variants):
            self.add("hit-subject", f"Application: {self.kw()} - ref {{n}}",
                     self.mixed([ms.text_part(letter(rng, 2) + "\n", cte="7bit"), self.cv_file()]), hit=True)
            self.add("hit-encoded-subject", ms.encode_words(f"Bewerbung als {self.kw()} –") + " Nr. {n}",
                     self.mixed([ms.text_part("Sehr geehrte Damen und Herren,\n\n" + letter(rng, 1) + "\n"),
                                 self.cv_file()]), hit=True)
            # A quoted-printable soft line break (at 75 columns) falls inside the keyword.
            word = first.capitalize()
            pre = "Guten Tag, hiermit bewerbe ich mich um die ausgeschriebene Stelle als "
            k = max(1, min(len(word) - 1, 75 - len(pre)))
            pre = pre[len(pre) - (75 - k):] if len(pre) > 75 - k else pre
            qp_body = (f"{pre}{word[:k]}=\n{word[k:]} {rest.capitalize()} bei Ihrem Kunden.\n\n"
                       + letter(rng, 1) + "\n").encode("ascii")
            self.add("hit-qp-softbreak", f"Stelle {{n}}",
                     ms.Part([("Content-Type", "text/plain; charset=utf-8"),
                              ("Content-Transfer-Encoding", "quoted-printable")], qp_body), hit=True)
            self.add("hit-html-nbsp", f"Job opening {{n}}",
                     self.alternative(f"{letter(rng, 1)}\n",
                                      self.html([paragraph(rng), f"We are hiring a {self.kw().replace(' ', '&nbsp;')}."])),
                     sender=ms.mailbox_header("Careers", "careers@client.example"), hit=True)
            self.add("hit-html-tags", f"Your application {{n}}",
                     ms.text_part(self.html([paragraph(rng), f"Role: <b>{first.capitalize()}</b> {rest}, "
                                                             f"{paragraph(rng, 1)}"]), "html"), hit=True)
            self.add("hit-upper", f"Shortlist {{n}}",
                     ms.text_part(f"Shortlist for {self.kw('upper')}:\n\n{letter(rng, 2)}\n", params="; format=flowed"),
                     sender=ms.mailbox_header("Northwind Recruiting", DESK), hit=True)
            self.add("hit-hyphen-base64", f"Referral {{n}}",
                     ms.text_part(f"{paragraph(rng)}\nTag: {self.kw('hyphen')}\n{paragraph(rng)}\n", cte="base64"),
                     hit=True)
            self.add("hit-from-line", f"Forwarded CV {{n}}",
                     self.mixed([ms.text_part(f"From the {self.kw()} team:\n{letter(rng, 1)}\n", cte="7bit"),
                                 self.cv_file()]), hit=True)
            self.add("hit-plural-latin1", ms.encode_words("Candidature spontanée", "iso-8859-1") + " {n}",
                     ms.text_part(f"Bonjour,\n\nje postule aux offres de {plain}s à Paris.\n\n{letter(rng, 1)}\n",
                                  charset="iso-8859-1"), hit=True)
            self.add("hit-underscore", f"Files {{n}}",
                     ms.text_part(f"Folder: {self.kw('underscore')}_2026\n{letter(rng, 1)}\n", cte="7bit"), hit=True)


def envelope(rng: random.Random, t: Template, serial: int, when: dt.datetime, with_date: bool) -> tuple[bytes, str, str]:
    """The per-message headers; returns (bytes, Message-ID, decoded-free subject text)."""
    if t.sender == "applicant":
        first, last = rng.choice(FIRST), rng.choice(LAST)
        address = f"{ascii_slug(first)}.{ascii_slug(last)}{rng.randint(1, 99)}@{rng.choice(DOMAINS)}"
        sender = ms.mailbox_header(f"{first} {last}", address, enc=rng.choice("qB"))
        return_path = address
    else:
        sender = t.sender
        return_path = re.search(r"<([^>]+)>", sender).group(1)
    msgid = f"<{serial:08d}.{rng.getrandbits(48):012x}@{return_path.rsplit('@', 1)[1]}>"
    subject = t.subject.replace("{n}", str(serial))
    lines = [f"Return-Path: <{return_path}>", f"Delivered-To: {DESK}",
             f"Received: from smtp.example.net (smtp.example.net [203.0.113.{rng.randint(2, 250)}])\n"
             f"\tby mx1.{AGENCY} (Postfix) with ESMTPS id {rng.getrandbits(40):010X}\n\tfor <{DESK}>; "
             + ms.rfc2822_date(when.astimezone(ms.tz(1))),
             f"Message-ID: {msgid}"]
    if with_date:
        lines.append("Date: " + ms.rfc2822_date(when))
    lines += ["MIME-Version: 1.0", f"From: {sender}", f"To: Northwind Recruiting <{DESK}>", f"Subject: {subject}"]
    return ("\n".join(lines) + "\n").encode("ascii"), msgid, subject


def generate(out: Path, size: int, seed: int, keyword: str, hit_rate: float, deleted_rate: float) -> tuple[int, int]:
    rng = random.Random(seed)
    pool = Pool(rng, keyword)
    pool.build_others(variants=12)
    pool.build_hits(variants=4)
    weights = [t.weight for t in pool.others]
    start = dt.datetime(2026, 1, 1, 7, 0, tzinfo=dt.timezone.utc)
    year = 364 * 86400
    written = messages = 0
    expected = []
    expected_all = []
    with open(out, "wb", buffering=1 << 22) as f:
        while written < size:
            hit = rng.random() < hit_rate
            t = rng.choice(pool.hits) if hit else rng.choices(pool.others, weights)[0]
            # Dates follow the position in the file, so the whole file spans the year 2026.
            when = start + dt.timedelta(seconds=year * written / size + rng.randint(0, 600))
            zone = ms.tz(rng.choice(TZ_HOURS))
            with_date = rng.random() > 0.005
            head, msgid, subject = envelope(rng, t, messages + 1, when.astimezone(zone), with_date)
            deleted = rng.random() < deleted_rate
            status = "0009" if deleted else rng.choice(["0001", "0001", "0001", "0000", "0003", "0005"])
            entry = (ms.separator_line(ms.desk_local(when + dt.timedelta(seconds=rng.randint(2, 120))))
                     + f"X-Mozilla-Status: {status}\nX-Mozilla-Status2: 00000000\n".encode()
                     + head + t.body + b"\n")
            f.write(entry)
            written += len(entry)
            messages += 1
            if (t.hit or t.cv_hit) and not deleted:
                shown = str(email.header.make_header(email.header.decode_header(subject)))
                line = f"{msgid}\t{' '.join(shown.split())}"
                expected_all.append(line)
                if t.hit:
                    expected.append(line)
    for suffix, lines in ((".expected", expected), (".expected-all", expected_all)):
        with open(str(out) + suffix, "w", encoding="utf-8") as f:
            f.write(f"# keyword: {keyword}\n")
            f.writelines(line + "\n" for line in lines)
            f.write(f"# count: {len(lines)}\n")
    return messages, len(expected)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out", type=Path)
    ap.add_argument("--size", type=parse_size, default=parse_size("1G"), help="target file size (default 1G)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--keyword", default="zanzibar analyst")
    ap.add_argument("--hit-rate", type=float, default=0.02)
    ap.add_argument("--deleted-rate", type=float, default=0.02)
    args = ap.parse_args()
    if len(args.keyword.split()) < 2:
        sys.exit("the benchmark keyword needs at least two words")
    args.out.parent.mkdir(parents=True, exist_ok=True)
    start = time.monotonic()
    messages, hits = generate(args.out, args.size, args.seed, args.keyword, args.hit_rate, args.deleted_rate)
    print(f"{args.out}: {args.out.stat().st_size} bytes, {messages} messages, {hits} expected matches, "
          f"{time.monotonic() - start:.1f} s", file=sys.stderr)


if __name__ == "__main__":
    main()
