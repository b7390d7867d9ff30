/*
 * Decides whether one parsed message passes the command's compiled filter and, if it does, builds
 * its SearchHit. match_message reads Subject and From from the given headers and drops excluded
 * senders first. It then applies the attachment and CV filters before any body text is read,
 * searches subject, body and CV text for the keywords, and runs the applicant test. Attachment
 * names and Drive links are gathered once and reused. The JSON and packed forms write the same
 * fields in the same order, and unpack_hit reads them back in that order.
 */
#include "search.hpp"

#include <re2/re2.h>

#include <fmt/format.h>
#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <utility>

#include "attachments.hpp"
#include "cv/cv.hpp"
#include "detector.hpp"
#include "htmltext.hpp"
#include "linear_re.hpp"
#include "mailtext.hpp"
#include "mime/fields.hpp"
#include "mime/header.hpp"
#include "mime/payload.hpp"
#include "names.hpp"
#include "pyre.hpp"
#include "pystr.hpp"

namespace tessivo {
namespace {

const pyre::Regex& angle_address_re() {
    static const pyre::Regex re = pyre::compile_py_regex("<([^>]+)>", false);
    return re;
}
// Used only when the From text has no <...> part: a run of word characters, dots, plus and minus,
// then an @, then a dotted domain ending in at least two letters.
const pyre::Regex& sender_email_re() {
    static const pyre::Regex re =
        pyre::compile_py_regex(R"(\b[\w.+-]+@[\w.-]+\.[A-Za-z]{2,}\b)", false);
    return re;
}

// A Drive or Docs address up to whitespace (Python's set) or a bracket or quote character.
const re2::RE2& drive_url_re() {
    // In the format string the first {} takes the whitespace class and the doubled braces become
    // literal braces, so a match stops at whitespace, angle brackets, quotes, parentheses, square
    // brackets or braces; (?i) lets scheme and host be in any case.
    static const LinearRegex re = compile_linear(
        fmt::format(
            "(?i)https?://(?:drive\\.google\\.com|docs\\.google\\.com)/[^{}<>\"'()\\[\\]{{}}]+",
            kPyWhitespaceClass),
        "drive link pattern");
    return *re;
}
// Captures the file id after /d/, after an id= query member, or after /folders/, and only when it
// has at least ten letters, digits, underscores or minus signs.
const re2::RE2& drive_id_re() {
    static const LinearRegex re =
        compile_linear("(?:/d/|[?&]id=|/folders/)([A-Za-z0-9_-]{10,})", "drive id pattern");
    return *re;
}

// The From address: the first <...> content, else the first address-like text; lower-cased.
std::string sender_address(const std::vector<mime::HeaderField>& headers) {
    const mime::HeaderField* from = mime::find_header(headers, "From");
    if (from == nullptr) return {};
    // The whole field is lower-cased before matching, so the address taken from the angle brackets
    // needs only its surrounding whitespace trimmed.
    const std::string f = pystr::to_lower(mime::header_bytes_to_text(from->value));
    const pyre::CheckedText text(f);
    if (auto m = angle_address_re().search(text)) {
        return std::string(pystr::trim_whitespace(*m->group(f, 1)));
    }
    if (auto m = sender_email_re().search(text)) return pystr::to_lower(*m->group(f, 0));
    return {};
}

// `excluded` is sorted.
bool is_excluded(std::string_view address, const std::vector<std::string>& excluded) {
    // The list must be sorted for the binary search to find an entry; the comparison is byte for
    // byte against the already lower-cased sender.
    return std::ranges::binary_search(excluded, address);
}

// hit_to_json for a hit that is read (an lvalue) or given up (an rvalue): its texts are moved
// out of the latter instead of copied.
template <typename Hit>
nlohmann::ordered_json hit_json(Hit&& hit) {
    // Hit is deduced as a reference only for an lvalue argument, so kMove holds just for the
    // rvalue overload; in the lvalue case the members are const and text copies them.
    constexpr bool kMove = !std::is_lvalue_reference_v<Hit>;
    auto text = [](auto& member) -> nlohmann::ordered_json {
        if constexpr (kMove) {
            return std::move(member);
        } else {
            return member;
        }
    };
    auto texts = [&](auto& members) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (auto& member : members) list.push_back(text(member));
        return list;
    };
    // Members are added in SearchHit's field order, and ordered_json keeps that order in the
    // output.
    nlohmann::ordered_json j;
    j["id"] = text(hit.id);
    j["mailbox"] = text(hit.mailbox);
    j["account"] = text(hit.account);
    j["date"] = text(hit.date);
    j["sender_name"] = text(hit.sender_name);
    j["sender_email"] = text(hit.sender_email);
    j["subject"] = text(hit.subject);
    j["applicant_name"] = text(hit.applicant_name);
    j["matched_keywords"] = texts(hit.matched_keywords);
    j["matched_in"] = texts(hit.matched_in);
    j["attachments"] = texts(hit.attachments);
    j["drive_links"] = texts(hit.drive_links);
    j["looks_like_applicant"] = hit.looks_like_applicant;
    return j;
}

std::vector<std::string> attachment_names(const mime::Message& message) {
    std::vector<std::string> names;
    for (attachments::Attachment& a : attachments::list_attachments(message))
        names.push_back(std::move(a.name));
    return names;
}

void add_field(std::vector<std::string>& fields, std::string_view field) {
    if (std::ranges::find(fields, field) == fields.end()) fields.emplace_back(field);
}

void add_drive_links(std::string_view text,
                     std::vector<std::pair<std::string, std::string>>& kept) {
    re2::StringPiece input(text.data(), text.size());
    re2::StringPiece found;
    // With one submatch requested, found holds the whole match; the loop ends when no further
    // address is found in what remains.
    while (drive_url_re().Match(input, 0, input.size(), RE2::UNANCHORED, &found, 1)) {
        std::string_view url(found.data(), found.size());
        // Drops everything up to the end of this match, so the next search starts after it and
        // each address is read once.
        input.remove_prefix(static_cast<size_t>(found.data() + found.size() - input.data()));
        // Trailing sentence punctuation is stripped, so an address that ends a sentence as
        // .../view. is kept as .../view.
        while (!url.empty() &&
               std::string_view(".,!:;>").find(url.back()) != std::string_view::npos)
            url.remove_suffix(1);
        re2::StringPiece id;
        std::string_view key = url;
        // When the address carries a file id, links are compared by that id, so one file reached
        // through /d/<id>/view and through ?id=<id> counts once; otherwise the whole address is
        // the key.
        if (RE2::PartialMatch(re2::StringPiece(url.data(), url.size()), drive_id_re(), &id))
            key = std::string_view(id.data(), id.size());
        // A linear scan over the links kept so far: the first address with a given key wins and
        // keeps its position.
        bool seen = std::ranges::any_of(kept, [&](const auto& k) { return k.first == key; });
        if (!seen) kept.emplace_back(std::string(key), std::string(url));
    }
}

std::string format_date(const std::optional<mime::LocalDateTime>& date) {
    if (!date) return {};
    // Month, day, hour and minute are padded to two digits, so month 3 and minute 5 print as 03
    // and 05; no seconds are written.
    return fmt::format("{}-{:02}-{:02} {:02}:{:02}", date->year, date->month, date->day, date->hour,
                       date->minute);
}

}  // namespace

