"""The name cleaner, the applicant test and the keyword word-start test against the same rules
written with CPython's re, str and html modules.

Inputs hold no encoded words ("=?"), so header decoding leaves them unchanged on both sides, and
no characters whose case-insensitive matching differs between CPython's re and simple Unicode case
folding (such as U+0130): the keyword patterns deliberately follow simple case folding.
"""

import html
import random
import re

APPLICATION_WORDS = [
    "application", "applicant", "candidate", "applying", "apply for", "resume",
    "curriculum vitae", "attached cv", "my cv", "my resume", "please find attached",
    "seeking position", "looking for a job", "work experience", "professional experience",
    "biodata", "bio-data"]
CV_FILENAME_WORDS = ["cv", "resume", "curriculum", "bio-data", "biodata"]
EXPERIENCE = ["work experience", "professional experience", "employment history", "work history",
              "experience", "career history", "employment record", "positions held",
              "job experience"]
EDUCATION = ["education", "educational background", "academic background",
             "academic qualifications", "qualifications", "scholastic record",
             "tertiary education", "secondary education"]
SKILLS = ["skills", "key skills", "core competencies", "competencies", "technical skills",
          "special skills", "expertise", " proficiencies"]
ROLE_WORDS = [
    "operator", "technician", "engineer", "supervisor", "manager", "electrician", "welder",
    "driver", "helper", "barista", "chef", "cook", "baker", "waiter", "waitress", "server",
    "cashier", "clerk", "staff", "crew", "assistant", "labourer", "laborer", "mechanic",
    "machinist", "sewing", "textile", "caregiver", "nurse", "teacher", "accountant",
    "receptionist", "cleaner", "guard", "security", "encoder", "checker", "packer",
    "warehouseman", "storekeeper", "dispatcher", "saleslady", "salesman", "promodizer"]
SUPPORTING = ["certificate", "certificate of employment", "coe", "passport", "visa", "training",
              "assessment"]
PRIORITY = ["cv", "resume", "curriculum"]
NOISE = {
    "cv", "resume", "curriculum", "vitae", "final", "latest", "updated", "update", "new", "copy",
    "draft", "application", "applicant", "for", "job", "position", "profile", "document", "doc",
    "pdf", "word", "engineer", "fabricator", "welder", "erector", "supervisor", "mechanical",
    "civil", "structural", "electrical", "architectural", "architecture", "architect",
    "construction", "project", "design", "designer", "version", "ver", "file", "certificate",
    "passport"}

YEAR_RANGE = re.compile(
    r"(?:19|20)\d{2}\s*(?:-|–|—|to|until|till)\s*(?:(?:19|20)\d{2}|present|current|now|date)",
    re.I)
MONTH_RANGE = re.compile(
    r"(?:jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec)[a-z]*\.?\s*(?:19|20)\d{2}\s*"
    r"(?:-|–|—|to)\s*(?:(?:jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec)[a-z]*\.?\s*)?"
    r"(?:(?:19|20)\d{2}|present|current|now|date)", re.I)
EMAIL = re.compile(r"[\w.+-]+@[\w-]+\.[\w.-]+")
PHONE = re.compile(
    r"(?<![\w#])(?:\+?63[\s.-]?|0)9\d{2}[\s.-]?\d{3}[\s.-]?\d{4}(?!\d)"
    r"|(?<![\w#])\+\d{1,3}[\s.-]?\(?\d{1,4}\)?(?:[\s.-]?\d{2,4}){2,4}(?!\d)"
    r"|(?<!\w)(?:phone|mobile|mob|tel|telephone|cel|cell|cellphone|contact)"
    r"(?:\s*(?:no|number|#))?\.?\s*[:.-]?\s*\(?\d[\d\s().-]{6,}\d", re.I)


def collapse(t):
    return re.sub(r"\s+", " ", t)


def normalize(t):
    return collapse(html.unescape(t)).strip()


