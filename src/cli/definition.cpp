/*
 * Builds the tessivo command-line definition, made of the global options, the mailbox subcommands
 * with their shared filter options, and the accounts group, and reads a parsed command back into
 * typed Cli and FilterArgs values. The definition gives options validators, defaults and
 * allowed-value sets, so the readers later convert without checking again and treat an absent or
 * unknown value as an internal fault. The value sets kMatchModes, kSearchFields and kLayouts serve
 * both sides: they list the allowed values, and a value's position in its set becomes the enum
 * value that read_cli and read_filter_options produce.
 */
#include "cli/definition.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>

#include "error.hpp"
#include "pystr.hpp"

namespace tessivo::cli {
namespace {

using namespace std::string_literals;

// The position of each name is cast straight to MatchMode, SearchFields or Layout, so the order
// here must follow the enum order.
constexpr std::array<std::string_view, 2> kMatchModes{"any", "all"};
constexpr std::array<std::string_view, 5> kSearchFields{"subject", "body", "cv", "both", "all"};
constexpr std::array<std::string_view, 2> kLayouts{"folder", "flat"};

template <size_t N>
std::vector<std::string> names_of(const std::array<std::string_view, N>& set) {
    return {set.begin(), set.end()};
}

// A flag takes no value, so it has no value name.
ArgDef flag(std::string id, std::string long_name, std::string help) {
    ArgDef arg;
    arg.id = std::move(id);
    arg.long_name = std::move(long_name);
    arg.kind = ArgKind::Flag;
    arg.help = std::move(help);
    return arg;
}

ArgDef value(std::string id, std::string long_name, std::string value_name, ArgKind kind,
             std::string help) {
    ArgDef arg;
    arg.id = std::move(id);
    arg.long_name = std::move(long_name);
    arg.value_name = std::move(value_name);
    arg.kind = kind;
    arg.help = std::move(help);
    return arg;
}

// A positional has no long name and must be given exactly once.
ArgDef positional(std::string id, std::string value_name) {
    ArgDef arg;
    arg.id = std::move(id);
    arg.value_name = std::move(value_name);
    arg.kind = ArgKind::Single;
    arg.required = true;
    return arg;
}

// Decimal integers as the option values read them: an optional sign, then ASCII digits only.
template <typename Int>
std::optional<std::string> integer_reason(std::string_view text) {
    // Returns the reason a text is rejected, or no reason when it is a valid Int.
    if (text.empty()) return "cannot parse integer from empty string"s;
    bool negative = text[0] == '-';
    std::string_view digits = text;
    if (text[0] == '+' || text[0] == '-') digits.remove_prefix(1);
    // A lone sign is rejected, and so is a minus sign for an unsigned type: "-5" is refused for
    // the limit option.
    if (digits.empty() || (negative && std::is_unsigned_v<Int>)) {
        return "invalid digit found in string"s;
    }
    // Only ASCII digits are allowed, so " 3", "1_000" and "0x10" are all rejected here and never
    // reach from_chars.
    for (char c : digits) {
        if (c < '0' || c > '9') return "invalid digit found in string"s;
    }
    Int parsed{};
    // from_chars does not accept a leading '+', so the digits are rebuilt with only a minus sign:
    // "+42" is read as "42".
    std::string signed_text = negative ? "-" + std::string(digits) : std::string(digits);
    auto [end, ec] =
        std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), parsed);
    // Overflow is the one failure left after the digit check; for int64_t, "99999999999999999999"
    // gives the too-large reason.
    if (ec == std::errc::result_out_of_range) {
        return negative ? "number too small to fit in target type"s
                        : "number too large to fit in target type"s;
    }
    return std::nullopt;
}

template <typename Int>
Int parse_integer(std::string_view text) {
    // Expects text that integer_reason has already accepted; the '+' is stripped for from_chars,
    // and a failed parse leaves 0.
    std::string digits(text.starts_with('+') ? text.substr(1) : text);
    Int parsed{};
    std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
    return parsed;
}

std::optional<std::string> date_reason(std::string_view text) {
    // Validation uses the same parser as reading, so any text accepted here later parses into a
    // date.
    if (parse_date_arg(text)) return std::nullopt;
    return "use YYYY-MM-DD, e.g. 2026-10-19"s;
}

