#!/usr/bin/env python3
"""Compares our PDF text extraction with pdftotext (poppler-utils) on a set of PDF files.

    bench/pdf_compare.py [--tool build/release/bench/pdf_text] [--worst 10] [--json OUT]
                         [--speed [--tessivo build/release/tessivo]] [--debian | PDF-or-folder ...]

--debian takes every PDF that the Debian packages cups-filters, r-doc-pdf, asymptote-doc and
texlive-fonts-recommended-doc install. For each file both extractors read the first three pages
(ours through bench/pdf_text, built by the Release preset; pdftotext with
"-f 1 -l 3 -raw -nopgbrk -enc UTF-8"). Both texts are normalised (NFKC, case-folded, every run
of white space one blank) and compared:

  recall      the share of the distinct words of 4 or more letters of pdftotext's text that
              occur in ours where a word starts (the test a keyword search makes);
  similarity  difflib's ratio of the two normalised texts, character by character.

Prints one line per file, then the medians and the files with the lowest recall. A file that
one of the two cannot read is listed with its reason and left out of the medians.

--speed also times, side by side in the same run, the program searching a Thunderbird mbox that
holds each of the files as the base64 attachment of its own message ("tessivo --quiet --mailbox
MBOX search -k KEYWORD --in cv", with a keyword found nowhere, so that every CV is read) against
the summed wall time of "pdftotext -f 1 -l 3" over the same files (text to /dev/null). Each is
run three times after a warm-up run and the fastest run counts.
"""

from __future__ import annotations

import argparse
import difflib
import email.message
import email.policy
import json
import tempfile
import time
import re
import statistics
import subprocess
import sys
import unicodedata
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DEBIAN_PACKAGES = ["cups-filters", "r-doc-pdf", "asymptote-doc", "texlive-fonts-recommended-doc"]
WORD_RE = re.compile(r"[^\W\d_]{4,}")
TIMEOUT = 120


def debian_pdfs() -> list[Path]:
    files = []
    for package in DEBIAN_PACKAGES:
        listing = subprocess.run(["dpkg", "-L", package], capture_output=True, text=True)
        if listing.returncode != 0:
            print(f"package {package} is not installed", file=sys.stderr)
            continue
        files += [Path(line) for line in listing.stdout.splitlines()
                  if line.lower().endswith(".pdf") and Path(line).is_file()]
    return sorted(set(files))


def collect(args: list[str]) -> list[Path]:
    files = []
    for arg in args:
        path = Path(arg)
        files += sorted(path.rglob("*.pdf")) if path.is_dir() else [path]
    return files


def normalise(text: str) -> str:
    return " ".join(unicodedata.normalize("NFKC", text).casefold().split())


def ours(tool: Path, pdf: Path) -> tuple[str | None, str]:
    run = subprocess.run([str(tool), str(pdf)], capture_output=True, timeout=TIMEOUT)
    if run.returncode != 0:
        return None, run.stderr.decode("utf-8", "replace").strip() or f"exit {run.returncode}"
    return run.stdout.decode("utf-8", "replace"), ""


def reference(pdf: Path) -> tuple[str | None, str]:
    run = subprocess.run(
        ["pdftotext", "-f", "1", "-l", "3", "-raw", "-nopgbrk", "-enc", "UTF-8", str(pdf), "-"],
        capture_output=True, timeout=TIMEOUT)
    if run.returncode != 0:
        return None, f"pdftotext exit {run.returncode}"
    return run.stdout.decode("utf-8", "replace"), ""


def recall(ref: str, got: str) -> tuple[float, list[str]]:
    words = sorted(set(WORD_RE.findall(ref)))
    if not words:
        return 1.0, []
    missing = [w for w in words if not re.search(r"(?<!\w)" + re.escape(w), got)]
    return 1 - len(missing) / len(words), missing


def similarity(ref: str, got: str) -> float:
    if not ref and not got:
        return 1.0
    return difflib.SequenceMatcher(None, ref, got).ratio()