def fold(t):
    t = t.lower()
    for a, b in [("ß", "ss"), ("ſ", "s"), ("ς", "σ"), ("ﬀ", "ff"), ("ﬁ", "fi"), ("ﬂ", "fl"),
                 ("ﬃ", "ffi"), ("ﬄ", "ffl"), ("ﬅ", "st"), ("ﬆ", "st")]:
        t = t.replace(a, b)
    return t


def clean(text):
    t = normalize(text)
    if not t:
        return ""
    t = re.sub(r"\.(pdf|docx?|txt|xlsx?|jpg|jpeg|png)$", "", t, flags=re.I)
    t = re.sub(r"[\r\n\t]+", " ", t)
    parts = [p.strip() for p in t.split(",")] if "," in t else []
    t = t.replace("-", " ").replace(";", " ").replace("_", " ")
    t = re.sub(r"[()\[\]{}]+", " ", t)
    t = collapse(t).strip(" .-_")
    while True:
        r = re.sub(r"\b(final|latest|updated|update|new|copy|draft|resume|curriculum vitae|"
                   r"curriculum|vitae|cv|version|ver|certificate|employment|coe|passport|visa|"
                   r"training|assessment)\b", " ", t, flags=re.I)
        r = re.sub(r"\b(v\d+(?:\.\d+)?)\b", " ", r, flags=re.I)
        r = re.sub(r"\b20\d{2}\b", " ", r)
        r = re.sub(r"\b\d{6,8}\b$", " ", r)
        r = re.sub(r"\b\d{1,2}\b$", " ", r)
        r = collapse(r).strip(" .-_")
        if r == t:
            break
        t = r
    if len(parts) == 2 and parts[0] and parts[1]:
        a = re.sub(r"[^\w' .]", " ", parts[0])
        b = re.sub(r"[^\w' .]", " ", parts[1])
        s = b + " " + a
        s = re.sub(r"\.(pdf|docx?)$", "", s, flags=re.I)
        s = re.sub(r"\b(cv|resume|final|updated)\b", " ", s, flags=re.I)
        s = collapse(s).strip(" .-_")
        if s:
            t = s
    return collapse(t).strip()


def plausible(text):
    c = clean(text)
    if not c:
        return False
    words = c.split()
    lettered = [w for w in words if re.search("[A-Za-z]", w)]
    if len(lettered) < 2 or len(words) > 6:
        return False
    if any("".join(ch for ch in w.lower() if "a" <= ch <= "z") in NOISE for w in words):
        return False
    return all(len(re.findall("[A-Za-z]", w)) >= 2 for w in lettered)


def display_name(from_value):
    f = from_value.encode().decode("ascii", "replace")
    m = re.search(r"^\s*([^<]+?)(?:\s*<[^>]+>)?\s*$", f)
    return clean(m.group(1) if m else f)


def derive(attachments, from_value, subject):
    candidates = []
    for a in attachments:
        low = a.lower()
        if any(w in low for w in SUPPORTING):
            continue
        c = clean(a)
        if plausible(c):
            candidates.append((2 if any(w in low for w in PRIORITY) else 1, c))
    if candidates:
        candidates.sort(key=lambda x: -x[0])
        return candidates[0][1]
    s = display_name(from_value) if from_value is not None else ""
    if plausible(s):
        return s
    t = re.sub(r"^(fwd?|re|fw)\s*:\s*", "", normalize(subject), flags=re.I)
    m = re.search(r"\b(?:application|applying|candidate|cv|resume|for the position|for)\b", t,
                  re.I)
    if m:
        t = t[:m.start()]
    c = clean(t.strip(" -:|"))
    return c if plausible(c) else "Unknown Applicant"


def whole_word(phrase):
    escaped = "".join("\\" + c if c in "#$()*+.?[]\\^{}|" else c for c in phrase)
    return re.compile(r"(?<!\w)" + escaped + r"(?!\w)")