std::vector<std::string> extract_drive_links(const mime::Message& message) {
    std::vector<std::pair<std::string, std::string>> kept;  // (file id or address, address)
    for (const mime::Message* part : mime::walk_parts(message)) {
        if (mime::content_disposition(part->headers) == "attachment") continue;
        if (mime::content_maintype(*part) != "text") continue;
        std::optional<mime::Bytes> body = mime::decoded_payload(*part);
        if (!body || body->empty()) continue;
        std::optional<std::string> text = decode_text_part(part->headers, body->view());
        if (!text) continue;
        // Markup is scanned as it is, so addresses inside attributes count too.
        if (text->find('&') == std::string::npos) {
            add_drive_links(*text, kept);
        } else {
            // After decoding, an id= member written after &amp; is preceded by a real &, so
            // drive_id_re finds its file id.
            add_drive_links(htmltext::decode_html_entities(*text), kept);
        }
    }
    std::vector<std::string> links;
    links.reserve(kept.size());
    for (auto& [key, url] : kept) links.push_back(std::move(url));
    return links;
}

std::optional<SearchHit> match_message(const CompiledSearch& search, const mime::Message& message,
                                       const std::vector<mime::HeaderField>& headers,
                                       const std::optional<mime::LocalDateTime>& date,
                                       std::string_view mailbox, std::string_view account) {
    const Criteria& c = search.criteria;
    SearchHit hit;
    if (const mime::HeaderField* subject = mime::find_header(headers, "Subject"))
        hit.subject = normalize_header_value(subject->value);
    hit.sender_email = sender_address(headers);
    // An excluded sender ends the match before attachments or any text are read.
    if (is_excluded(hit.sender_email, c.exclude_senders)) return std::nullopt;

    // The attachment filters need no body text: a message they refuse is never read further.
    bool have_attachments = false;
    bool have_links = false;
    if (c.has_attachments || c.has_cv) {
        hit.attachments = attachment_names(message);
        have_attachments = true;
        if (c.has_attachments && hit.attachments.empty()) return std::nullopt;
        // With a CV demanded and no attachment, a Drive link stands in for the CV file; a message
        // with neither is refused, and one with attachments passes here without its links being
        // read.
        if (c.has_cv && hit.attachments.empty()) {
            hit.drive_links = extract_drive_links(message);
            have_links = true;
            if (hit.drive_links.empty()) return std::nullopt;
        }
    }

    // The body text is built only when the body is searched; otherwise it stays empty and the
    // applicant test sees an empty body.
    std::string body = c.in_body ? message_body_text(message) : std::string();
    // The CV text and the applicant test's copies of it are held on a text account of the
    // command's memory gate until the match ends.
    std::optional<cv::MemoryGate::Account> cv_memory;
    cv::MemoryCharge cv_held;
    std::string cv;
    if (c.in_cv && c.cv_text) {
        // cv_held points into the account, and being declared after it, it is released first; both
        // live until match_message returns.
        cv_memory.emplace(search.memory, cv::MemoryGate::Kind::Text);
        cv_held = cv::MemoryCharge(&*cv_memory);
        cv = cv::read_cv_texts(search, message, c.cv_ocr, cv_held);
    }
    // Each text is searched for all keywords at once.
    std::vector<size_t> in_subject, in_body, in_cv;  // the keywords found there
    if (c.in_subject) in_subject = keywords_at_word_start(search, hit.subject);
    if (c.in_body) in_body = keywords_at_word_start(search, body);
    if (c.in_cv && !cv.empty()) in_cv = keywords_at_word_start(search, cv);
    if (!in_subject.empty()) add_field(hit.matched_in, "subject");
    if (!in_body.empty()) add_field(hit.matched_in, "body");
    if (!in_cv.empty()) add_field(hit.matched_in, "cv");
    std::vector<size_t> found;
    // set_union needs each list in ascending order and yields each keyword index once even when it
    // is found in several texts.
    std::ranges::set_union(in_subject, in_body, std::back_inserter(found));
    std::vector<size_t> anywhere;
    std::ranges::set_union(found, in_cv, std::back_inserter(anywhere));
    for (size_t i : anywhere) hit.matched_keywords.push_back(search.patterns[i].keyword);
    // With no keyword patterns the keyword test is skipped; with match_all every pattern must be
    // found somewhere, otherwise one is enough.
    if (!search.patterns.empty()) {
        bool passed = c.match_all ? hit.matched_keywords.size() == search.patterns.size()
                                  : !hit.matched_keywords.empty();
        if (!passed) return std::nullopt;
    }

    // Whatever the filters above did not gather is gathered now, so names and links are each read
    // at most once per message.
    if (!have_attachments) hit.attachments = attachment_names(message);
    if (!have_links) hit.drive_links = extract_drive_links(message);

    // The applicant test gets the CV memory account, or null when no CV text was read; with
    // applicants_only, a message it rejects is dropped.
    hit.looks_like_applicant =
        detect_applicant(hit.subject, body, hit.attachments, hit.drive_links, cv,
                         search.keyword_roles, cv_memory ? &*cv_memory : nullptr);
    if (!hit.looks_like_applicant && c.applicants_only) return std::nullopt;
    // matched_in was filled in subject, body, cv order; sorting gives body, cv, subject.
    std::ranges::sort(hit.matched_in);

    hit.sender_name = sender_display_name(headers);
    // When no display name is found, the raw From text stands in as the name.
    if (hit.sender_name.empty()) {
        if (const mime::HeaderField* from = mime::find_header(headers, "From"))
            hit.sender_name = mime::header_bytes_to_text(from->value);
    }
    hit.date = format_date(date);
    hit.applicant_name = derive_applicant_name(hit.attachments, message.headers, hit.subject);
    hit.mailbox = mailbox;
    hit.account = account;
    return hit;
}