constexpr std::array<std::string_view, 12> kMonthNames{
    "january", "february", "march",     "april",   "may",      "june",
    "july",    "august",   "september", "october", "november", "december"};

// Reads one date against a strftime-like format of %Y, %m, %d, %b, %B and literal characters.
// The format must take the whole text.
std::optional<std::chrono::year_month_day> match_date(std::string_view text,
                                                      std::string_view format) {
    int year = 0;
    unsigned month = 0, day = 0;
    size_t pos = 0;
    // Reads greedily up to max digits and fails only when no digit is found; "2026-1-5" is
    // accepted, because the month stops at the '-'.
    auto digits = [&](size_t max, unsigned& out) {
        size_t start = pos;
        out = 0;
        while (pos < text.size() && pos - start < max && text[pos] >= '0' && text[pos] <= '9') {
            out = out * 10 + static_cast<unsigned>(text[pos++] - '0');
        }
        return pos > start;
    };
    for (size_t f = 0; f < format.size(); ++f) {
        if (format[f] != '%') {
            if (pos >= text.size() || text[pos] != format[f]) return std::nullopt;
            ++pos;
            continue;
        }
        // Every '%' in the formats given to this function is followed by a specifier, so the index
        // never runs past the format.
        char spec = format[++f];
        if (spec == 'Y') {
            unsigned y = 0;
            if (!digits(4, y)) return std::nullopt;
            year = static_cast<int>(y);
        } else if (spec == 'm') {
            if (!digits(2, month)) return std::nullopt;
        } else if (spec == 'd') {
            if (!digits(2, day)) return std::nullopt;
        } else {
            // %b takes the three-letter abbreviation, %B the full name; case is ignored.
            size_t start = pos;
            while (pos < text.size() && std::isalpha(static_cast<unsigned char>(text[pos]))) ++pos;
            // The letters are lowercased before comparison: "Oct" matches %b, "October" matches
            // %B, and "Sept" matches neither.
            const std::string word = pystr::ascii_lower(text.substr(start, pos - start));
            month = 0;
            for (size_t m = 0; m < kMonthNames.size(); ++m) {
                std::string_view name = kMonthNames[m];
                if (spec == 'b' ? word == name.substr(0, 3) : word == name) month = m + 1;
            }
            if (month == 0) return std::nullopt;
        }
    }
    // Text left over after the format, such as "2026-10-19x", rejects the date.
    if (pos != text.size()) return std::nullopt;
    std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month),
                                     std::chrono::day(day)};
    // ok() rejects impossible dates: "31/04/2026" reads as day 31 of April and gives no date.
    if (!date.ok()) return std::nullopt;
    return date;
}

// Reading a value in a way its definition does not allow is a broken invariant.
[[noreturn]] void access_mismatch(std::string_view id, std::string_view reason) {
    // Declared noreturn, so callers such as index_of and take_text need no value after calling it.
    internal_fault(fmt::format("Mismatch between definition and access of `{}`. {}", id, reason));
}

template <size_t N>
size_t index_of(const std::array<std::string_view, N>& set, std::string_view id,
                std::string_view value) {
    // A value outside the set should already have been refused through possible_values, so
    // reaching the end is treated as an internal fault and not as a user error.
    for (size_t i = 0; i < N; ++i) {
        if (set[i] == value) return i;
    }
    access_mismatch(id, fmt::format("'{}' is not one of its values", value));
}

// Typed readers of one parsed option. Absent repeatable options and flags read as empty and
// off; a single value that must be there (a default or a required option) faults when absent.
const std::vector<std::string>& values_of(const ParsedCommand& parsed, std::string_view id) {
    // The empty vector is static so that the returned reference stays valid after the call.
    static const std::vector<std::string> none;
    const auto* values = parsed.get(id);
    return values ? *values : none;
}

// A flag is read by whether it is present alone.
bool take_flag(const ParsedCommand& parsed, std::string_view id) {
    return parsed.has(id);
}