def signals(t, keywords):
    x = fold(normalize(t))
    out = []
    for name, table in [("experience", EXPERIENCE), ("education", EDUCATION),
                        ("skills", SKILLS)]:
        if any(whole_word(p.strip()).search(x) for p in table):
            out.append(name)
    if YEAR_RANGE.search(x) or MONTH_RANGE.search(x):
        out.append("dates")
    if EMAIL.search(t) or PHONE.search(t):
        out.append("contact")
    roles = ROLE_WORDS + [fold(k.strip()) for k in keywords if k.strip()]
    if any(whole_word(r).search(x) for r in roles):
        out.append("role")
    return out


def detect(subject, body, attachments, links, cv, keywords):
    s = normalize(subject).lower()
    b = normalize(body).lower()
    if any(w in s for w in APPLICATION_WORDS) or any(w in b for w in APPLICATION_WORDS):
        return True
    for a in attachments:
        if any(w in normalize(a).lower() for w in CV_FILENAME_WORDS) or plausible(a):
            return True
    if links:
        return True
    t = cv.strip()
    return len(t) >= 40 and len(signals(t, keywords)) >= 2


def is_word(c):
    return c.isalnum() or c == "_"


def word_start(keyword, text):
    pattern = re.compile("(?i)" + r"[\s\-_]+".join(re.escape(p) for p in keyword.split()))
    pos = 0
    while True:
        m = pattern.search(text, pos)
        if not m:
            return False
        s = m.start()
        if (s > 0 and is_word(text[s - 1])) != (s < len(text) and is_word(text[s])):
            return True
        pos = s + 1


NAME_TOKENS = ["Juan", "Maria", "dela", "Cruz", "Santos", "José", "Núñez", "O'Brien", "J.",
               "Ana", "Σοφία", "Straße", "Jr", "X", "Reyes", "Ma.", "ÉLISE", "Zoë"]
NOISE_TOKENS = ["CV", "cv", "Resume", "RESUME", "final", "Final", "v2", "V1.3", "v10", "2024",
                "1999", "2099", "12", "5", "123", "20240115", "1234567", "new", "copy",
                "Curriculum Vitae", "Welder", "engineer", "for", "Application", "certificate",
                "of", "employment", "COE", "Passport", "CV2", "Résumé", "draft", "latest",
                "applying", "candidate", "for the position", "Re:", "Fwd:", "FW :", "coelho"]
SEPARATORS = [" ", " ", " ", "  ", "_", "-", " - ", ";", ",", ", ", "(", ")", "[", "]", "{", "}",
              ".", "\t", "\u00a0", "|", ":", " | ", "&amp;", "&nbsp;", "'", "\n", "\u3000"]
EXTENSIONS = ["", "", ".pdf", ".PDF", ".docx", ".doc", ".jpg", ".jpeg", ".png", ".txt", ".xlsx",
              ".Docx"]


def random_name(rng):
    out = []
    for _ in range(rng.randint(1, 7)):
        pool = NAME_TOKENS if rng.random() < 0.6 else NOISE_TOKENS
        out.append(rng.choice(pool))
        out.append(rng.choice(SEPARATORS))
    if rng.random() < 0.7:
        out.pop()
    return "".join(out) + rng.choice(EXTENSIONS)


CV_TOKENS = (EXPERIENCE + EDUCATION + [s.strip() for s in SKILLS] + ROLE_WORDS[::3] + [
    "experienced", "educated", "2019 - 2021", "2018–2020", "2015 to present", "2019-21",
    "Jan 2019 - Mar 2020", "Sept. 2019 – Oct. 2020", "Jan 2019 until Mar 2020", "juan@x.com",
    "juan@x", "09171234567", "#09171234567", "+63 917 123 4567", "+1 (555) 123-4567",
    "Tel: 555 1234", "hotel 5551234567", "PHONE NO. 555-1234", "Contact number: 8123456",
    "data analyst", "Data-Analyst", "STRASSE", "straße", "lorem", "ipsum", "dolor", "&amp;",
    "Σοφία", "20١٩ - 20٢٠", "x", "WORK EXPERIENCE", "Key Skills:", "security guard"])