nlohmann::ordered_json hit_to_json(const SearchHit& hit) {
    return hit_json(hit);
}

nlohmann::ordered_json hit_to_json(SearchHit&& hit) {
    return hit_json(std::move(hit));
}

// The order of texts, lists and flag here is the record format: unpack_hit must read them in
// exactly this order, so a field added to one must be added to the other at the same place.
void pack_hit(const SearchHit& hit, PackedWriter& out) {
    for (const std::string* text :
         {&hit.id, &hit.mailbox, &hit.account, &hit.date, &hit.sender_name, &hit.sender_email,
          &hit.subject, &hit.applicant_name}) {
        out.text(*text);
    }
    for (const std::vector<std::string>* texts :
         {&hit.matched_keywords, &hit.matched_in, &hit.attachments, &hit.drive_links}) {
        out.texts(*texts);
    }
    out.flag(hit.looks_like_applicant);
}

SearchHit unpack_hit(PackedReader& in) {
    SearchHit hit;
    for (std::string* text : {&hit.id, &hit.mailbox, &hit.account, &hit.date, &hit.sender_name,
                              &hit.sender_email, &hit.subject, &hit.applicant_name}) {
        *text = in.text();
    }
    for (std::vector<std::string>* texts :
         {&hit.matched_keywords, &hit.matched_in, &hit.attachments, &hit.drive_links}) {
        *texts = in.texts();
    }
    hit.looks_like_applicant = in.flag();
    return hit;
}

}  // namespace tessivo