std::optional<std::string> take_optional(const ParsedCommand& parsed, std::string_view id) {
    const auto& values = values_of(parsed, id);
    if (values.empty()) return std::nullopt;
    // Single-value options record one value; only the first is read.
    return values.front();
}

std::string take_text(const ParsedCommand& parsed, std::string_view id) {
    auto value = take_optional(parsed, id);
    // Used only for options that have a default or are required, so an absent value means the
    // definition and the readers disagree.
    if (!value) {
        access_mismatch(id, "the value was not recorded");
    }
    return *value;
}

}  // namespace

std::optional<std::chrono::year_month_day> parse_date_arg(std::string_view text) {
    // Formats are tried in order and the first match wins; day-first forms accept "19/10/2026",
    // "19 Oct 2026" and "19 October 2026".
    for (std::string_view format : {"%Y-%m-%d", "%d/%m/%Y", "%d %b %Y", "%d %B %Y"}) {
        if (auto date = match_date(text, format)) return date;
    }
    return std::nullopt;
}

CommandDef& add_filter_options(CommandDef& command) {
    // Keyword may be given more than once and is also reachable as -k.
    ArgDef keyword = value("keyword", "keyword", "KEYWORD", ArgKind::Multiple,
                           "Keyword/phrase to match in subject+body. Repeat or comma-separate");
    keyword.short_name = 'k';
    command.args.push_back(std::move(keyword));

    ArgDef since =
        value("since", "since", "SINCE", ArgKind::Single, "Start date inclusive (YYYY-MM-DD)");
    // Since and until share the date validator, so read_filter_options can parse them without
    // checking again.
    since.validate = date_reason;
    command.args.push_back(std::move(since));
    ArgDef until =
        value("until", "until", "UNTIL", ArgKind::Single, "End date inclusive (YYYY-MM-DD)");
    until.validate = date_reason;
    command.args.push_back(std::move(until));

    ArgDef days = value("days", "days", "DAYS", ArgKind::Single,
                        "Shortcut for --since: only the last N days (local midnight). Cannot be "
                        "combined with --since");
    // Days is checked as a signed 64-bit integer, while limit below is unsigned, so a negative
    // limit is refused.
    days.validate = integer_reason<int64_t>;
    command.args.push_back(std::move(days));

    // The id "match_" differs from the long name "match", and the readers look it up by that id;
    // it has no help text.
    ArgDef match = value("match_", "match", "MATCH", ArgKind::Single, "");
    match.default_value = "any";
    match.possible_values = names_of(kMatchModes);
    command.args.push_back(std::move(match));

    ArgDef fields = value("fields", "in", "FIELDS", ArgKind::Single,
                          "Where to look for keywords. cv reads inside PDF/DOCX/TXT attachments; "
                          "all = subject + body + cv");
    fields.default_value = "both";
    fields.possible_values = names_of(kSearchFields);
    command.args.push_back(std::move(fields));

    command.args.push_back(flag("no_cv_text", "no-cv-text",
                                "Do not read inside CV attachments (matches subject/body/filenames "
                                "only)"));
    command.args.push_back(
        flag("no_ocr", "no-ocr", "Do not read scanned or photo CVs with Tesseract OCR"));
    command.args.push_back(
        flag("has_attachments", "has-attachments", "Only emails with attachments"));
    command.args.push_back(
        flag("has_cv", "has-cv", "Only emails with an attachment or a Google Drive link"));
    command.args.push_back(flag("applicants_only", "applicants-only",
                                "Only emails that look like applications (CV/resume language, "
                                "name-like file, or Drive link)"));
    command.args.push_back(
        value("exclude_sender", "exclude-sender", "EXCLUDE_SENDER", ArgKind::Multiple,
              "Skip mail from this address, e.g. your own replies. Repeat or comma-separate"));

    ArgDef limit =
        value("limit", "limit", "LIMIT", ArgKind::Single, "Stop after N matches (0 = no limit)");
    // The default makes limit always present, which take_text in read_filter_options relies on.
    limit.default_value = "0";
    limit.validate = integer_reason<uint64_t>;
    command.args.push_back(std::move(limit));
    return command;
}

