#!/usr/bin/env python3
"""Word recall of OCR on rendered PDF pages against the PDFs' own text.

Each page is rendered with `pdftoppm -r 200` (grayscale PNG), read by bench's ocr_page (the CV
reader's OCR road: header check, scaling to 2,600 pixels, Tesseract), and compared with
`pdftotext` of the same page. Recall is the share of pdftotext's words (lower-cased runs of
letters and digits, counted with multiplicity) that OCR also found. Prints one line per page and
the totals.

    python3 bench/ocr_recall.py --ocr-page build/bench/bench/ocr_page [--page 1] PDF...

Without PDF arguments the Debian documentation PDFs of r-doc-pdf and asymptote-doc are used.
Each recognition runs on one thread whatever OMP_* says, so figures do not depend on the cores.
"""

import argparse
import collections
import re
import subprocess
import sys
import tempfile
from pathlib import Path

WORD = re.compile(r"[^\W_]+", re.UNICODE)


def words(text: str) -> collections.Counter:
    return collections.Counter(w.lower() for w in WORD.findall(text))


def debian_pdfs() -> list[str]:
    out = subprocess.run(["dpkg", "-L", "r-doc-pdf", "asymptote-doc"], capture_output=True,
                         text=True).stdout
    seen, pdfs = set(), []
    for line in out.splitlines():
        path = Path(line)
        if line.endswith(".pdf") and path.is_file() and path.resolve() not in seen:
            seen.add(path.resolve())
            pdfs.append(line)
    return pdfs


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--ocr-page", required=True, help="path of the ocr_page program")
    ap.add_argument("--page", type=int, default=1)
    ap.add_argument("pdfs", nargs="*")
    args = ap.parse_args()
    pdfs = args.pdfs or debian_pdfs()
    total_ref = total_hit = 0
    total_ms = 0
    pages = 0
    with tempfile.TemporaryDirectory() as tmp:
        for pdf in pdfs:
            base = Path(tmp) / "page"
            subprocess.run(["pdftoppm", "-r", "200", "-gray", "-png", "-singlefile", "-f",
                            str(args.page), "-l", str(args.page), pdf, str(base)], check=True)
            reference = subprocess.run(["pdftotext", "-f", str(args.page), "-l", str(args.page),
                                        pdf, "-"], capture_output=True, text=True).stdout
            ocr_out = Path(tmp) / "ocr.txt"
            run = subprocess.run([args.ocr_page, str(base) + ".png", str(ocr_out)],
                                 capture_output=True, text=True)
            if run.returncode != 0:
                sys.exit(f"ocr_page failed on {pdf}: {run.stderr.strip()}")
            ms = int(run.stdout.strip())
            ref = words(reference)
            got = words(ocr_out.read_text(encoding="utf-8"))
            hit = sum((ref & got).values())
            n = sum(ref.values())
            total_ref += n
            total_hit += hit
            total_ms += ms
            pages += 1
            recall = hit / n if n else 1.0
            print(f"{Path(pdf).name:40} words {n:5}  recall {recall:6.1%}  {ms / 1000:6.2f} s")
    if pages:
        print(f"{'all':40} words {total_ref:5}  recall {total_hit / max(total_ref, 1):6.1%}  "
              f"{total_ms / 1000 / pages:6.2f} s per page ({pages} pages)")


if __name__ == "__main__":
    main()