def write_mbox(files: list[Path], path: Path) -> None:
    with open(path, "wb") as out:
        for n, pdf in enumerate(files):
            msg = email.message.EmailMessage(policy=email.policy.SMTP)
            msg["From"] = f"Applicant {n} <applicant{n}@example.org>"
            msg["To"] = "jobs@example.com"
            msg["Subject"] = f"Application {n}"
            msg["Date"] = "Mon, 02 Jan 2023 10:00:00 +0000"
            msg["Message-ID"] = f"<pdf{n}@example.org>"
            msg.set_content("Please find my CV attached.\n")
            msg.add_attachment(pdf.read_bytes(), maintype="application", subtype="pdf",
                               filename=pdf.name)
            data = msg.as_bytes()
            data = re.sub(rb"(?m)^From ", b">From ", data)
            out.write(b"From - Mon Jan  2 10:00:00 2023\r\n" + data + b"\r\n")


def fastest(run, times: int = 3) -> float:
    run()  # warm-up: files in the page cache, libraries loaded
    best = float("inf")
    for _ in range(times):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def speed(tessivo: Path, files: list[Path]) -> None:
    with tempfile.TemporaryDirectory() as tmp:
        mbox = Path(tmp) / "INBOX"
        write_mbox(files, mbox)
        command = [str(tessivo), "--quiet", "--mailbox", str(mbox), "search", "-k",
                   "qzxjvkeywordnowhere", "--in", "cv"]

        def ours_run():
            subprocess.run(command, check=True, stdout=subprocess.DEVNULL)

        def reference_run():
            for pdf in files:
                subprocess.run(["pdftotext", "-f", "1", "-l", "3", str(pdf), "/dev/null"],
                               stderr=subprocess.DEVNULL)

        ours_time = fastest(ours_run)
        reference_time = fastest(reference_run)
    print(f"\nspeed over {len(files)} files ({sum(f.stat().st_size for f in files)} bytes):")
    print(f"  tessivo search --in cv:        {ours_time:8.3f} s")
    print(f"  pdftotext -f 1 -l 3 (summed):  {reference_time:8.3f} s")
    print(f"  ratio tessivo / pdftotext:     {ours_time / reference_time:8.3f}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tool", type=Path, default=ROOT / "build/release/bench/pdf_text")
    parser.add_argument("--worst", type=int, default=10)
    parser.add_argument("--json", type=Path, help="write the per-file figures here")
    parser.add_argument("--debian", action="store_true")
    parser.add_argument("--speed", action="store_true")
    parser.add_argument("--tessivo", type=Path, default=ROOT / "build/release/tessivo")
    parser.add_argument("pdfs", nargs="*")
    args = parser.parse_args()
    files = (debian_pdfs() if args.debian else []) + collect(args.pdfs)
    if not files:
        parser.error("no PDF files given")
    if not args.tool.is_file():
        parser.error(f"{args.tool} is missing: cmake --preset release && "
                     "cmake --build --preset release --target pdf_text")

    rows = []
    for pdf in files:
        got, why = ours(args.tool, pdf)
        ref, ref_why = reference(pdf)
        row = {"file": str(pdf)}
        if got is None or ref is None:
            row["unreadable"] = why if got is None else ref_why
            print(f"{'-':>6} {'-':>6}  {pdf}  ({row['unreadable']})")
        else:
            ref_n, got_n = normalise(ref), normalise(got)
            row["recall"], missing = recall(ref_n, got_n)
            row["similarity"] = similarity(ref_n, got_n)
            row["missing"] = missing[:20]
            print(f"{row['recall']:6.3f} {row['similarity']:6.3f}  {pdf}")
        rows.append(row)

    scored = [r for r in rows if "recall" in r]
    print()
    print(f"files: {len(rows)}, compared: {len(scored)}")
    if scored:
        print(f"median recall:     {statistics.median(r['recall'] for r in scored):.4f}")
        print(f"median similarity: {statistics.median(r['similarity'] for r in scored):.4f}")
        print(f"files below 0.9 recall: {sum(r['recall'] < 0.9 for r in scored)}")
        print(f"\nlowest recall:")
        for r in sorted(scored, key=lambda r: r["recall"])[:args.worst]:
            print(f"{r['recall']:6.3f} {r['similarity']:6.3f}  {r['file']}")
            if r["missing"]:
                print(f"        missing: {' '.join(r['missing'][:12])}")
    if args.json:
        args.json.write_text(json.dumps(rows, indent=2, ensure_ascii=False) + "\n")
    if args.speed:
        speed(args.tessivo, files)
    return 0


if __name__ == "__main__":
    sys.exit(main())