CommandDef build_cli() {
    CommandDef root;
    root.name = "tessivo";
    root.about =
        "Find job applications in your Thunderbird mailbox and file them by applicant. Read-only.";
    root.args.push_back(flag("version", "version", "Show the version and exit"));
    root.args.push_back(flag("json", "json", "Machine-readable JSON on stdout"));
    root.args.push_back(
        value("mailbox", "mailbox", "FILE", ArgKind::Multiple,
              "Thunderbird mbox file (default: every INBOX found in the Thunderbird profiles)"));
    root.args.push_back(
        value("account", "account", "ACCOUNT", ArgKind::Single,
              "Read a saved browser-signed-in mailbox by address, e.g. recruiting@example.com"));
    ArgDef quiet = flag("quiet", "quiet", "No progress messages on stderr");
    quiet.short_name = 'q';
    root.args.push_back(std::move(quiet));

    auto sub = [](std::string name, std::string about) {
        CommandDef c;
        c.name = std::move(name);
        c.about = std::move(about);
        return c;
    };
    root.subcommands.push_back(
        sub("mailboxes", "List Thunderbird INBOX files that can be searched"));
    CommandDef search = sub("search", "List emails matching a date range and keywords");
    // add_filter_options returns the same object it was given, so this moves the filled search
    // into the list.
    root.subcommands.push_back(std::move(add_filter_options(search)));
    CommandDef links =
        sub("links", "List Google Drive / Docs CV links found in matching email bodies");
    root.subcommands.push_back(std::move(add_filter_options(links)));

    CommandDef index = sub("index",
                           "Write a CSV index (sender, email, subject, date, attachments, Drive "
                           "links) without saving attachments");
    // Index and export take the filter options plus their own required --out, also reachable as
    // -o.
    add_filter_options(index);
    ArgDef index_out = value("out", "out", "OUT", ArgKind::Single, "CSV file to write");
    index_out.short_name = 'o';
    index_out.required = true;
    index.args.push_back(std::move(index_out));
    root.subcommands.push_back(std::move(index));

    CommandDef exp =
        sub("export",
            "Export matching emails + attachments (one ref per applicant) and write index.csv");
    add_filter_options(exp);
    ArgDef export_out =
        value("out", "out", "OUT", ArgKind::Single, "Export folder, e.g. ~/Downloads/OPS_oct23");
    export_out.short_name = 'o';
    export_out.required = true;
    exp.args.push_back(std::move(export_out));
    exp.args.push_back(value("prefix", "prefix", "PREFIX", ArgKind::Single,
                             "Applicant ref prefix, e.g. OPS (default: from the first keyword)"));
    ArgDef layout = value("layout", "layout", "LAYOUT", ArgKind::Single,
                          "folder: one subfolder per applicant; flat: all files in one folder, "
                          "prefixed");
    layout.default_value = "folder";
    layout.possible_values = names_of(kLayouts);
    exp.args.push_back(std::move(layout));
    exp.args.push_back(
        flag("no_body", "no-body", "Do not save the email text alongside attachments"));
    root.subcommands.push_back(std::move(exp));

    CommandDef accounts =
        sub("accounts", "Manage saved mail accounts that sign in through the browser");
    // Requiring an action is what allows read_cli to dereference the accounts subcommand without
    // checking it.
    accounts.subcommand_required = true;
    CommandDef add =
        sub("add", "Open the browser, sign in, and save the mailbox for later commands");
    ArgDef provider = value("provider", "provider", "PROVIDER", ArgKind::Single,
                            "Mailbox provider to sign in with");
    provider.required = true;
    provider.possible_values = {"microsoft", "google"};
    add.args.push_back(std::move(provider));
    ArgDef label = value("label", "label", "LABEL", ArgKind::Single,
                         "Optional label (default: the email address)");
    // An empty default keeps label present, so take_text in read_cli finds a value when --label is
    // not given.
    label.default_value = "";
    add.args.push_back(std::move(label));
    add.args.push_back(
        flag("replace", "replace", "Replace an existing saved account for the same address"));
    accounts.subcommands.push_back(std::move(add));
    accounts.subcommands.push_back(
        sub("list", "List saved accounts, their provider, and their sign-in state"));
    CommandDef login =
        sub("login", "Sign in again for an existing account (for example after a revoked token)");
    // Login and remove name the account by a required positional email.
    login.args.push_back(positional("email", "EMAIL"));
    accounts.subcommands.push_back(std::move(login));
    CommandDef remove =
        sub("remove", "Delete a saved account and its encrypted token from this PC");
    remove.args.push_back(positional("email", "EMAIL"));
    remove.args.push_back(flag("yes", "yes", "Do not ask for confirmation"));
    accounts.subcommands.push_back(std::move(remove));
    root.subcommands.push_back(std::move(accounts));
    return root;
}

