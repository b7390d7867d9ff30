#!/usr/bin/env python3
"""Compares our PDF text extraction with pdftotext (poppler-utils) on a set of PDF files.

    bench/pdf_compare.py [--tool build/release/bench/pdf_text] [--worst 10] [--json OUT]
                         [--reference auto|raw|reading] [--nfkc-ours]
                         [--speed [--tessivo build/release/tessivo]]
                         [--debian] [--corpus DIR] [PDF-or-folder ...]

--debian takes every PDF that the Debian packages cups-filters, r-doc-pdf, asymptote-doc and
texlive-fonts-recommended-doc install. --corpus takes DIR/<producer>/<script>-<n>.pdf as
bench/cv_corpus/make_corpus.py writes them, and groups the figures by producer and by script.

For each file both extractors read the first three pages. Ours: bench/pdf_text, built by the
Release preset; a corpus CV as the CV text a keyword search reads (pdf_text --cv), other files
as the PDF extractor's text. pdftotext: "-f 1 -l 3 -nopgbrk -enc UTF-8", in reading order for a
corpus CV (CVs are one column, and right-to-left lines need it), with "-raw" (content-stream
order, as ours) for other files; --reference sets one mode for all. Both texts are normalised
(case-folded, bidi marks dropped, every run of white space one blank; pdftotext's text also
NFKC, ours only with --nfkc-ours, since a keyword search sees our text as it is: a ligature or
an Arabic presentation form in it hides the word) and compared:

  recall      the share of the distinct words of 4 or more letters of pdftotext's text that
              occur in ours where a word starts (the test a keyword search makes);
  similarity  difflib's ratio of the two normalised texts, character by character;
  truth       for a corpus file: the same recall, but of the words of the CV's source text
              (bench/cv_corpus/texts/<script>-<n>.txt), for ours and for pdftotext. A file
              where pdftotext's own truth recall is low has an unreliable reference.

Prints one line per file, then the medians (overall, per producer and per script), and the
files below 0.9 recall with the words ours misses. A file that one of the two cannot read is
listed with its reason and left out of the medians.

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
SOURCE_TEXTS = ROOT / "bench/cv_corpus/texts"
DEBIAN_PACKAGES = ["cups-filters", "r-doc-pdf", "asymptote-doc", "texlive-fonts-recommended-doc"]
WORD_RE = re.compile(r"[^\W\d_]{4,}")
TIMEOUT = 120
# Marks pdftotext adds around right-to-left lines; neither text carries them as content.
BIDI_MARKS = dict.fromkeys([0x200E, 0x200F, *range(0x202A, 0x202F), *range(0x2066, 0x206A)])
LOW = 0.9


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


def corpus_pdfs(root: Path) -> list[Path]:
    return sorted(p for p in root.glob("*/*.pdf") if not p.parent.name.startswith("_"))


def normalise(text: str, nfkc: bool = True) -> str:
    if nfkc:
        text = unicodedata.normalize("NFKC", text)
    return " ".join(text.translate(BIDI_MARKS).casefold().split())


def source_text(pdf: Path) -> str | None:
    """The text a corpus CV was made from, without the small format's markers."""
    source = SOURCE_TEXTS / f"{pdf.stem}.txt"
    if not source.is_file():
        return None
    lines = []
    for line in source.read_text(encoding="utf-8").splitlines():
        if line.startswith(("lang:", "dir:")):
            continue
        lines.append(re.sub(r"^(#+|-) ", "", line))
    return "\n".join(lines)


def ours(tool: Path, pdf: Path, cv_text: bool) -> tuple[str | None, str]:
    command = [str(tool), *(["--cv"] if cv_text else []), str(pdf)]
    run = subprocess.run(command, capture_output=True, timeout=TIMEOUT)
    if run.returncode != 0:
        return None, run.stderr.decode("utf-8", "replace").strip() or f"exit {run.returncode}"
    return run.stdout.decode("utf-8", "replace"), ""


def reference(pdf: Path, raw: bool) -> tuple[str | None, str]:
    mode = ["-raw"] if raw else []
    run = subprocess.run(
        ["pdftotext", "-f", "1", "-l", "3", *mode, "-nopgbrk", "-enc", "UTF-8", str(pdf), "-"],
        capture_output=True, timeout=TIMEOUT)
    if run.returncode != 0:
        return None, f"pdftotext exit {run.returncode}"
    return run.stdout.decode("utf-8", "replace"), ""


