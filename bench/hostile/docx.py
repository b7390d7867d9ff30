#!/usr/bin/env python3
"""Writes hostile DOCX attachments into OUTDIR: Word documents whose main part holds one start tag
with a huge number of attributes (400,000) or namespace declarations (200,000). Unbounded, such a
tag holds the XML reader for minutes; the benchmark puts the files into a mailbox.

    bench/hostile/docx.py OUTDIR
"""
import pathlib
import sys
import zipfile

WORD_NS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"


def document(extra_attributes: str) -> str:
    return (f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
            f'<w:document xmlns:w="{WORD_NS}"{extra_attributes}><w:body><w:p><w:r>'
            f'<w:t>Hostile attachment</w:t></w:r></w:p></w:body></w:document>')


def write_docx(path: pathlib.Path, xml: str) -> None:
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml",
                   '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.'
                   'openxmlformats.org/package/2006/content-types"><Default Extension="xml" '
                   'ContentType="application/xml"/></Types>')
        z.writestr("word/document.xml", xml)


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    out = pathlib.Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    attributes = "".join(f' a{i}="x"' for i in range(400_000))
    write_docx(out / "docx_attributes_400k.docx", document(attributes))
    namespaces = "".join(f' xmlns:n{i}="urn:n{i}"' for i in range(200_000))
    write_docx(out / "docx_namespaces_200k.docx", document(namespaces))
    for name in ("docx_attributes_400k.docx", "docx_namespaces_200k.docx"):
        print(out / name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
