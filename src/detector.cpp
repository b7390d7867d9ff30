/*
 * Decides whether a message looks like a job application, trying the cheap tests first. These are
 * application words in the subject or body, then attachment names, then any Drive link, and each
 * can return true at once. Only when all of them fail, and the trimmed CV text has at least 40
 * characters, does cv_signals run. It charges its text copies on the memory account, possibly
 * cutting the text, and returns the signal names found; detect_applicant requires two. The fixed
 * patterns are compiled once, on first use, into function-local statics. KeywordRoles adds the
 * command's keywords as extra role words.
 */
#include "detector.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <unordered_set>

#include "cv/limits.hpp"
#include "mailtext.hpp"
#include "names.hpp"
#include "pystr.hpp"

namespace tessivo {
namespace {

// Tested with pystr::contains_any on the normalized, lower-cased subject or body, not as
// whole-word patterns.
constexpr std::array<std::string_view, 17> kApplicationWords = {"application",
                                                                "applicant",
                                                                "candidate",
                                                                "applying",
                                                                "apply for",
                                                                "resume",
                                                                "curriculum vitae",
                                                                "attached cv",
                                                                "my cv",
                                                                "my resume",
                                                                "please find attached",
                                                                "seeking position",
                                                                "looking for a job",
                                                                "work experience",
                                                                "professional experience",
                                                                "biodata",
                                                                "bio-data"};

// Tested the same way against each normalized, lower-cased attachment name.
constexpr std::array<std::string_view, 5> kCvFilenameWords = {"cv", "resume", "curriculum",
                                                              "bio-data", "biodata"};

constexpr std::array<std::string_view, 9> kExperienceHeadings = {
    "work experience", "professional experience", "employment history", "work history",
    "experience",      "career history",          "employment record",  "positions held",
    "job experience"};

constexpr std::array<std::string_view, 8> kEducationHeadings = {
    "education",      "educational background", "academic background", "academic qualifications",
    "qualifications", "scholastic record",      "tertiary education",  "secondary education"};

// The last entry's leading blank is trimmed away by phrase_patterns.
constexpr std::array<std::string_view, 8> kSkillsHeadings = {
    "skills",           "key skills",     "core competencies", "competencies",
    "technical skills", "special skills", "expertise",         " proficiencies"};

// Matched as whole words through phrase_patterns on the folded CV text, so "cook" matches "cook,"
// but not "cooking".
constexpr std::array<std::string_view, 44> kRoleWords = {
    "operator",   "technician",   "engineer",     "supervisor",  "manager",    "electrician",
    "welder",     "driver",       "helper",       "barista",     "chef",       "cook",
    "baker",      "waiter",       "waitress",     "server",      "cashier",    "clerk",
    "staff",      "crew",         "assistant",    "labourer",    "laborer",    "mechanic",
    "machinist",  "sewing",       "textile",      "caregiver",   "nurse",      "teacher",
    "accountant", "receptionist", "cleaner",      "guard",       "security",   "encoder",
    "checker",    "packer",       "warehouseman", "storekeeper", "dispatcher", "saleslady",
    "salesman",   "promodizer"};

// Counted in characters of the trimmed CV text, not bytes; a shorter text gives false without any
// signal test.
constexpr size_t kMinCvSignalChars = 40;
constexpr size_t kMinCvSignals = 2;

// The most the copies of a CV text made by the signal tests hold at once, per byte of the text:
// its entities decoded and its whitespace collapsed (a buffer grown by doubling and the collapsed
// copy), then lower-cased (up to 3/2 of it, in a buffer grown by doubling) beside the folded copy.
constexpr uint64_t kCopiesPerByte = 8;
// The same for a text that holds "=?", where encoded words are decoded first: that decoder lists
// every line and word of the text, up to 64 bytes (128 while a second list is made) for a word
// of one letter and a line end.
constexpr uint64_t kCopiesPerByteWithEncodedWords = 128;
// A text at the joined-text limit, plus kCopiesPerByte copies of it, must fit under the account
// limit.
static_assert(cv::MAX_CV_JOINED_BYTES * (kCopiesPerByte + 1) <= cv::kTextAccountLimit,
              "a full joined text is tested whole unless it holds encoded words");

const pyre::Regex& year_range_re() {
    // Year ranges such as "2015 to 2018" or "2019 - present". The alternatives are lower case
    // because the pattern runs on the folded text.
    static const pyre::Regex re = pyre::compile_py_regex(
        "(?:19|20)\\d{2}\\s*(?:-|\u2013|\u2014|to|until|till)\\s*"
        "(?:(?:19|20)\\d{2}|present|current|now|date)",
        true);
    return re;
}
const pyre::Regex& month_range_re() {
    // Month-and-year ranges such as "jan 2019 - mar 2021"; the second month is optional, and
    // "dec." with a dot is accepted.
    static const pyre::Regex re = pyre::compile_py_regex(
        "(?:jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec)[a-z]*\\.?\\s*(?:19|20)\\d{2}\\s*"
        "(?:-|\u2013|\u2014|to)\\s*"
        "(?:(?:jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec)[a-z]*\\.?\\s*)?"
        "(?:(?:19|20)\\d{2}|present|current|now|date)",
        true);
    return re;
}
const pyre::Regex& email_signal_re() {
    static const pyre::Regex re = pyre::compile_py_regex(R"([\w.+-]+@[\w-]+\.[\w.-]+)", false);
    return re;
}
const pyre::Regex& phone_re() {
    // Three alternatives: a mobile form starting with 09 or with the 63 code, for example "0917
    // 123 4567"; a number starting with "+"; or a label such as "tel" or "cell no." before eight
    // or more digits and separators. The lookbehinds keep a match from starting inside a word or
    // after "#".
    static const pyre::Regex re = pyre::compile_py_regex(
        R"((?<![\w#])(?:\+?63[\s.-]?|0)9\d{2}[\s.-]?\d{3}[\s.-]?\d{4}(?!\d))"
        R"(|(?<![\w#])\+\d{1,3}[\s.-]?\(?\d{1,4}\)?(?:[\s.-]?\d{2,4}){2,4}(?!\d))"
        R"(|(?<!\w)(?:phone|mobile|mob|tel|telephone|cel|cell|cellphone|contact))"
        R"((?:\s*(?:no|number|#))?\.?\s*[:.-]?\s*\(?\d[\d\s().-]{6,}\d)",
        true);
    return re;
}

const std::vector<pyre::Regex>& experience_patterns() {
    static const std::vector<pyre::Regex> table = phrase_patterns(kExperienceHeadings);
    return table;
}
const std::vector<pyre::Regex>& education_patterns() {
    static const std::vector<pyre::Regex> table = phrase_patterns(kEducationHeadings);
    return table;
}
const std::vector<pyre::Regex>& skills_patterns() {
    static const std::vector<pyre::Regex> table = phrase_patterns(kSkillsHeadings);
    return table;
}
const std::vector<pyre::Regex>& role_patterns() {
    static const std::vector<pyre::Regex> table = phrase_patterns(kRoleWords);
    return table;
}

// Normalizes and lower-cases the text before the substring test, so case differences do not hide a
// word.
bool has_application_words(std::string_view text) {
    return pystr::contains_any(pystr::to_lower(normalize_text(text)), kApplicationWords);
}

}  // namespace

// Lookarounds are used instead of \b, so a phrase ending in a non-word character still needs no
// word character after it. For example, "my cv" does not match "my cvs".
pyre::Regex whole_word_regex(std::string_view phrase) {
    std::string pattern = "(?<!\\w)";
    pyre::append_escaped(pattern, phrase);
    pattern += "(?!\\w)";
    return pyre::compile_py_regex(pattern, false);
}

std::vector<pyre::Regex> phrase_patterns(std::span<const std::string_view> phrases) {
    std::vector<pyre::Regex> out;
    out.reserve(phrases.size());
    for (std::string_view phrase : phrases)
        out.push_back(whole_word_regex(pystr::trim_whitespace(phrase)));
    return out;
}

bool any_matches(std::span<const pyre::Regex> patterns, const pyre::CheckedText& text) {
    return std::ranges::any_of(patterns, [&](const pyre::Regex& re) { return re.is_match(text); });
}

// Blank keywords and words that fold to one already seen are skipped, so the entries of `literals`
// and `patterns_` line up by index, and a set index names the pattern at that index.
KeywordRoles::KeywordRoles(std::span<const std::string> keywords, int64_t set_memory) {
    std::vector<std::string> literals;  // the distinct words, as patterns of the set
    std::unordered_set<std::string> seen;
    for (const std::string& keyword : keywords) {
        const std::string_view trimmed = pystr::trim_whitespace(keyword);
        if (trimmed.empty()) continue;
        std::string word = pystr::lowercase_with_folds(trimmed);
        if (!seen.insert(word).second) continue;
        // QuoteMeta makes the set look for each word literally, even when it holds regex
        // characters.
        literals.push_back(RE2::QuoteMeta(re2::StringPiece(word.data(), word.size())));
        // The whole-word regex is built only when any_matches first asks for this word; the lambda
        // owns the folded word.
        patterns_.emplace_back([word = std::move(word)] { return whole_word_regex(word); });
    }
    // With fewer than kMinRoleSetWords distinct words, no set is built and every pattern is tried
    // in turn.
    if (patterns_.size() >= kMinRoleSetWords)
        set_ = LinearSet::build(literals, set_memory, "role word pattern");
}

bool KeywordRoles::any_matches(const pyre::CheckedText& folded) const {
    auto matches = [&](size_t i) { return patterns_[i]->is_match(folded); };
    std::vector<int> candidates;
    // A word that occurs nowhere in the text does not occur as a whole word.
    if (set_ && folded.valid() && set_->find(folded.view(), candidates)) {
        // A candidate only shows that the word occurs somewhere; its whole-word pattern confirms
        // it, so "cook" inside "cooking" is rejected here.
        return std::ranges::any_of(candidates,
                                   [&](int i) { return matches(static_cast<size_t>(i)); });
    }
    for (size_t i = 0; i < patterns_.size(); ++i) {
        if (matches(i)) return true;
    }
    return false;
}

KeywordRoles keyword_role_patterns(std::span<const std::string> keywords) {
    return KeywordRoles(keywords);
}

std::vector<std::string_view> cv_signals(std::string_view cv, const KeywordRoles& keyword_roles,
                                         cv::MemoryGate::Account* memory) {
    // The charge depends on whether "=?" occurs anywhere. A 10,000-byte text without it is charged
    // 80,000 bytes; with it, 1,280,000.
    const uint64_t per_byte =
        cv.find("=?") == std::string_view::npos ? kCopiesPerByte : kCopiesPerByteWithEncodedWords;
    cv::MemoryCharge copies(memory);
    if (!copies.set(cv.size() * per_byte)) {
        // Deterministic: what the account refuses depends on this message alone.
        cv = pystr::utf8_prefix(cv,
                                static_cast<size_t>((memory->limit() - memory->held()) / per_byte));
        // The second charge can still fail, and then no signal is reported.
        if (!copies.set(cv.size() * per_byte)) return {};
    }
    // Normalized and folded once; every pattern run on `x` expects this lower-case form.
    const std::string folded = pystr::lowercase_with_folds(normalize_text(cv));
    // Every pattern below runs on one of these two texts, checked once.
    const pyre::CheckedText x(folded);
    const pyre::CheckedText as_read(cv);
    std::vector<std::string_view> found;
    // The order of these tests fixes the order of the returned names.
    if (any_matches(experience_patterns(), x)) found.push_back("experience");
    if (any_matches(education_patterns(), x)) found.push_back("education");
    if (any_matches(skills_patterns(), x)) found.push_back("skills");
    if (year_range_re().is_match(x) || month_range_re().is_match(x)) found.push_back("dates");
    // Addresses and numbers are looked for in the text as read, not in the folded one.
    if (email_signal_re().is_match(as_read) || phone_re().is_match(as_read))
        found.push_back("contact");
    // Either the built-in role words or any keyword of the command counts as the one "role"
    // signal.
    if (any_matches(role_patterns(), x) || keyword_roles.any_matches(x)) found.push_back("role");
    return found;
}

bool detect_applicant(std::string_view subject, std::string_view body,
                      std::span<const std::string> attachments,
                      std::span<const std::string> drive_links, std::string_view cv,
                      const KeywordRoles& keyword_roles, cv::MemoryGate::Account* memory) {
    // Any hit in the subject or body returns true before attachments or the CV are looked at, so
    // no memory is charged for such messages.
    if (has_application_words(subject) || has_application_words(body)) return true;
    for (const std::string& name : attachments) {
        if (pystr::contains_any(pystr::to_lower(normalize_text(name)), kCvFilenameWords))
            return true;
        // A name that is_plausible_name accepts also counts, even without CV words in it.
        if (is_plausible_name(name)) return true;
    }
    // A single Drive link is enough.
    if (!drive_links.empty()) return true;
    std::string_view t = pystr::trim_whitespace(cv);
    // For example, a trimmed CV text of 39 characters gives false at once.
    if (pystr::count_chars(t) < kMinCvSignalChars) return false;
    // Any two signals suffice, for example "experience" and "dates".
    return cv_signals(t, keyword_roles, memory).size() >= kMinCvSignals;
}

}  // namespace tessivo
