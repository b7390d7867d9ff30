/*
 * Builds the text of the accounts subcommand from pystr helpers. capitalize_words splits on single
 * blanks and case-maps each piece's first character apart from the rest. account_line turns a
 * status into words through it, pads the columns and passes the whole line through terminal_safe.
 * choose_folder picks the folder a new account reads.
 */
#include "cli/accounts_text.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "cli/output.hpp"
#include "pystr.hpp"

namespace tessivo::cli {

std::string capitalize_words(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool first_piece = true;
    for (std::string_view piece : pystr::split_on(text, ' ')) {
        // A blank goes before every piece but the first, empty ones included, so "a  b" splits
        // into "a", "", "b" and keeps both blanks.
        if (!first_piece) out.push_back(' ');
        first_piece = false;
        if (piece.empty()) continue;
        size_t rest = 0;
        // rest ends past the piece's first character, which may span several bytes, so the split
        // never cuts one character in two.
        pystr::next_char(piece, rest);
        out += pystr::to_upper(piece.substr(0, rest));
        out += pystr::to_lower(piece.substr(rest));
    }
    return out;
}

std::string account_line(const nlohmann::ordered_json& summary) {
    const std::string_view status = json_text(summary, "status");
    std::string status_name;
    if (status == "not_available_in_this_version") {
        status_name = "unavailable here";
    } else {
        std::string spaced(status);
        // For example "not_connected" becomes "not connected", then "Not Connected".
        std::ranges::replace(spaced, '_', ' ');
        status_name = capitalize_words(spaced);
    }
    // The texts come from the account file, which another program writes too.
    return fmt::format("{}\n",
                       terminal_safe(fmt::format(
                           "{} {} {} {}", pystr::pad_right(json_text(summary, "email"), 34),
                           pystr::pad_right(capitalize_words(json_text(summary, "provider")), 10),
                           pystr::pad_right(status_name, 14), json_text(summary, "server"))));
}

std::string choose_folder(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        // Compared in upper case, so "Inbox" matches and is returned as the server spelled it.
        if (pystr::to_upper(name) == "INBOX") return name;
    }
    return names.empty() ? std::string("INBOX") : names.front();
}

}  // namespace tessivo::cli
