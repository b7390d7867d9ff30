#!/usr/bin/env python3
"""Renders the invented CVs of bench/cv_corpus/texts/ to PDF with the producers applicants use.

    /usr/bin/python3 bench/cv_corpus/make_corpus.py [--out /work/cvcorpus] [--jobs 3]
                                   [--producers P,...] [--scripts S,...] [--keep-sources]

Each texts/<script>-<n>.txt is one CV (a small format: "lang:" and "dir:" lines, "# name", the
title line, "## section" headings, "- " list items, other lines paragraphs). It becomes
OUT/<producer>/<script>-<n>.pdf for every producer that can set its script:

  groff         groff -Kutf8 -ms -Tps | ps2pdf (Ghostscript)            Latin
  chromium      chromium --headless --print-to-pdf from HTML            all
  libreoffice-docx  soffice --headless --convert-to pdf from DOCX       all
  libreoffice-html  soffice --headless --convert-to pdf from HTML       all
  xelatex       XeLaTeX with fontspec (OpenType fonts, CID output)      all
  pdflatex      pdfLaTeX with T1 Latin Modern (Type 1 fonts)            Latin
  dvips         the same through latex | dvips | ps2pdf (Ghostscript)   Latin
  wkhtmltopdf   wkhtmltopdf from HTML (Qt WebKit)                       all
  weasyprint    WeasyPrint from HTML (cairo-free, its own PDF writer)   all
  cairo         pango-view --output=X.pdf (Pango on cairo)              all
  reportlab     ReportLab platypus (TrueType fonts, CID fonts for CJK)  Latin, Greek,
                                                                        Cyrillic, CJK

Run it with Debian's python3 (ReportLab is python3-reportlab). Only the Debian packages of these
programs are used (none of them is a build or test dependency of Tessivo); a producer whose program is missing is
skipped with a note. OUT/README.txt lists what was made, with the producers' versions.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import html
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile
from dataclasses import dataclass, field
from pathlib import Path

HERE = Path(__file__).resolve().parent
TEXTS = HERE / "texts"
SCRIPT_ORDER = ["hebrew", "arabic", "chinese", "japanese", "latin", "greek", "cyrillic"]
TIMEOUT = 180

# One font family per script for every producer that takes a family name (fontconfig).
SANS = {
    "latin": "Noto Sans", "greek": "Noto Sans", "cyrillic": "Noto Sans",
    "hebrew": "Noto Sans Hebrew", "arabic": "Noto Naskh Arabic",
    "chinese": "Noto Sans CJK SC", "japanese": "Noto Sans CJK JP",
}
SERIF = {
    "latin": "DejaVu Serif", "greek": "DejaVu Serif", "cyrillic": "DejaVu Serif",
    "hebrew": "Noto Serif Hebrew", "arabic": "Noto Naskh Arabic",
    "chinese": "Noto Serif CJK SC", "japanese": "Noto Serif CJK JP",
}
CJK = {"chinese", "japanese"}
RTL = {"hebrew", "arabic"}


@dataclass
class Cv:
    stem: str       # <script>-<n>
    script: str
    lang: str
    rtl: bool
    name: str = ""
    title: str = ""
    # (heading, [("p" | "li", text)])
    sections: list[tuple[str, list[tuple[str, str]]]] = field(default_factory=list)
    plain: bool = False  # one regular font, no hyphenation: the small test fixtures


def snippet(cv: Cv) -> Cv:
    """A few lines of the CV in one font, so that the subset fonts keep the PDF a few KB."""
    short = Cv(cv.stem, cv.script, cv.lang, cv.rtl, cv.name, cv.title, plain=True)
    if cv.script not in CJK:  # every ideograph is a glyph more: CJK keeps one line only
        short.sections.append((cv.sections[0][0], cv.sections[0][1][:1]))
    short.sections.append((cv.sections[1][0], cv.sections[1][1][:1]))
    return short


def parse(path: Path) -> Cv:
    script = path.stem.rsplit("-", 1)[0]
    cv = Cv(path.stem, script, "en", False)
    paragraph: list[str] = []
    joiner = "" if script in CJK else " "

    def flush() -> None:
        if paragraph:
            cv.sections[-1][1].append(("p", joiner.join(paragraph)))
            paragraph.clear()

    for line in path.read_text(encoding="utf-8").splitlines():
        line = line.strip()
        if line.startswith("lang:"):
            cv.lang = line[5:].strip()
        elif line.startswith("dir:"):
            cv.rtl = line[4:].strip() == "rtl"
        elif line.startswith("## "):
            flush()
            cv.sections.append((line[3:], []))
        elif line.startswith("# "):
            cv.name = line[2:]
        elif not line:
            flush()
        elif not cv.sections:
            cv.title = line
        elif line.startswith("- "):
            flush()
            cv.sections[-1][1].append(("li", line[2:]))
        else:
            paragraph.append(line)
    flush()
    return cv


# ---------------------------------------------------------------------------------------------
# Sources


def to_html(cv: Cv, serif: bool = False) -> str:
    family = (SERIF if serif else SANS)[cv.script]
    direction = "rtl" if cv.rtl else "ltr"
    out = [
        "<!DOCTYPE html>",
        f'<html lang="{cv.lang}" dir="{direction}"><head><meta charset="utf-8">',
        f"<title>{html.escape(cv.name)}</title>",
        "<style>",
        "@page { size: A4; margin: 18mm; }",
        f"body {{ font-family: '{family}', sans-serif; font-size: 11pt; line-height: 1.35; }}",
        "h1 { font-size: 22pt; margin: 0 0 2pt 0; letter-spacing: 0.5pt; }",
        ".title { font-size: 13pt; color: #335; margin-bottom: 10pt; }",
        "h2 { font-size: 12pt; text-transform: uppercase; border-bottom: 1px solid #999;"
        " margin: 12pt 0 4pt 0; }",
        "ul { margin: 0; padding-inline-start: 16pt; }",
        "p { margin: 0 0 4pt 0; text-align: justify; }",
        "h1, h2 { font-weight: normal; }" if cv.plain else "",
        "</style></head><body>",
        f"<h1>{html.escape(cv.name)}</h1>",
        f'<div class="title">{html.escape(cv.title)}</div>',
    ]
    for heading, items in cv.sections:
        out.append(f"<h2>{html.escape(heading)}</h2>")
        in_list = False
        for kind, text in items:
            if kind == "li" and not in_list:
                out.append("<ul>")
                in_list = True
            elif kind != "li" and in_list:
                out.append("</ul>")
                in_list = False
            tag = "li" if kind == "li" else "p"
            out.append(f"<{tag}>{html.escape(text)}</{tag}>")
        if in_list:
            out.append("</ul>")
    out.append("</body></html>")
    return "\n".join(out) + "\n"


def docx_run(cv: Cv, text: str, bold: bool = False, size: int = 22) -> str:
    family = SANS[cv.script]
    props = [f'<w:rFonts w:ascii="{family}" w:hAnsi="{family}" w:cs="{family}"'
             f' w:eastAsia="{family}"/>']
    if bold and not cv.plain:
        props += ["<w:b/>", "<w:bCs/>"]
    props += [f'<w:sz w:val="{size}"/>', f'<w:szCs w:val="{size}"/>']
    if cv.rtl:
        props.append("<w:rtl/>")
        props.append(f'<w:lang w:bidi="{cv.lang}"/>')
    elif cv.script in CJK:
        props.append(f'<w:lang w:eastAsia="{cv.lang}"/>')
    else:
        props.append(f'<w:lang w:val="{cv.lang}"/>')
    pieces = text.split("\t")
    body = "<w:tab/>".join(f'<w:t xml:space="preserve">{html.escape(p, quote=False)}</w:t>'
                           for p in pieces)
    return f"<w:r><w:rPr>{''.join(props)}</w:rPr>{body}</w:r>"


def docx_paragraph(cv: Cv, runs: str, space_after: int = 80, indent: bool = False) -> str:
    props = [f'<w:spacing w:after="{space_after}"/>']
    if indent:
        props.append('<w:ind w:start="360" w:hanging="360"/>')
    if cv.rtl:
        props.append("<w:bidi/>")
    props.append('<w:jc w:val="both"/>')
    return f"<w:p><w:pPr>{''.join(props)}</w:pPr>{runs}</w:p>"


def to_docx(cv: Cv, path: Path) -> None:
    paragraphs = [docx_paragraph(cv, docx_run(cv, cv.name, bold=True, size=40)),
                  docx_paragraph(cv, docx_run(cv, cv.title, size=26), space_after=200)]
    for heading, items in cv.sections:
        paragraphs.append(docx_paragraph(cv, docx_run(cv, heading, bold=True, size=24)))
        for kind, text in items:
            if kind == "li":
                # A bullet and a tab, as Word's own lists look when typed by hand.
                paragraphs.append(docx_paragraph(cv, docx_run(cv, "•\t" + text), indent=True))
            else:
                paragraphs.append(docx_paragraph(cv, docx_run(cv, text)))
    ns = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'
    document = (f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<w:document {ns}>'
                f"<w:body>{''.join(paragraphs)}<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/>"
                '<w:pgMar w:top="1134" w:right="1134" w:bottom="1134" w:left="1134"/>'
                "</w:sectPr></w:body></w:document>")
    content_types = (
        '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
        '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
        '<Default Extension="rels" ContentType="application/'
        'vnd.openxmlformats-package.relationships+xml"/>'
        '<Default Extension="xml" ContentType="application/xml"/>'
        '<Override PartName="/word/document.xml" ContentType="application/'
        'vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>')
    rels = (
        '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
        '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/'
        'relationships/officeDocument" Target="word/document.xml"/></Relationships>')
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", content_types)
        z.writestr("_rels/.rels", rels)
        z.writestr("word/document.xml", document)


# Fonts that hold the script, its digits and punctuation, and Latin (XeTeX has no fallback).
XELATEX_FONT = {
    "latin": "DejaVu Serif", "greek": "DejaVu Serif", "cyrillic": "DejaVu Serif",
    "hebrew": "FreeSerif", "arabic": "DejaVu Sans",
    "chinese": "Noto Serif CJK SC", "japanese": "Noto Sans CJK JP",
}
LTR_RUN = re.compile(r"[0-9A-Za-z](?:[0-9A-Za-z@.\-–+ ]*[0-9A-Za-z])?")

TEX_SPECIALS = {"\\": r"\textbackslash{}", "&": r"\&", "%": r"\%", "$": r"\$", "#": r"\#",
                "_": r"\_", "{": r"\{", "}": r"\}", "~": r"\textasciitilde{}",
                "^": r"\textasciicircum{}"}


def tex_escape(text: str) -> str:
    return "".join(TEX_SPECIALS.get(c, c) for c in text)


def to_tex(cv: Cv, engine: str) -> str:
    def rtl(text: str, prefix: str = "") -> str:
        # TeX--XeT: XeTeX reverses the glyph order of the marked run on each line; digits and
        # Latin words inside it are marked left-to-right again, as the bidi package does.
        if not cv.rtl:
            return prefix + text
        text = LTR_RUN.sub(lambda m: f"\\beginL {m.group(0)}\\endL{{}}", text)
        return f"\\beginR {prefix}{text}\\endR"

    lines = [r"\documentclass[11pt,a4paper]{article}",
             r"\usepackage[margin=20mm]{geometry}"]
    if engine == "pdflatex":
        lines += [r"\usepackage[T1]{fontenc}", r"\usepackage[utf8]{inputenc}",
                  r"\usepackage{lmodern}", r"\usepackage{textcomp}"]
    else:
        family = XELATEX_FONT[cv.script]
        lines += [r"\usepackage{fontspec}"]
        if cv.script == "arabic":
            lines += [f"\\setmainfont{{{family}}}[Script=Arabic]"]
        elif cv.script == "hebrew":
            lines += [f"\\setmainfont{{{family}}}[Script=Hebrew]"]
        else:
            lines += [f"\\setmainfont{{{family}}}"]
        if cv.script in CJK:
            lines += [r"\XeTeXlinebreaklocale " + ('"zh"' if cv.script == "chinese" else '"ja"'),
                      r"\XeTeXlinebreakskip=0pt plus 1pt"]
        if cv.rtl:
            lines += [r"\TeXXeTstate=1"]
    if cv.plain:
        lines += [r"\hyphenpenalty=10000", r"\exhyphenpenalty=10000"]
    bold = "" if cv.plain else r"\bfseries"
    lines += [r"\pagestyle{empty}", r"\setlength{\parindent}{0pt}",
              r"\setlength{\parskip}{3pt}", r"\begin{document}"]
    if cv.rtl:
        lines.append(r"\raggedleft")
    lines.append(f"{{\\LARGE{bold} {rtl(tex_escape(cv.name))}\\par}}")
    lines.append(f"{{\\large {rtl(tex_escape(cv.title))}\\par}}\\medskip")
    for heading, items in cv.sections:
        lines.append(f"\\medskip{{\\large{bold} {rtl(tex_escape(heading))}\\par}}")
        for kind, text in items:
            bullet = "\\textbullet{} " if kind == "li" else ""
            lines.append(f"{rtl(tex_escape(text), bullet)}\\par")
    lines.append(r"\end{document}")
    return "\n".join(lines) + "\n"


def groff_escape(text: str) -> str:
    text = text.replace("\\", "\\e")
    return ("\\&" + text) if text[:1] in (".", "'") else text


def to_groff(cv: Cv) -> str:
    out = [".nr PS 11", ".nr VS 14", ".ds CH", ".LP", ".ps 18",
           groff_escape(cv.name) if cv.plain else f"\\fB{groff_escape(cv.name)}\\fP",
           ".ps 11", ".br", groff_escape(cv.title)]
    for heading, items in cv.sections:
        out += [".PP" if cv.plain else ".SH", groff_escape(heading.upper())]
        for kind, text in items:
            out += [".IP \\(bu 2" if kind == "li" else ".PP", groff_escape(text)]
    return "\n".join(out) + "\n"


def to_pango_markup(cv: Cv) -> str:
    esc = html.escape
    weight = "normal" if cv.plain else "bold"
    out = [f'<span size="xx-large" weight="{weight}">{esc(cv.name)}</span>',
           f'<span size="large">{esc(cv.title)}</span>', ""]
    for heading, items in cv.sections:
        out.append(f'<span weight="{weight}">{esc(heading)}</span>')
        for kind, text in items:
            out.append(("• " if kind == "li" else "") + esc(text))
        out.append("")
    return "\n".join(out)


# ---------------------------------------------------------------------------------------------
# Producers: each takes the CV, a scratch folder and the output path, and raises on failure.


def run(command: list[str], cwd: Path | None = None, stdin: bytes | None = None,
        env: dict[str, str] | None = None) -> bytes:
    done = subprocess.run(command, cwd=cwd, input=stdin, capture_output=True, timeout=TIMEOUT,
                          env={**os.environ, **(env or {})})
    if done.returncode != 0:
        raise RuntimeError(f"{command[0]} exit {done.returncode}: "
                           f"{done.stderr.decode('utf-8', 'replace')[-400:]}")
    return done.stdout


def make_groff(cv: Cv, work: Path, out: Path) -> None:
    ps = run(["groff", "-Kutf8", "-ms", "-Tps"], stdin=to_groff(cv).encode("utf-8"))
    run(["ps2pdf", "-", str(out)], stdin=ps)


def write_html(cv: Cv, work: Path, serif: bool = False) -> Path:
    source = work / f"{cv.stem}.html"
    source.write_text(to_html(cv, serif), encoding="utf-8")
    return source


def make_chromium(cv: Cv, work: Path, out: Path) -> None:
    source = write_html(cv, work)
    run(["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-pdf-header-footer",
         f"--user-data-dir={work / 'chromium-profile'}", f"--print-to-pdf={out}",
         source.as_uri()])


def make_wkhtmltopdf(cv: Cv, work: Path, out: Path) -> None:
    source = write_html(cv, work, serif=True)
    run(["wkhtmltopdf", "--quiet", "--encoding", "utf-8", str(source), str(out)],
        env={"QT_QPA_PLATFORM": "offscreen", "XDG_RUNTIME_DIR": str(work)})


def make_weasyprint(cv: Cv, work: Path, out: Path) -> None:
    source = write_html(cv, work, serif=True)
    run(["weasyprint", str(source), str(out)])


def soffice(source: Path, work: Path, out: Path, filter_name: str) -> None:
    profile = work / "lo-profile"
    run(["soffice", f"-env:UserInstallation={profile.as_uri()}", "--headless",
         "--convert-to", f"pdf:{filter_name}", "--outdir", str(work), str(source)])
    made = work / (source.stem + ".pdf")
    if not made.is_file():
        raise RuntimeError("soffice wrote no PDF")
    shutil.move(made, out)


def make_libreoffice_docx(cv: Cv, work: Path, out: Path) -> None:
    source = work / f"{cv.stem}.docx"
    to_docx(cv, source)
    soffice(source, work, out, "writer_pdf_Export")


def make_libreoffice_html(cv: Cv, work: Path, out: Path) -> None:
    soffice(write_html(cv, work), work, out, "writer_web_pdf_Export")


def latex(cv: Cv, work: Path, out: Path, engine: str) -> None:
    source = work / f"{cv.stem}.tex"
    source.write_text(to_tex(cv, engine), encoding="utf-8")
    run([engine, "-interaction=nonstopmode", "-halt-on-error", source.name], cwd=work)
    shutil.move(work / f"{cv.stem}.pdf", out)


def make_xelatex(cv: Cv, work: Path, out: Path) -> None:
    latex(cv, work, out, "xelatex")


def make_pdflatex(cv: Cv, work: Path, out: Path) -> None:
    latex(cv, work, out, "pdflatex")


def make_dvips(cv: Cv, work: Path, out: Path) -> None:
    source = work / f"{cv.stem}.tex"
    source.write_text(to_tex(cv, "pdflatex"), encoding="utf-8")
    run(["latex", "-interaction=nonstopmode", "-halt-on-error", source.name], cwd=work)
    run(["dvips", "-q", "-o", f"{cv.stem}.ps", f"{cv.stem}.dvi"], cwd=work)
    run(["ps2pdf", f"{cv.stem}.ps", str(out)], cwd=work)


def make_cairo(cv: Cv, work: Path, out: Path) -> None:
    source = work / f"{cv.stem}.markup"
    source.write_text(to_pango_markup(cv), encoding="utf-8")
    command = ["pango-view", "--no-display", "--markup", f"--font={SANS[cv.script]} 11",
               "--width=480", "--wrap=word", "--margin=50", f"--output={out}", str(source)]
    if cv.rtl:
        command += ["--align=right"]
    if cv.script in CJK:
        command += [f"--language={cv.lang}"]
    run(command)


def make_reportlab(cv: Cv, work: Path, out: Path) -> None:
    from reportlab.lib.pagesizes import A4
    from reportlab.lib.styles import ParagraphStyle
    from reportlab.pdfbase import pdfmetrics
    from reportlab.pdfbase.cidfonts import UnicodeCIDFont
    from reportlab.pdfbase.ttfonts import TTFont
    from reportlab.platypus import Paragraph, SimpleDocTemplate, Spacer

    if cv.script == "chinese":
        regular = bold = "STSong-Light"
        pdfmetrics.registerFont(UnicodeCIDFont(regular))
    elif cv.script == "japanese":
        regular = bold = "HeiseiMin-W3"
        pdfmetrics.registerFont(UnicodeCIDFont(regular))
    else:
        regular, bold = "DejaVuSans", "DejaVuSans" if cv.plain else "DejaVuSans-Bold"
        pdfmetrics.registerFont(TTFont(regular, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"))
        if not cv.plain:
            pdfmetrics.registerFont(
                TTFont(bold, "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"))
    wrap = "CJK" if cv.script in CJK else "LTR"
    body = ParagraphStyle("body", fontName=regular, fontSize=10.5, leading=14, wordWrap=wrap)
    item = ParagraphStyle("item", parent=body, leftIndent=12, bulletIndent=0)
    head = ParagraphStyle("head", parent=body, fontName=bold, fontSize=12.5, leading=18,
                          spaceBefore=8)
    name = ParagraphStyle("name", parent=body, fontName=bold, fontSize=20, leading=26)
    esc = html.escape
    story = [Paragraph(esc(cv.name), name), Paragraph(esc(cv.title), body), Spacer(1, 6)]
    for heading, items in cv.sections:
        story.append(Paragraph(esc(heading), head))
        for kind, text in items:
            if kind == "li":
                story.append(Paragraph(esc(text), item, bulletText="•"))
            else:
                story.append(Paragraph(esc(text), body))
    SimpleDocTemplate(str(out), pagesize=A4, title=cv.name).build(story)


@dataclass
class Producer:
    name: str
    make: object
    scripts: set[str]
    needs: str  # a program that must be on PATH (or a Python module, prefixed "py:")
    version: list[str]


ALL_SCRIPTS = set(SCRIPT_ORDER)
PRODUCERS = [
    Producer("groff", make_groff, {"latin"}, "groff", ["sh", "-c", "groff -v | head -1; gs -v | head -1"]),
    Producer("chromium", make_chromium, ALL_SCRIPTS, "chromium", ["chromium", "--version"]),
    Producer("libreoffice-docx", make_libreoffice_docx, ALL_SCRIPTS, "soffice",
             ["soffice", "--version"]),
    Producer("libreoffice-html", make_libreoffice_html, ALL_SCRIPTS, "soffice",
             ["soffice", "--version"]),
    Producer("xelatex", make_xelatex, ALL_SCRIPTS, "xelatex", ["sh", "-c", "xelatex --version | head -1"]),
    Producer("pdflatex", make_pdflatex, {"latin"}, "pdflatex",
             ["sh", "-c", "pdflatex --version | head -1"]),
    Producer("dvips", make_dvips, {"latin"}, "dvips",
             ["sh", "-c", "dvips --version | head -1; gs -v | head -1"]),
    Producer("wkhtmltopdf", make_wkhtmltopdf, ALL_SCRIPTS, "wkhtmltopdf",
             ["wkhtmltopdf", "--version"]),
    Producer("weasyprint", make_weasyprint, ALL_SCRIPTS, "weasyprint", ["weasyprint", "--version"]),
    Producer("cairo", make_cairo, ALL_SCRIPTS, "pango-view",
             ["sh", "-c", "dpkg-query -W -f '${Package} ${Version}\\n' pango1.0-tools libcairo2"]),
    Producer("reportlab", make_reportlab, {"latin", "greek", "cyrillic", "chinese", "japanese"},
             "py:reportlab",
             [sys.executable, "-c", "import reportlab; print('ReportLab', reportlab.Version)"]),
]


def available(producer: Producer) -> bool:
    if producer.needs.startswith("py:"):
        try:
            __import__(producer.needs[3:])
            return True
        except ImportError:
            return False
    return shutil.which(producer.needs) is not None


def version(producer: Producer) -> str:
    try:
        text = subprocess.run(producer.version, capture_output=True, text=True, timeout=60,
                              env={**os.environ, "QT_QPA_PLATFORM": "offscreen"}).stdout
    except (OSError, subprocess.TimeoutExpired):
        return "?"
    return "; ".join(line.strip() for line in text.splitlines() if line.strip()) or "?"


def build_one(producer: Producer, cv: Cv, out_dir: Path, sources: Path | None) -> str:
    out = out_dir / producer.name / f"{cv.stem}.pdf"
    out.parent.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="cvcorpus-") as tmp:
        work = Path(tmp)
        try:
            producer.make(cv, work, out)
        except Exception as error:  # any failure of a producer is reported, not fatal
            out.unlink(missing_ok=True)
            return f"FAILED {producer.name}/{cv.stem}: {error}"
        if sources is not None:
            keep = sources / producer.name
            keep.mkdir(parents=True, exist_ok=True)
            for made in work.iterdir():
                if made.is_file() and made.suffix in {".html", ".docx", ".tex", ".markup"}:
                    shutil.copy(made, keep / made.name)
    if not out.is_file() or out.stat().st_size == 0:
        return f"FAILED {producer.name}/{cv.stem}: no output"
    return f"{producer.name}/{cv.stem}.pdf {out.stat().st_size} bytes"


def write_readme(out_dir: Path, producers: list[Producer], versions: dict[str, str]) -> None:
    lines = [
        "CVs of invented applicants, rendered to PDF by the producers applicants use.",
        "Made by bench/cv_corpus/make_corpus.py of the Tessivo repository from the texts in",
        "bench/cv_corpus/texts/ (one text per <script>-<n>); regenerate with",
        f"  /usr/bin/python3 bench/cv_corpus/make_corpus.py --out {out_dir} --keep-sources",
        "(Debian's python3, which has python3-reportlab).",
        "Compare extractors with",
        f"  python3 bench/pdf_compare.py --corpus {out_dir}",
        "",
        "Layout: <producer>/<script>-<n>.pdf; _sources/<producer>/ holds the HTML, DOCX, TeX",
        "or Pango markup each PDF was made from; _snippets/ (make_corpus.py --snippets) the same",
        "CVs cut to a few lines in one font, from which bench/cv_corpus/make_fixtures.py takes the",
        "test fixtures of tests/cv/pdf/fixtures/producers/; reports/ the comparison reports.",
        "",
        "Reference caveats: pdftotext itself misreads some files (cairo's and WeasyPrint's",
        "Hebrew and Arabic, hyphenated line ends it joins), so pdf_compare.py also gives the",
        "recall of each CV's source words (truth); HTML headings are upper-cased by CSS, which",
        "drops the Greek tonos in Chromium, so Greek truth recall there is below 1 by design;",
        "LibreOffice's HTML import leaves the first page blank and loses the <h1> name.",
        "",
        "Producers (version):",
    ]
    for producer in producers:
        folder = out_dir / producer.name
        files = sorted(p.name for p in folder.glob("*.pdf")) if folder.is_dir() else []
        lines.append(f"  {producer.name:17} {versions.get(producer.name, 'not run')}")
        by_script: dict[str, int] = {}
        for name in files:
            by_script[name.rsplit("-", 1)[0]] = by_script.get(name.rsplit("-", 1)[0], 0) + 1
        counts = ", ".join(f"{s} {by_script[s]}" for s in SCRIPT_ORDER if s in by_script)
        lines.append(f"  {'':17} {len(files)} files: {counts or 'none'}")
    total = sum(1 for _ in out_dir.glob("*/*.pdf"))
    lines += ["", f"Total: {total} PDF files.", ""]
    lines += [
        "Notes: groff, pdfLaTeX and dvips set Latin only here (their stock fonts have no Greek, Cyrillic,",
        "Hebrew, Arabic or CJK without extra TeX language packages); ReportLab has no bidi or",
        "Arabic shaping of its own, so it makes no Hebrew or Arabic. XeLaTeX sets right-to-left",
        "text with TeX--XeT (\\beginR ... \\endR) and CJK with XeTeX's own line breaking.",
    ]
    (out_dir / "README.txt").write_text("\n".join(lines) + "\n", encoding="utf-8")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", type=Path, default=Path("/work/cvcorpus"))
    parser.add_argument("--jobs", type=int, default=3)
    parser.add_argument("--producers", help="comma-separated producer names (default: all)")
    parser.add_argument("--scripts", help="comma-separated scripts (default: all)")
    parser.add_argument("--snippets", action="store_true",
                        help="a few lines of each CV in one font (the small test fixtures)")
    parser.add_argument("--only", help="comma-separated <producer>/<script>-<n> to make")
    parser.add_argument("--keep-sources", action="store_true",
                        help="keep the HTML/DOCX/TeX/markup sources in OUT/_sources")
    args = parser.parse_args()

    wanted_producers = args.producers.split(",") if args.producers else None
    wanted_scripts = args.scripts.split(",") if args.scripts else None
    producers = [p for p in PRODUCERS if wanted_producers is None or p.name in wanted_producers]
    if wanted_producers:
        unknown = set(wanted_producers) - {p.name for p in PRODUCERS}
        if unknown:
            parser.error(f"unknown producers: {', '.join(sorted(unknown))}")
    cvs = [parse(path) for path in sorted(TEXTS.glob("*.txt"))]
    cvs.sort(key=lambda cv: (SCRIPT_ORDER.index(cv.script), cv.stem))
    if wanted_scripts:
        cvs = [cv for cv in cvs if cv.script in wanted_scripts]
    if args.snippets:
        cvs = [snippet(cv) for cv in cvs]
    only = set(args.only.split(",")) if args.only else None
    args.out.mkdir(parents=True, exist_ok=True)
    sources = args.out / "_sources" if args.keep_sources else None

    versions: dict[str, str] = {}
    failures = 0
    for producer in producers:
        if not available(producer):
            print(f"skipped {producer.name}: {producer.needs} is not installed", file=sys.stderr)
            continue
        versions[producer.name] = version(producer)
        jobs = [cv for cv in cvs if cv.script in producer.scripts
                and (only is None or f"{producer.name}/{cv.stem}" in only)]
        if not jobs:
            continue
        # LibreOffice runs one instance per profile; its conversions go one at a time.
        width = 1 if producer.name.startswith("libreoffice") else max(1, args.jobs)
        with concurrent.futures.ThreadPoolExecutor(width) as pool:
            for line in pool.map(lambda cv: build_one(producer, cv, args.out, sources), jobs):
                print(line, flush=True)
                failures += line.startswith("FAILED")
        if not args.snippets:
            write_readme(args.out, PRODUCERS, read_versions(args.out) | versions)
    return 1 if failures else 0


def read_versions(out_dir: Path) -> dict[str, str]:
    """The versions an earlier run wrote into README.txt, for producers not run this time."""
    readme = out_dir / "README.txt"
    if not readme.is_file():
        return {}
    found = {}
    for line in readme.read_text(encoding="utf-8").splitlines():
        match = re.match(r"  (\S+) +(.+)$", line)
        if match and not match.group(2).startswith(("files:", "not run")) \
                and match.group(1) in {p.name for p in PRODUCERS}:
            found[match.group(1)] = match.group(2)
    return found


if __name__ == "__main__":
    sys.exit(main())
