#pragma once
// The text forms of the accounts subcommand: the lines of `accounts list` and the folder that
// a newly added account reads.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessivo::cli {

// Each piece between single blanks with its first character upper-cased and the rest
// lower-cased (full Unicode mappings); the blanks stay in number and place.
std::string capitalize_words(std::string_view text);

// One line of `accounts list` from an account summary: address (34 characters), provider (10)
// and status (14), padded but never cut, then server, joined by blanks; a line end at the end.
std::string account_line(const nlohmann::ordered_json& summary);

// The first name that upper-cases to "INBOX", as the server wrote it; else the first name;
// "INBOX" when there is none.
std::string choose_folder(const std::vector<std::string>& names);

}  // namespace tessivo::cli
