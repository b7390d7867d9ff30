#!/usr/bin/env python3
"""Keyword search over a Thunderbird mbox with CPython's mailbox and email packages.

This is the yardstick for `tessivo search -k KEYWORD` (subject and body, no CV text): the
same selection done the plain way, one message at a time.

For each message of the file:
  * Thunderbird's ">From " quoting is undone (one ">" less on lines of ">...>From ");
  * messages whose first X-Mozilla-Status has the 0x0008 (deleted) bit are skipped;
  * the subject is decoded (email.header) and normalised (character references, whitespace);
  * the body text is every text/plain and text/html part that is not an attachment, decoded
    with get_payload(decode=True) and its charset (unknown charsets are skipped); HTML is
    reduced to its text with html.parser (tags end a piece, script and style are left out);
  * the message matches when the keyword occurs in the subject or the body starting at a
    word boundary, case-insensitively; the keyword's words may be separated by any run of
    whitespace, "-" or "_".
Messages with a Message-ID already listed are not listed again.

With --in all the text of CV attachments is searched too (tessivo's `--in all --no-ocr`): every
part with disposition attachment, or with a file name and a type other than text/plain and
text/html, is read by its lower-cased extension: .pdf with `pdftotext -l 3` (the first three
pages), .docx with `pandoc -t plain`, .txt decoded as UTF-8 (mark dropped), else UTF-16, else
cp1252, else Latin-1; files over 15 MiB are skipped and each text is cut to 20,000 characters.

Output: one line per match, "MESSAGE-ID<TAB>DATE<TAB>SUBJECT" (DATE as "YYYY-MM-DD HH:MM"
in local time, empty when the message has none), then "N matching emails".

Usage: reference_search.py MBOX -k KEYWORD [--in both|all]
"""

from __future__ import annotations

import argparse
import calendar
import datetime as dt
import email
import email.errors
import email.header
import email.parser
import email.policy
import email.utils
import html
import html.parser
import mailbox
import ntpath
import re
import subprocess
import sys

UNQUOTE_RE = re.compile(rb"(?m)^>(>*From )")
BLANK_LINE_RE = re.compile(rb"\r?\n\r?\n")
ENCODED_WORD_RE = re.compile(r"=\?([^?]*?)\?([qQbB])\?(.*?)\?=")
SEPARATOR_DATE_RE = re.compile(r"[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}")
MONTHS = ["jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"]
DAYS = ["mon", "tue", "wed", "thu", "fri", "sat", "sun"]


def keyword_regex(keyword: str) -> re.Pattern:
    pieces = keyword.split()
    body = r"[\s\x1c-\x1f\-_]+".join(re.escape(p) for p in pieces)
    # The occurrence must start at a word boundary: a keyword that begins with a word
    # character needs a non-word character (or the start) before it, and the other way round.
    lead = r"(?<!\w)" if re.match(r"\w", pieces[0]) else r"(?<=\w)"
    return re.compile(lead + body, re.IGNORECASE)


def header_text(value) -> str:
    """Display text of a raw header value (encoded words decoded, as email.header does)."""
    if value is None:
        return ""
    value = str(value)
    if any(ord(c) > 0x7F for c in value):
        # Raw 8-bit bytes (kept as surrogates by compat32): shown replaced, not decoded.
        return "".join(c if ord(c) < 0x80 else "\ufffd" for c in value)
    return decode_words(value)


def decode_words(text: str) -> str:
    if not ENCODED_WORD_RE.search(text):
        return text
    try:
        return str(email.header.make_header(email.header.decode_header(text)))
    except (LookupError, UnicodeError, ValueError, email.errors.HeaderParseError):
        return text


def normalize(text: str) -> str:
    return " ".join(html.unescape(decode_words(text)).split())


class _HtmlText(html.parser.HTMLParser):
    SKIP = {"script", "style", "template", "rt", "rp"}

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.pieces: list[str] = []
        self.current: list[str] = []
        self.skipping = 0

    def end_piece(self):
        if self.current:
            if not self.skipping:
                self.pieces.append("".join(self.current))
            self.current = []

    def handle_starttag(self, tag, attrs):
        self.end_piece()
        if tag in self.SKIP:
            self.skipping += 1

    def handle_endtag(self, tag):
        self.end_piece()
        if tag in self.SKIP and self.skipping:
            self.skipping -= 1

    def handle_startendtag(self, tag, attrs):
        self.end_piece()

    def handle_data(self, data):
        self.current.append(data)

    def handle_comment(self, data):
        self.end_piece()

    def handle_decl(self, decl):
        self.end_piece()

    def handle_pi(self, data):
        self.end_piece()


def html_to_text(markup: str) -> str:
    p = _HtmlText()
    p.feed(markup)
    p.close()
    p.end_piece()
    return " ".join(p.pieces)


def decode_part(part, payload: bytes) -> str | None:
    charset = part.get_content_charset() or "utf-8"
    try:
        return payload.decode(charset, errors="replace")
    except LookupError:
        return None


def body_text(msg) -> str:
    pieces = []
    if msg.is_multipart():
        for part in msg.walk():
            if part.get_content_disposition() == "attachment":
                continue
            ctype = part.get_content_type()
            if ctype not in ("text/plain", "text/html"):
                continue
            payload = part.get_payload(decode=True)
            if payload is None:
                continue
            text = decode_part(part, payload)
            if text is None:
                continue
            pieces.append(html_to_text(text) if ctype == "text/html" else text)
    else:
        payload = msg.get_payload(decode=True)
        if payload:
            text = decode_part(msg, payload)
            if text is not None:
                pieces.append(html_to_text(text) if msg.get_content_type() == "text/html" else text)
    return normalize(" ".join(pieces))