def recall(ref: str, got: str) -> tuple[float, list[str]]:
    words = sorted(set(WORD_RE.findall(ref)))
    if not words:
        return 1.0, []
    # A word starts where the character before it is not a word character (as the keyword
    # search tests it); every start of a word in `got` is a place a keyword can match.
    starts = [m.start() for m in re.finditer(r"(?<!\w)\w", got)]
    at_starts = {n: {got[i:i + n] for i in starts} for n in {len(w) for w in words}}
    missing = [w for w in words if w not in at_starts[len(w)]]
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


def knows_cv_text(tool: Path, pdf: Path) -> bool:
    """Whether the pdf_text program takes --cv (older builds read it as the file name)."""
    run = subprocess.run([str(tool), "--cv", str(pdf)], capture_output=True, timeout=TIMEOUT)
    return b"cannot read --cv" not in run.stderr


def compare(tool: Path, pdf: Path, group: tuple[str, str] | None, raw: bool,
            nfkc_ours: bool, cv_text: bool) -> dict:
    # A corpus CV is read as the keyword search reads it; other files by the PDF extractor
    # alone, since the CV text keeps only the first CV_TEXT_CHAR_LIMIT characters.
    got, why = ours(tool, pdf, cv_text=cv_text and group is not None)
    ref, ref_why = reference(pdf, raw)
    row: dict = {"file": str(pdf)}
    if group:
        row["producer"], row["script"] = group
    if got is None or ref is None:
        row["unreadable"] = why if got is None else ref_why
        return row
    ref_n, got_n = normalise(ref), normalise(got, nfkc_ours)
    row["recall"], missing = recall(ref_n, got_n)
    row["similarity"] = similarity(ref_n, got_n)
    row["missing"] = missing[:20]
    truth = source_text(pdf) if group else None
    if truth is not None:
        truth_n = normalise(truth)
        row["truth_ours"], truth_missing = recall(truth_n, got_n)
        row["truth_pdftotext"], _ = recall(truth_n, ref_n)
        row["truth_missing"] = truth_missing[:20]
    return row


def median(values: list[float]) -> float:
    return statistics.median(values) if values else float("nan")


def summarise(title: str, rows: list[dict], key: str, order: list[str] | None = None) -> None:
    groups: dict[str, list[dict]] = {}
    for r in rows:
        groups.setdefault(r[key], []).append(r)
    names = [n for n in (order or []) if n in groups] + sorted(set(groups) - set(order or []))
    truth = any("truth_ours" in r for r in rows)
    print(f"\n{title}:")
    header = f"  {'':18} {'files':>5} {'recall':>7} {'simil.':>7} {'min':>6} {'<0.9':>5}"
    if truth:
        header += f" {'truth':>6} {'truth/pdftotext':>15}"
    print(header + "   (medians)")
    for name in names:
        group = groups[name]
        line = (f"  {name:18} {len(group):5} {median([r['recall'] for r in group]):7.3f}"
                f" {median([r['similarity'] for r in group]):7.3f}"
                f" {min(r['recall'] for r in group):6.3f}"
                f" {sum(r['recall'] < LOW for r in group):5}")
        if truth:
            line += (f" {median([r['truth_ours'] for r in group if 'truth_ours' in r]):6.3f}"
                     f" {median([r['truth_pdftotext'] for r in group if 'truth_pdftotext' in r]):15.3f}")
        print(line)


