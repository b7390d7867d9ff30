#pragma once
// The command-line surface of tessivo: the definition tables and the records a parse fills.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/args.hpp"

namespace tessivo::cli {

enum class MatchMode { Any, All };
enum class SearchFields { Subject, Body, Cv, Both, All };
enum class Layout { Folder, Flat };

// The shared filter options as typed; nothing is split, trimmed or checked here.
struct FilterArgs {
    std::vector<std::string> keyword;
    std::optional<std::chrono::year_month_day> since;
    std::optional<std::chrono::year_month_day> until;
    std::optional<int64_t> days;
    MatchMode match_ = MatchMode::Any;
    SearchFields fields = SearchFields::Both;
    bool no_cv_text = false;
    bool no_ocr = false;
    bool has_attachments = false;
    bool has_cv = false;
    bool applicants_only = false;
    std::vector<std::string> exclude_sender;
    uint64_t limit = 0;
};

struct Mailboxes {};
struct Search {
    FilterArgs filter;
};
struct Links {
    FilterArgs filter;
};
struct Index {
    FilterArgs filter;
    std::string out;
};
struct Export {
    FilterArgs filter;
    std::string out;
    std::optional<std::string> prefix;
    Layout layout = Layout::Folder;
    bool no_body = false;
};
struct Add {
    std::string provider;
    std::string label;
    bool replace = false;
};
struct List {};
struct Login {
    std::string email;
};
struct Remove {
    std::string email;
    bool yes = false;
};
using AccountsSubcommand = std::variant<Add, List, Login, Remove>;
struct Accounts {
    AccountsSubcommand action;
};
using Subcommand = std::variant<Mailboxes, Search, Links, Index, Export, Accounts>;

struct Cli {
    bool version = false;
    bool json = false;
    std::vector<std::string> mailbox;
    std::string account;
    bool quiet = false;
    std::optional<Subcommand> command;
};

CommandDef build_cli();
CommandDef& add_filter_options(CommandDef& command);

// "%Y-%m-%d", "%d/%m/%Y", "%d %b %Y", "%d %B %Y", tried in that order.
std::optional<std::chrono::year_month_day> parse_date_arg(std::string_view text);

FilterArgs read_filter_options(const ParsedCommand& parsed);
Cli read_cli(const ParsedCommand& parsed);

// One --exclude-sender value as trimmed, lower-cased, non-empty sender keys, in order.
std::vector<std::string> split_sender_list(std::string_view value);

}  // namespace tessivo::cli