CV_FILE_SIZE_LIMIT = 15 * 1024 * 1024
CV_TEXT_CHAR_LIMIT = 20_000


def decode_text_file(data: bytes) -> str:
    for codec in ("utf-8-sig", "utf-16", "cp1252", "latin-1"):
        try:
            return data.decode(codec)
        except UnicodeDecodeError:
            pass
    return ""


def run_tool(args: list[str], data: bytes) -> str:
    """The tool's standard output for the file on its standard input; empty when it fails."""
    try:
        done = subprocess.run(args, input=data, capture_output=True, timeout=120)
    except (OSError, subprocess.TimeoutExpired):
        return ""
    return done.stdout.decode("utf-8", "replace") if done.returncode == 0 else ""


def cv_text(msg) -> str:
    texts = []
    for part in msg.walk():
        if part.is_multipart():
            continue
        name = part.get_filename()
        disposition = part.get_content_disposition()
        if disposition != "attachment" and not (
                name and part.get_content_type() not in ("text/plain", "text/html")):
            continue
        ext = ntpath.splitext(name or "")[1].lower()
        if ext not in (".pdf", ".docx", ".txt"):
            continue
        data = part.get_payload(decode=True)
        if not data or len(data) > CV_FILE_SIZE_LIMIT:
            continue
        if ext == ".pdf":
            text = run_tool(["pdftotext", "-q", "-l", "3", "-enc", "UTF-8", "-", "-"], data)
        elif ext == ".docx":
            text = run_tool(["pandoc", "--from", "docx", "--to", "plain", "--wrap=none"], data)
        else:
            text = decode_text_file(data)
        text = text[:CV_TEXT_CHAR_LIMIT]
        if text.strip():
            texts.append(text)
    return "\n".join(texts)


def is_deleted(msg) -> bool:
    value = msg.get("X-Mozilla-Status")
    if value is None:
        return False
    try:
        return bool(int(str(value), 16) & 0x8)
    except ValueError:
        return False


def separator_date(from_line: str) -> dt.datetime | None:
    m = SEPARATOR_DATE_RE.search(from_line)
    if not m:
        return None
    fields = m.group(0).replace("  ", " ").split(" ")
    try:
        if fields[0].lower() not in DAYS:
            return None
        h, mi, s = (int(x) for x in fields[3].split(":"))
        return dt.datetime(int(fields[4]), MONTHS.index(fields[1].lower()) + 1, int(fields[2]), h, mi, s)
    except ValueError:
        return None


def message_date(msg, fallback: dt.datetime | None) -> dt.datetime | None:
    value = msg.get("Date")
    if value is None:
        return fallback
    text = "".join(c if ord(c) < 0x80 else "\ufffd" for c in str(value))
    try:
        parsed = email.utils.parsedate_tz(text) if text else None
    except (ValueError, IndexError):
        parsed = None
    if parsed is None:
        return fallback
    y, mo, d, h, mi, s, *_, offset = parsed
    try:
        if not 0 <= s <= 59:
            return fallback
        naive = dt.datetime(y, mo, d, h, mi, s)
    except (ValueError, OverflowError):
        return fallback
    if offset is None:
        return naive
    if abs(offset) > 86399:
        return fallback
    utc = naive - dt.timedelta(seconds=offset)
    try:
        return dt.datetime.fromtimestamp(calendar.timegm(utc.timetuple()))
    except (OverflowError, OSError, ValueError):
        return fallback


def search(path: str, keyword: str, out, read_cvs: bool = False) -> int:
    pattern = keyword_regex(keyword)
    box = mailbox.mbox(path, create=False)
    header_parser = email.parser.BytesHeaderParser(policy=email.policy.compat32)
    seen: set[str] = set()
    count = 0
    for key in box.iterkeys():
        raw = box.get_bytes(key, from_=True)
        nl = raw.find(b"\n")
        from_line, raw = raw[:nl].decode("ascii", "replace"), raw[nl + 1:]
        blank = BLANK_LINE_RE.search(raw)
        headers = header_parser.parsebytes(raw[:blank.end()] if blank else raw)
        if is_deleted(headers):
            continue
        msg = email.message_from_bytes(UNQUOTE_RE.sub(rb"\1", raw), policy=email.policy.compat32)
        subject = normalize(header_text(msg.get("Subject")))
        if not (pattern.search(subject) or pattern.search(body_text(msg))
                or (read_cvs and pattern.search(cv_text(msg)))):
            continue
        mid = str(msg.get("Message-ID", "")).strip()
        if mid:
            if mid in seen:
                continue
            seen.add(mid)
        when = message_date(msg, separator_date(from_line))
        shown = f"{when:%Y-%m-%d %H:%M}" if when else ""
        out.write(f"{mid or f'slot:{key}'}\t{shown}\t{subject}\n")
        count += 1
    box.close()
    out.write(f"{count} matching emails\n")
    return count


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("mbox")
    ap.add_argument("-k", "--keyword", required=True)
    ap.add_argument("--in", dest="fields", choices=("both", "all"), default="both")
    args = ap.parse_args()
    if not args.keyword.split():
        sys.exit("the keyword is empty")
    search(args.mbox, args.keyword, sys.stdout, read_cvs=args.fields == "all")


if __name__ == "__main__":
    main()
