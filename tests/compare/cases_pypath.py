"""Path normalisation and "~" expansion.

Neither ntpath.normpath nor posixpath.normpath is the rule here: both resolve "..", and each
has prefix forms of its own. So every input is compared with an explicit model of our rule,
and the inputs on which CPython's functions coincide with that rule are compared with CPython
as well.
"""

import contextlib
import ntpath
import os
import posixpath
import random

STYLES = ("windows", "posix")


def model_normalize(path, style):
    if style == "posix":
        body = "/".join(p for p in path.split("/") if p not in ("", "."))
        result = ("/" if path.startswith("/") else "") + body
        return result or "."
    p = path.replace("/", "\\")
    if p.startswith("\\\\"):
        server_end = p.find("\\", 2)
        if server_end == -1:
            prefix, rest = p + "\\\\", ""
        else:
            share_end = p.find("\\", server_end + 1)
            if share_end == -1:
                prefix, rest = p + "\\", ""
            else:
                prefix, rest = p[: share_end + 1], p[share_end + 1:]
    elif len(p) >= 2 and p[0].isascii() and p[0].isalpha() and p[1] == ":":
        if p[2:3] == "\\":
            prefix, rest = p[:3], p[2:].lstrip("\\")
        else:
            prefix, rest = p[:2], p[2:]
    elif p.startswith("\\"):
        prefix, rest = "\\", p.lstrip("\\")
    else:
        prefix, rest = "", p
    return (prefix + "\\".join(c for c in rest.split("\\") if c not in ("", "."))) or "."


def ntpath_coincides(path):
    """Inputs on which ntpath.normpath follows our rule: no "..", no UNC prefix without a
    separator after the share, no device prefix, no drive that is not an ASCII letter."""
    p = path.replace("/", "\\")
    if ".." in p.split("\\"):
        return False
    if p.startswith("\\\\"):
        if p.startswith(("\\\\.\\", "\\\\?\\")):
            return False
        server_end = p.find("\\", 2)
        return server_end != -1 and p.find("\\", server_end + 1) != -1
    return not (p[1:2] == ":" and not (p[0].isascii() and p[0].isalpha()))


def posixpath_coincides(path):
    """posixpath.normpath resolves ".." and keeps exactly two leading slashes."""
    return ".." not in path.split("/") and not (path.startswith("//") and path[2:3] != "/")


def model_expand(path, style, variables, passwd_home):
    separators = "/\\" if style == "windows" else "/"
    if not path.startswith("~") or (len(path) > 1 and path[1] not in separators):
        return path
    if style == "windows":
        home = variables.get("USERPROFILE") or None
        if home is None and "HOMEDRIVE" in variables and "HOMEPATH" in variables:
            home = variables["HOMEDRIVE"] + variables["HOMEPATH"]
    else:
        home = variables.get("HOME", passwd_home)
    # Deliberate: an empty home leaves the path unchanged (CPython would give a root path).
    return home + path[1:] if home else path


@contextlib.contextmanager
def environment(variables):
    saved = dict(os.environ)
    os.environ.clear()
    os.environ.update(variables)
    try:
        yield
    finally:
        os.environ.clear()
        os.environ.update(saved)


def cpython_expand(path, style, variables):
    with environment(variables):
        return (ntpath if style == "windows" else posixpath).expanduser(path)


def expand_coincides(path, style, variables):
    """CPython's expanduser follows our rule for "~" and "~" + separator when the first home
    variable is set and not empty; posixpath also strips a trailing "/" from HOME."""
    separators = "/\\" if style == "windows" else "/"
    if not path.startswith("~") or (len(path) > 1 and path[1] not in separators):
        return False
    home = variables.get("USERPROFILE" if style == "windows" else "HOME", "")
    return home != "" and not (style == "posix" and home.endswith("/"))


PATH_PIECES = ["a", "b", "é", "dir", ".", "..", "...", "/", "\\", "//", "\\\\", "C:", "c:", "z:",
               "1:", "é:", ":", "~", " ", "?", "x.txt", ".hidden"]
HOMES = ["C:\\Users\\me", "/home/me", "/home/me/", "D:", "\\home", "", "/", "é\\x", "~"]


def random_path(rng):
    return "".join(rng.choice(PATH_PIECES) for _ in range(rng.randrange(7)))


def random_variables(rng):
    names = ["USERPROFILE", "HOMEDRIVE", "HOMEPATH", "HOME"]
    return {n: rng.choice(HOMES) for n in names if rng.random() < 0.5}


def check(h):
    rng = random.Random(1103)
    table = ["", ".", ".\\", "./.", "a/./b//c/", "a\\..\\b", "..", "C:/Users/x/", "c:", "c:x/y",
             "C:\\\\\\x", "C:\\", "/", "\\\\\\", "\\x\\\\y", "//srv/share/a/b", "\\\\srv\\share",
             "\\\\srv", "1:/x", "//", "///a", "/home/me/", "a/../b"]
    paths = table + [random_path(rng) for _ in range(4000)]
    for style in STYLES:
        cases = [(p, style) for p in paths]
        h.compare("pypath.normalize_path", cases, list, lambda c: model_normalize(*c),
                  label=f"normalize_path {style} model")
    h.compare("pypath.normalize_path", [(p, "windows") for p in paths if ntpath_coincides(p)],
              list, lambda c: ntpath.normpath(c[0]), label="normalize_path windows ntpath")
    h.compare("pypath.normalize_path", [(p, "posix") for p in paths if posixpath_coincides(p)],
              list, lambda c: posixpath.normpath(c[0]), label="normalize_path posix posixpath")

    expand_table = [
        ("~", "windows", {"USERPROFILE": "C:\\Users\\me"}, None),
        ("~\\a", "windows", {"USERPROFILE": "C:\\Users\\me"}, None),
        ("~a", "windows", {"USERPROFILE": "C:\\Users\\me"}, None),
        ("x\\~", "windows", {"USERPROFILE": "C:\\Users\\me"}, None),
        ("~\\a", "windows", {"USERPROFILE": "", "HOMEDRIVE": "D:", "HOMEPATH": "\\home"}, None),
        ("~\\a", "windows", {"USERPROFILE": "", "HOMEDRIVE": "D:"}, None),
        ("~/out", "windows", {"HOMEDRIVE": "", "HOMEPATH": ""}, None),
        ("~/out", "posix", {"HOME": ""}, "/home/pw"),
        ("~/out", "posix", {}, "/home/pw"),
        ("~/out", "posix", {}, None),
        ("~user/x", "posix", {"HOME": "/home/me"}, None),
    ]
    expand_cases = expand_table + [
        ("~" + random_path(rng) if rng.random() < 0.8 else random_path(rng), rng.choice(STYLES),
         random_variables(rng), rng.choice([None, "/home/pw", ""]))
        for _ in range(3000)
    ]
    h.compare("pypath.expand_home", expand_cases, list, lambda c: model_expand(*c),
              label="expand_home model")
    h.compare("pypath.expand_home", [c for c in expand_cases if expand_coincides(*c[:3])], list,
              lambda c: cpython_expand(*c[:3]), label="expand_home expanduser")
