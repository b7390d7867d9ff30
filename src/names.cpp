/*
 * Picks an applicant's name from attachment file names, the From display name or the subject. Each
 * candidate goes through clean_person_name, which strips extensions, CV words, versions, years and
 * trailing numbers with the regexes below and turns "Surname, Given" round. It then goes through
 * is_plausible_name, which cleans it again and checks word counts, noise words and initials.
 * derive_applicant_name tries the sources in that order and stops at the first name that passes.
 */
#include "names.hpp"

#include <algorithm>
#include <array>

#include "mailtext.hpp"
#include "mime/header.hpp"
#include "pyre.hpp"
#include "pystr.hpp"

namespace tessivo {
namespace {

// An attachment whose lower-cased name contains one of these never names the applicant.
constexpr std::array<std::string_view, 7> kSupportingDocWords = {
    "certificate", "certificate of employment", "coe", "passport", "visa", "training",
    "assessment"};

// A name taken from an attachment whose name contains one of these wins over other names.
constexpr std::array<std::string_view, 3> kPriorityNameWords = {"cv", "resume", "curriculum"};

// A word that, reduced to its letters a-z, is one of these makes a name implausible.
constexpr std::array<std::string_view, 42> kNameNoiseWords = {
    "cv",          "resume",       "curriculum",    "vitae",
    "final",       "latest",       "updated",       "update",
    "new",         "copy",         "draft",         "application",
    "applicant",   "for",          "job",           "position",
    "profile",     "document",     "doc",           "pdf",
    "word",        "engineer",     "fabricator",    "welder",
    "erector",     "supervisor",   "mechanical",    "civil",
    "structural",  "electrical",   "architectural", "architecture",
    "architect",   "construction", "project",       "design",
    "designer",    "version",      "ver",           "file",
    "certificate", "passport"};

// Each pattern is compiled once, on first use, into a function-local static. Group 1 is the text
// before an optional <address>, matched lazily so trailing spaces stay out. A value that begins
// with "<" does not match at all.
const pyre::Regex& display_name_re() {
    static const pyre::Regex re =
        pyre::compile_py_regex(R"(^\s*([^<]+?)(?:\s*<[^>]+>)?\s*$)", false);
    return re;
}
// Anchored at the start, so at most one leading prefix comes off a subject.
const pyre::Regex& reply_prefix_re() {
    static const pyre::Regex re = pyre::compile_py_regex(R"(^(fwd?|re|fw)\s*:\s*)", true);
    return re;
}
// The subject is cut at the first of these words; "for" on its own cuts too.
const pyre::Regex& subject_cut_re() {
    static const pyre::Regex re = pyre::compile_py_regex(
        R"(\b(?:application|applying|candidate|cv|resume|for the position|for)\b)", true);
    return re;
}
// Every type of CV that is read, plain text included, and a few more that applicants send.
const pyre::Regex& file_extension_re() {
    static const pyre::Regex re =
        pyre::compile_py_regex(R"(\.(pdf|docx?|txt|xlsx?|jpg|jpeg|png)$)", true);
    return re;
}
const pyre::Regex& line_break_re() {
    static const pyre::Regex re = pyre::compile_py_regex("[\r\n\t]+", false);
    return re;
}
const pyre::Regex& brackets_re() {
    static const pyre::Regex re = pyre::compile_py_regex(R"([()\[\]{}]+)", false);
    return re;
}
const pyre::Regex& noise_phrase_re() {
    static const pyre::Regex re = pyre::compile_py_regex(
        R"(\b(final|latest|updated|update|new|copy|draft|resume|curriculum vitae|curriculum|)"
        R"(vitae|cv|version|ver|certificate|employment|coe|passport|visa|training|assessment)\b)",
        true);
    return re;
}
const pyre::Regex& version_mark_re() {
    static const pyre::Regex re = pyre::compile_py_regex(R"(\b(v\d+(?:\.\d+)?)\b)", true);
    return re;
}
const pyre::Regex& year_re() {
    static const pyre::Regex re = pyre::compile_py_regex(R"(\b20\d{2}\b)", false);
    return re;
}
// Only digits at the very end match, so a trailing space left by an earlier replacement hides them
// until the next round of the loop in clean_person_name.
const pyre::Regex& long_trailing_number_re() {
    static const pyre::Regex re = pyre::compile_py_regex(R"(\b\d{6,8}\b$)", false);
    return re;
}
const pyre::Regex& short_trailing_number_re() {
    static const pyre::Regex re = pyre::compile_py_regex(R"(\b\d{1,2}\b$)", false);
    return re;
}
// Anything but word characters, apostrophes, spaces and dots becomes a space when the comma parts
// are swapped.
const pyre::Regex& non_name_char_re() {
    static const pyre::Regex re = pyre::compile_py_regex(R"([^\w' .])", false);
    return re;
}
const pyre::Regex& swapped_extension_re() {
    static const pyre::Regex re = pyre::compile_py_regex(R"(\.(pdf|docx?)$)", true);
    return re;
}
const pyre::Regex& swapped_noise_re() {
    static const pyre::Regex re = pyre::compile_py_regex(R"(\b(cv|resume|final|updated)\b)", true);
    return re;
}

// Python's re.sub with a plain replacement text.
std::string replace_all(const pyre::Regex& re, std::string_view text, std::string_view with) {
    // Matches are taken in order and the text between them is copied, so each match is replaced
    // once; with no match the text comes back unchanged.
    std::vector<pyre::Match> matches = re.find_all(text);
    if (matches.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    size_t last = 0;
    for (const pyre::Match& m : matches) {
        out.append(text.substr(last, m.start() - last));
        out.append(with);
        last = m.end();
    }
    out.append(text.substr(last));
    return out;
}

// Whitespace is collapsed first, then spaces, dots, hyphens and underscores are cut from both
// ends.
std::string collapse_and_trim_chars(std::string_view text) {
    return std::string(trim_chars(collapse_whitespace(text), kNameTrimSet));
}

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The word lower-cased, then only its letters a-z ("CV2" gives "cv", "Résumé" gives "rsum").
std::string ascii_letters_of_lower(std::string_view word) {
    std::string lower = pystr::to_lower(word);
    std::erase_if(lower, [](char c) { return c < 'a' || c > 'z'; });
    return lower;
}

// "Santos, Maria": the comma parts turned round; empty when nothing is left.
std::string swap_surname_first(std::string_view surname, std::string_view given) {
    std::string s = replace_all(non_name_char_re(), given, " ");
    s += ' ';
    s += replace_all(non_name_char_re(), surname, " ");
    // The comma parts were taken before the cleaning loop, so the extension and these noise words
    // go again here: "Maria CV" and "Santos" give "Maria CV Santos", then "Maria Santos".
    s = replace_all(swapped_extension_re(), s, "");
    s = replace_all(swapped_noise_re(), s, " ");
    return collapse_and_trim_chars(s);
}

}  // namespace

std::string_view trim_chars(std::string_view text, std::string_view set) {
    size_t first = text.find_first_not_of(set);
    // A text made only of set characters gives an empty view at its end: trim_chars("--",
    // kSubjectTrimSet) is empty.
    if (first == std::string_view::npos) return text.substr(text.size());
    size_t last = text.find_last_not_of(set);
    return text.substr(first, last - first + 1);
}

std::string clean_person_name(std::string_view text) {
    std::string t = normalize_text(text);
    if (t.empty()) return {};
    t = replace_all(file_extension_re(), t, "");
    t = replace_all(line_break_re(), t, " ");

    // Kept before the punctuation goes, for "Surname, Given".
    std::vector<std::string> comma_parts;
    // Split only when a comma is present, each piece trimmed and empty pieces kept, so "Santos,
    // Maria" gives two parts and "a,,b" three.
    if (t.find(',') != std::string::npos) {
        for (std::string_view piece : pystr::split_on(t, ','))
            comma_parts.emplace_back(pystr::trim_whitespace(piece));
    }

    std::ranges::replace_if(
        t, [](char c) { return c == '-' || c == ';' || c == '_'; }, ' ');
    t = replace_all(brackets_re(), t, " ");
    t = collapse_and_trim_chars(t);
    // Repeats until a round changes nothing, because one removal can expose another. "Maria Santos
    // 12 cv" loses "cv" in the first round while "12" sits behind a trailing space. The second
    // round removes "12", and the third changes nothing and stops.
    for (;;) {
        std::string r = replace_all(noise_phrase_re(), t, " ");
        r = replace_all(version_mark_re(), r, " ");
        r = replace_all(year_re(), r, " ");
        r = replace_all(long_trailing_number_re(), r, " ");
        r = replace_all(short_trailing_number_re(), r, " ");
        r = collapse_and_trim_chars(r);
        if (r == t) break;
        t = std::move(r);
    }

    // Exactly two non-empty comma parts replace the cleaned text unless the swap leaves nothing:
    // "Santos, Maria CV.pdf" becomes "Santos, Maria CV" and then "Maria Santos".
    if (comma_parts.size() == 2 && !comma_parts[0].empty() && !comma_parts[1].empty()) {
        std::string swapped = swap_surname_first(comma_parts[0], comma_parts[1]);
        if (!swapped.empty()) t = std::move(swapped);
    }
    return std::string(pystr::trim_whitespace(collapse_whitespace(t)));
}

bool is_plausible_name(std::string_view text) {
    // The text is cleaned again, so callers may pass raw or already cleaned text.
    std::string cleaned = clean_person_name(text);
    if (cleaned.empty()) return false;
    std::vector<std::string_view> words = pystr::split_ws(cleaned);
    auto ascii_letters = [](std::string_view w) {
        return std::ranges::count_if(w, is_ascii_letter);
    };
    auto lettered =
        std::ranges::count_if(words, [&](std::string_view w) { return ascii_letters(w) > 0; });
    // At least two words must hold ASCII letters, and there may be at most six words of any kind,
    // so "Maria" alone fails.
    if (lettered < 2 || words.size() > 6) return false;
    for (std::string_view w : words) {
        // A word matches a noise word by its letters alone: "CV2" reduces to "cv" and rejects the
        // name.
        if (std::ranges::find(kNameNoiseWords, ascii_letters_of_lower(w)) != kNameNoiseWords.end())
            return false;
    }
    // An initial such as "J." is one letter: not a full name.
    return std::ranges::none_of(words, [&](std::string_view w) {
        auto n = ascii_letters(w);
        return n > 0 && n < 2;
    });
}

std::string sender_display_name(const std::vector<mime::HeaderField>& headers) {
    const mime::HeaderField* from = mime::find_header(headers, "From");
    if (from == nullptr) return {};
    std::string f = mime::header_bytes_to_text(from->value);
    // Without a match or without group 1, the whole decoded From value is cleaned instead.
    if (auto m = display_name_re().search(f)) {
        if (auto name = m->group(f, 1)) return clean_person_name(*name);
    }
    return clean_person_name(f);
}

std::string derive_applicant_name(std::span<const std::string> attachment_names,
                                  const std::vector<mime::HeaderField>& headers,
                                  std::string_view subject) {
    // Of the plausible attachment names, the first CV-like one, else the first one.
    std::string first_other;
    for (const std::string& name : attachment_names) {
        std::string lower = pystr::to_lower(name);
        // Matched as substrings of the lower-cased raw name, before any cleaning.
        if (pystr::contains_any(lower, kSupportingDocWords)) continue;
        std::string cleaned = clean_person_name(name);
        if (!is_plausible_name(cleaned)) continue;
        // The first plausible CV-like name returns at once, even when a plausible name without a
        // CV word came earlier.
        if (pystr::contains_any(lower, kPriorityNameWords)) return cleaned;
        if (first_other.empty()) first_other = std::move(cleaned);
    }
    if (!first_other.empty()) return first_other;

    std::string sender = sender_display_name(headers);
    if (is_plausible_name(sender)) return sender;

    const std::string t = normalize_text(subject);
    pyre::CheckedText rest(t);
    // One reply prefix comes off the front, then the subject is cut before its first cut word and
    // trimmed of " -:|": "re: maria santos - application for welder" gives "maria santos".
    if (auto m = reply_prefix_re().search(rest)) rest = rest.substr(m->end());
    if (auto m = subject_cut_re().search(rest)) rest = rest.substr(0, m->start());
    std::string cleaned = clean_person_name(trim_chars(rest.view(), kSubjectTrimSet));
    if (is_plausible_name(cleaned)) return cleaned;
    return "Unknown Applicant";
}

}  // namespace tessivo
