"""Header texts and parameters as this program reads them, built on CPython's email package.

CPython does the work: decode_header cuts a header into encoded words, Header joins the decoded
chunks, get_param splits and joins parameters, and the compat32 accessors (get_content_charset,
get_filename, get_boundary, collapse_rfc2231_value) are followed line by line. The one deliberate
difference is how a charset name becomes a decoder: the program looks names up as
cases_codecs.model_lookup describes (Python's own codecs for ASCII, Latin-1, cp1252 and UTF-8
under Python's names for them, the WHATWG Encoding Standard's labels and decoders for every other
name), where CPython asks its own codec registry. So '=?koi8_r?q?...?=' decodes in both, while
'=?<koi8-r?q?...?=' (a Python spelling only) stays undecoded here and 'unicode-1-1-utf-8' (a
WHATWG label only) decodes here alone. Header also refuses a chunk that its output charset
cannot re-encode (half-width katakana in euc-jp or shift_jis, written back as iso-2022-jp); the
program never re-encodes, so that check is switched off.
"""

import email.header
import email.utils
from email.charset import ALIASES, CODEC_MAP, UNKNOWN8BIT, Charset

from cases_codecs import OWN_DECODE, model_lookup, whatwg_decode

OWN_CODEC = dict(OWN_DECODE)


def decode(data, name, strict):
    """bytes decoded with the codec that the program finds for `name`; None for a name without
    one, or for bytes that strict decoding refuses."""
    kind = model_lookup(name)
    if kind is None:
        return None
    if kind.startswith("whatwg:"):
        return whatwg_decode(data, kind.removeprefix("whatwg:"), strict)
    try:
        return data.decode(OWN_CODEC[kind], "strict" if strict else "replace")
    except UnicodeDecodeError:
        return None


def header_to_text(text):
    """str(make_header(decode_header(text))), the text unchanged when that fails."""
    try:
        words = email.header.decode_header(text)
    except Exception:
        return text
    header = email.header.Header()
    for data, charset in words:
        if isinstance(data, str):  # no encoded word at all
            return text
        name = "us-ascii" if charset is None else ALIASES.get(charset, charset)
        if not name.isascii():
            return text
        if name == UNKNOWN8BIT:
            chunk = data.decode("ascii", "surrogateescape")
        else:
            # An empty charset names no codec and fails; CPython's Header would read it as
            # us-ascii.
            chunk = decode(data, CODEC_MAP.get(name) or name, True)
            if chunk is None:
                return text
        if charset is None:
            header.append(chunk)
            continue
        codec_charset = Charset(name)
        if name != UNKNOWN8BIT:
            codec_charset.output_codec = "utf-8"
        header.append(chunk, codec_charset)
    return str(header)


def header_bytes_to_text(raw):
    """A raw header value: shown with U+FFFD for bytes of 0x80 and above, encoded words left
    alone, when it holds any; else read as ASCII text as above."""
    if any(b >= 0x80 for b in raw):
        return raw.decode("ascii", "replace")
    return header_to_text(raw.decode("ascii"))


def collapse_param(value):
    """email.utils.collapse_rfc2231_value."""
    if not isinstance(value, tuple):
        return email.utils.unquote(value)
    charset, _, text = value
    name = "us-ascii" if charset is None else charset
    decoded = decode(text.encode("raw-unicode-escape"), name, False)
    return email.utils.unquote(text) if decoded is None else decoded


def content_charset(message):
    """Message.get_content_charset()."""
    charset = message.get_param("charset", None)
    if charset is None:
        return None
    if isinstance(charset, tuple):
        decoded = decode(charset[2].encode("raw-unicode-escape"), charset[0] or "us-ascii", True)
        charset = charset[2] if decoded is None else decoded
    if not charset.isascii():
        return None
    return charset.lower()


def file_name(message):
    """Message.get_filename()."""
    name = message.get_param("filename", None, "content-disposition")
    if name is None:
        name = message.get_param("name", None, "content-type")
    return None if name is None else collapse_param(name).strip()


def boundary(message):
    """Message.get_boundary()."""
    value = message.get_param("boundary", None)
    return None if value is None else collapse_param(value).rstrip()