FilterArgs read_filter_options(const ParsedCommand& parsed) {
    FilterArgs args;
    args.keyword = values_of(parsed, "keyword");
    // The validator has already accepted these dates, so the optional returned by parse_date_arg
    // holds a value here.
    if (auto since = take_optional(parsed, "since")) args.since = parse_date_arg(*since);
    if (auto until = take_optional(parsed, "until")) args.until = parse_date_arg(*until);
    if (auto days = take_optional(parsed, "days")) args.days = parse_integer<int64_t>(*days);
    // The text is mapped to its enum by its position in the value set, for example "all" becomes
    // position 1.
    args.match_ =
        static_cast<MatchMode>(index_of(kMatchModes, "match_", take_text(parsed, "match_")));
    args.fields =
        static_cast<SearchFields>(index_of(kSearchFields, "fields", take_text(parsed, "fields")));
    args.no_cv_text = take_flag(parsed, "no_cv_text");
    args.no_ocr = take_flag(parsed, "no_ocr");
    args.has_attachments = take_flag(parsed, "has_attachments");
    args.has_cv = take_flag(parsed, "has_cv");
    args.applicants_only = take_flag(parsed, "applicants_only");
    args.exclude_sender = values_of(parsed, "exclude_sender");
    args.limit = parse_integer<uint64_t>(take_text(parsed, "limit"));
    return args;
}

Cli read_cli(const ParsedCommand& parsed) {
    Cli cli;
    cli.version = take_flag(parsed, "version");
    cli.json = take_flag(parsed, "json");
    cli.mailbox = values_of(parsed, "mailbox");
    cli.account = take_optional(parsed, "account").value_or("");
    cli.quiet = take_flag(parsed, "quiet");
    // Without a subcommand only the global options are filled, for example when only --version is
    // given.
    if (!parsed.subcommand) return cli;
    const ParsedCommand& sub = *parsed.subcommand;
    if (sub.name == "mailboxes") {
        cli.command = Mailboxes{};
    } else if (sub.name == "search") {
        cli.command = Search{read_filter_options(sub)};
    } else if (sub.name == "links") {
        cli.command = Links{read_filter_options(sub)};
    } else if (sub.name == "index") {
        cli.command = Index{read_filter_options(sub), take_text(sub, "out")};
    } else if (sub.name == "export") {
        cli.command =
            Export{read_filter_options(sub), take_text(sub, "out"), take_optional(sub, "prefix"),
                   static_cast<Layout>(index_of(kLayouts, "layout", take_text(sub, "layout"))),
                   take_flag(sub, "no_body")};
    } else if (sub.name == "accounts") {
        // The definition requires an action under accounts, so one is present here.
        const ParsedCommand& action = *sub.subcommand;
        if (action.name == "add") {
            cli.command = Accounts{Add{take_text(action, "provider"), take_text(action, "label"),
                                       take_flag(action, "replace")}};
        } else if (action.name == "list") {
            cli.command = Accounts{List{}};
        } else if (action.name == "login") {
            cli.command = Accounts{Login{take_text(action, "email")}};
        } else {
            cli.command = Accounts{Remove{take_text(action, "email"), take_flag(action, "yes")}};
        }
    }
    return cli;
}

std::vector<std::string> split_sender_list(std::string_view value) {
    std::vector<std::string> keys;
    for (std::string_view piece : pystr::split_on(value, ',')) {
        std::string key = pystr::to_lower(pystr::trim_whitespace(piece));
        if (!key.empty()) keys.push_back(std::move(key));
    }
    return keys;
}

}  // namespace tessivo::cli