def random_cv(rng):
    out = []
    for _ in range(rng.randint(1, 9)):
        tok = rng.choice(CV_TOKENS)
        r = rng.random()
        tok = tok.upper() if r < 0.2 else tok.title() if r < 0.4 else tok
        out.append(tok)
        out.append(rng.choice([" ", "\n", ", ", "; ", ":", "", "  \t", "-", "_"]))
    return "".join(out)


KEYWORD_ALPHABET = ["a", "b", "A", "é", "É", " ", "-", "_", ".", "1", "٣", "\u00a0", "\u3000",
                    "\x1c", "σ", "Σ", "ς", "k", "\u212a", "+", "&", "(", "ß"]
KEYWORDS = ["ab", "a b", "a-b", "a_b", ".a", "é", "éa", "b", "ba", "a  b", "-a", "_a", "1a",
            "σς", "k", "+a", "(a", "a&b", "ß", "ab.", "a.b"]


def check(h):
    rng = random.Random(20240305)

    names = [random_name(rng) for _ in range(3000)] + [
        "John_Smith_CV_2024.pdf", "Resume - Maria Clara Santos (final).docx", "Smith, John.pdf",
        "Smith, John - CV.pdf", "CV.pdf", "Juan Cruz 15", "Juan Cruz 123", "", " ", ",", ", ,",
        "Cruz,Juan,", "a,b", "v2", "2024", "Juan Cruz 2023 final 12"]
    h.compare("clean_person_name", names, lambda n: [n], clean)
    h.compare("is_plausible_name", names, lambda n: [n], plausible)

    derive_cases = []
    for _ in range(1500):
        atts = [random_name(rng) for _ in range(rng.randint(0, 3))]
        frm = rng.choice([None, "", "jobs@example.com", "<a_b@x.org>",
                          random_name(rng) + " <x@y.org>", random_name(rng),
                          "\"Cruz, Juan\" <j@x.org>", "Jos\u00e9 Cruz <j@x.org>"])
        subject = rng.choice(["", "Re: ", "Fwd: ", "Application: "]) + random_name(rng)
        derive_cases.append((atts, frm, subject))
    h.compare("derive_applicant_name", derive_cases, lambda c: list(c), lambda c: derive(*c))

    cvs = [random_cv(rng) for _ in range(2000)]
    keyword_sets = [[], ["data analyst"], [" Data-Analyst "], ["straße"], ["  "], ["C++"]]
    signal_cases = [(cv, rng.choice(keyword_sets)) for cv in cvs]
    h.compare("cv_signals", signal_cases, lambda c: list(c), lambda c: signals(*c))

    detect_cases = []
    for _ in range(1500):
        subject = random_name(rng) if rng.random() < 0.5 else rng.choice(APPLICATION_WORDS)
        body = rng.choice(["", "hello", "Please  find\nattached", random_cv(rng)])
        atts = [random_name(rng) for _ in range(rng.randint(0, 2))]
        links = [] if rng.random() < 0.9 else ["https://drive.google.com/d/x"]
        detect_cases.append((subject, body, atts, links, random_cv(rng),
                             rng.choice(keyword_sets)))
    h.compare("detect_applicant", detect_cases, lambda c: list(c), lambda c: detect(*c))

    word_cases = []
    for _ in range(6000):
        keyword = rng.choice(KEYWORDS)
        pieces = ["".join(rng.choice(KEYWORD_ALPHABET) for _ in range(rng.randint(0, 5)))
                  for _ in range(3)]
        if rng.random() < 0.5:  # the keyword itself, case changed, with another separator
            occurrence = rng.choice(["-", "_", " \x1c", "\u3000"]).join(keyword.split())
            pieces[1] = occurrence.upper() if rng.random() < 0.5 else occurrence
        word_cases.append((keyword, "".join(pieces)))
    h.compare("matches_at_word_start", word_cases, lambda c: list(c), lambda c: word_start(*c))

    texts = [random_name(rng) for _ in range(500)] + ["&#32;x&#10;", "a&nbsp;&nbsp;b", "&amp;lt;"]
    h.compare("normalize_text", texts, lambda t: [t], normalize)