def matrix(rows: list[dict], scripts: list[str], key: str) -> None:
    """Median `key` per producer (lines) and script (columns); "." where none was made."""
    cells: dict[tuple[str, str], list[float]] = {}
    for r in rows:
        if key in r:
            cells.setdefault((r["producer"], r["script"]), []).append(r[key])
    producers = sorted({r["producer"] for r in rows})
    used = [s for s in scripts if any((p, s) in cells for p in producers)]
    used += sorted({r["script"] for r in rows} - set(used))
    print(f"  {'':18}" + "".join(f"{s[:8]:>9}" for s in used))
    for p in producers:
        line = "".join(f"{median(cells[(p, s)]):9.3f}" if (p, s) in cells else f"{'.':>9}"
                       for s in used)
        print(f"  {p:18}{line}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tool", type=Path, default=ROOT / "build/release/bench/pdf_text")
    parser.add_argument("--worst", type=int, default=10)
    parser.add_argument("--json", type=Path, help="write the per-file figures here")
    parser.add_argument("--debian", action="store_true")
    parser.add_argument("--corpus", type=Path, action="append", default=[],
                        help="a folder of <producer>/<script>-<n>.pdf (make_corpus.py)")
    parser.add_argument("--reference", choices=["auto", "raw", "reading"], default="auto",
                        help="pdftotext -raw (content-stream order) or pdftotext in reading "
                        "order; auto: reading order for --corpus files, -raw for the others")
    parser.add_argument("--nfkc-ours", action="store_true",
                        help="fold our text with NFKC too (hides compatibility characters)")
    parser.add_argument("--speed", action="store_true")
    parser.add_argument("--tessivo", type=Path, default=ROOT / "build/release/tessivo")
    parser.add_argument("pdfs", nargs="*")
    args = parser.parse_args()
    jobs: list[tuple[Path, tuple[str, str] | None]] = []
    for root in args.corpus:
        jobs += [(p, (p.parent.name, p.stem.rsplit("-", 1)[0])) for p in corpus_pdfs(root)]
    files = (debian_pdfs() if args.debian else []) + collect(args.pdfs)
    jobs += [(p, None) for p in files]
    if not jobs:
        parser.error("no PDF files given")
    if not args.tool.is_file():
        parser.error(f"{args.tool} is missing: cmake --preset release && "
                     "cmake --build --preset release --target pdf_text")

    cv_text = knows_cv_text(args.tool, jobs[0][0])
    print(f"reference: pdftotext -f 1 -l 3 ({args.reference}); ours: {args.tool}"
          f"{' --cv' if cv_text else ' (no --cv: the PDF text alone)'}"
          f"{' (NFKC)' if args.nfkc_ours else ''}")
    print(f"{'recall':>6} {'simil.':>6} {'truth':>6}  file")
    rows = []
    for pdf, group in jobs:
        raw = args.reference == "raw" or (args.reference == "auto" and group is None)
        row = compare(args.tool, pdf, group, raw, args.nfkc_ours, cv_text)
        if "unreadable" in row:
            print(f"{'-':>6} {'-':>6} {'-':>6}  {pdf}  ({row['unreadable']})")
        else:
            truth = f"{row['truth_ours']:6.3f}" if "truth_ours" in row else f"{'':6}"
            print(f"{row['recall']:6.3f} {row['similarity']:6.3f} {truth}  {pdf}")
        rows.append(row)

    scored = [r for r in rows if "recall" in r]
    print()
    print(f"files: {len(rows)}, compared: {len(scored)}")
    if scored:
        print(f"median recall:     {median([r['recall'] for r in scored]):.4f}")
        print(f"median similarity: {median([r['similarity'] for r in scored]):.4f}")
        truths = [r["truth_ours"] for r in scored if "truth_ours" in r]
        if truths:
            print(f"median truth recall: {median(truths):.4f} (pdftotext: "
                  f"{median([r['truth_pdftotext'] for r in scored if 'truth_pdftotext' in r]):.4f})")
        print(f"files below {LOW} recall: {sum(r['recall'] < LOW for r in scored)}")
        grouped = [r for r in scored if "producer" in r]
        if grouped:
            summarise("per producer", grouped, "producer")
            scripts = ["latin", "greek", "cyrillic", "hebrew", "arabic", "chinese", "japanese"]
            summarise("per script", grouped, "script", scripts)
            print("\nmedian recall per producer and script:")
            matrix(grouped, scripts, "recall")
            if any("truth_ours" in r for r in grouped):
                print("\nmedian truth recall (ours) per producer and script:")
                matrix(grouped, scripts, "truth_ours")
        low = sorted((r for r in scored if r["recall"] < LOW), key=lambda r: r["recall"])
        if low:
            print(f"\nfiles below {LOW} recall (words of pdftotext's text ours misses):")
            for r in low:
                note = ""
                if r.get("truth_pdftotext", 1.0) < LOW:
                    note = f"  [pdftotext itself: truth recall {r['truth_pdftotext']:.3f}]"
                print(f"{r['recall']:6.3f} {r['similarity']:6.3f}  {r['file']}{note}")
                if r["missing"]:
                    print(f"        missing: {' '.join(r['missing'][:12])}")
        print("\nlowest recall:")
        for r in sorted(scored, key=lambda r: r["recall"])[:args.worst]:
            print(f"{r['recall']:6.3f} {r['similarity']:6.3f}  {r['file']}")
            if r["missing"]:
                print(f"        missing: {' '.join(r['missing'][:12])}")
    if args.json:
        args.json.write_text(json.dumps(rows, indent=2, ensure_ascii=False) + "\n")
    if args.speed:
        speed(args.tessivo, [pdf for pdf, _ in jobs])
    return 0


if __name__ == "__main__":
    sys.exit(main())
