#pragma once
// One parsed message against the command's filter: a SearchHit with what matched and what the
// message offers (attachments, Drive links, applicant name and test), or no match.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keywords.hpp"
#include "mime/date.hpp"
#include "mime/message.hpp"
#include "packed.hpp"

namespace tessivo {

struct SearchHit {
    std::string id;  // the message key, set by the scan
    std::string mailbox;
    std::string account;
    std::string date;  // "YYYY-MM-DD hh:mm", or empty
    std::string sender_name;
    std::string sender_email;
    std::string subject;
    std::string applicant_name;
    std::vector<std::string> matched_keywords;  // keyword order, repeats kept
    std::vector<std::string> matched_in;        // of "body", "cv", "subject", sorted
    std::vector<std::string> attachments;
    std::vector<std::string> drive_links;
    bool looks_like_applicant = false;
};

// `headers` is the top-level header list as the scan hands it over (Subject and From are read
// there); `date` the message date, if any.
std::optional<SearchHit> match_message(const CompiledSearch& search, const mime::Message& message,
                                       const std::vector<mime::HeaderField>& headers,
                                       const std::optional<mime::LocalDateTime>& date,
                                       std::string_view mailbox, std::string_view account);

// Google Drive and Docs addresses in the message's text parts that are not attachments, one per
// file id, first occurrence kept, in order of appearance.
std::vector<std::string> extract_drive_links(const mime::Message& message);

// The hit's fields as members of the same names, in field order; the second form moves them.
nlohmann::ordered_json hit_to_json(const SearchHit& hit);
nlohmann::ordered_json hit_to_json(SearchHit&& hit);

// The hit as one packed record, and back: what a command keeps of a hit until its output.
void pack_hit(const SearchHit& hit, PackedWriter& out);
SearchHit unpack_hit(PackedReader& in);

}  // namespace tessivo
