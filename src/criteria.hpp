#pragma once
// The resolved filter of one mailbox command: built once by the command's handler from its
// options, then read by the scan and the message matcher for the whole command.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessivo {

struct Criteria {
    std::vector<std::string> keywords;         // trimmed, non-empty; order and duplicates kept
    std::vector<std::string> exclude_senders;  // lower-cased, sorted by bytes, unique
    uint64_t limit = 0;                        // 0: no limit
    std::optional<std::chrono::year_month_day> since;  // local dates, both ends inclusive
    std::optional<std::chrono::year_month_day> until;
    bool match_all = false;  // every keyword must match, not just one
    bool in_subject = true;
    bool in_body = true;
    bool in_cv = false;
    bool cv_text = true;  // CV attachments are read at all
    bool cv_ocr = true;   // pictures and image-only PDFs are read by OCR
    bool has_attachments = false;
    bool has_cv = false;  // an attachment or a Drive link
    bool applicants_only = false;
};

}  // namespace tessivo
