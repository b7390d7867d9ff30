/*
 * Parses command-line words against a tree of CommandDef and renders the matching help and error
 * texts. parse_args builds a Parser, which rejects any argument that is not valid UTF-8. It then
 * runs parse_level, which walks the words of one command level, records values into a
 * ParsedCommand and recurses into a named subcommand with the same word position and chain of
 * commands. Help ends parsing with exit code 0 and errors end it with code 2, both as ParseExit
 * texts. Paint adds ANSI styling only when colour_wanted, fed from environment variables and the
 * terminal, turned it on.
 */
#include "cli/args.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "error.hpp"
#include "pystr.hpp"

namespace tessivo::cli {

// A pointer into values, or null when nothing was recorded under id; it stays valid only while
// values is not changed.
const std::vector<std::string>* ParsedCommand::get(std::string_view id) const {
    auto found = values.find(id);
    return found == values.end() ? nullptr : &found->second;
}

namespace {

constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";

// ANSI styling that collapses to plain text when colour is off.
struct Paint {
    bool on;
    std::string wrap(std::string_view text, std::string_view code) const {
        if (!on) return std::string(text);
        // code holds the SGR parameters, for example "1;31" for bold red; the reset after the text
        // ends the style.
        return fmt::format("\x1b[{}m{}\x1b[0m", code, text);
    }
    std::string header(std::string_view t) const { return wrap(t, "1;4"); }
    std::string literal(std::string_view t) const { return wrap(t, "1"); }
    std::string error(std::string_view t) const { return wrap(t, "1;31"); }
    // What the user typed, shown in an error: a long value is cut to its ends.
    std::string invalid(std::string_view t) const { return wrap(excerpt(t), "33"); }
    std::string valid(std::string_view t) const { return wrap(t, "32"); }
};

// "--name <VALUE>", "-k, --keyword <KEYWORD>" without the indentation, or "<NAME>".
std::string arg_display(const ArgDef& arg) {
    // A positional shows only its value name, and a flag has no value part.
    if (arg.positional()) return fmt::format("<{}>", arg.value_name);
    std::string out = fmt::format("--{}", arg.long_name);
    if (arg.kind != ArgKind::Flag) out += fmt::format(" <{}>", arg.value_name);
    return out;
}

// Program name, then the name of each command in the chain, then required options, then
// positionals (required in <>, optional in []), then the subcommand placeholder. With chain
// {accounts, list} it reads "PROG accounts list [OPTIONS]".
std::string usage_line(const CommandDef& cmd, const std::vector<const CommandDef*>& chain,
                       std::string_view program, const Paint& paint) {
    std::string out = std::string(program);
    for (const CommandDef* c : chain) out += " " + c->name;
    out += " [OPTIONS]";  // every command has at least -h
    for (const ArgDef& arg : cmd.args) {
        if (arg.required && !arg.positional()) out += " " + arg_display(arg);
    }
    for (const ArgDef& arg : cmd.args) {
        if (arg.positional()) {
            out += arg.required ? fmt::format(" <{}>", arg.value_name)
                                : fmt::format(" [{}]", arg.value_name);
        }
    }
    if (!cmd.subcommands.empty()) out += cmd.subcommand_required ? " <COMMAND>" : " [COMMAND]";
    return fmt::format("{} {}", paint.header("Usage:"), paint.literal(out));
}

std::string option_spec(const ArgDef& arg, const Paint& paint) {
    // Four blanks when there is no short name, the width of "-k, ", so all long names line up.
    std::string head = arg.short_name ? fmt::format("-{}, ", arg.short_name) : std::string("    ");
    // Only the head and name are painted bold, so for value options the "<VALUE>" part is built
    // apart and added unpainted.
    std::string name = arg.kind == ArgKind::Flag || arg.positional()
                           ? arg_display(arg)
                           : fmt::format("--{}", arg.long_name);
    std::string value = arg.kind != ArgKind::Flag && !arg.positional()
                            ? fmt::format(" <{}>", arg.value_name)
                            : std::string();
    return paint.literal(head + name) + value;
}

// The uncoloured form is used to measure column widths, since escape codes would count as
// characters.
std::string option_spec_plain(const ArgDef& arg) {
    return option_spec(arg, Paint{false});
}

// The help text, then "[default: ...]" and "[possible values: ...]", each joined by one blank; a
// bare default gives just "[default: 10]".
std::string option_help(const ArgDef& arg) {
    std::string help = arg.help;
    auto add = [&](const std::string& part) {
        if (!help.empty()) help += ' ';
        help += part;
    };
    if (arg.default_value) add(fmt::format("[default: {}]", *arg.default_value));
    if (!arg.possible_values.empty()) {
        add(fmt::format("[possible values: {}]", fmt::join(arg.possible_values, ", ")));
    }
    return help;
}

// Added to every command's options in the help text; parsing itself answers -h and --help without
// this ArgDef.
ArgDef help_flag() {
    ArgDef help;
    help.id = "help";
    help.short_name = 'h';
    help.long_name = "help";
    help.help = "Print help";
    return help;
}

std::string render_help_for(const CommandDef& cmd, const std::vector<const CommandDef*>& chain,
                            std::string_view program, const Paint& paint) {
    std::string out;
    if (!cmd.about.empty()) out += cmd.about + "\n\n";
    out += usage_line(cmd, chain, program, paint) + "\n";

    if (!cmd.subcommands.empty()) {
        // Starts at 4 so the "help" row fits even when every subcommand name is shorter.
        size_t width = 4;  // "help"
        for (const CommandDef& sub : cmd.subcommands) width = std::max(width, sub.name.size());
        out += "\n" + paint.header("Commands:") + "\n";
        auto row = [&](std::string_view name, std::string_view about) {
            out += fmt::format("  {}{}  {}\n", paint.literal(name),
                               std::string(width - name.size(), ' '), about);
        };
        for (const CommandDef& sub : cmd.subcommands) row(sub.name, sub.about);
        // The help pseudo-subcommand is always listed last.
        row("help", kHelpAbout);
    }

    std::vector<const ArgDef*> positionals;
    // Options are copied rather than pointed to, because help_flag() returns a temporary that is
    // appended here.
    std::vector<ArgDef> options;
    for (const ArgDef& arg : cmd.args) {
        if (arg.positional()) {
            positionals.push_back(&arg);
        } else {
            options.push_back(arg);
        }
    }
    options.push_back(help_flag());

    // One width for both sections, so Arguments and Options align to the widest spec of either,
    // counted in characters.
    size_t width = 0;
    for (const ArgDef* arg : positionals)
        width = std::max(width, pystr::count_chars(arg_display(*arg)));
    for (const ArgDef& arg : options)
        width = std::max(width, pystr::count_chars(option_spec_plain(arg)));

    // Padding comes from the plain spec because the painted one holds escape codes; a row with no
    // help gets no padding.
    auto row = [&](const std::string& spec_plain, const std::string& spec, std::string help) {
        if (help.empty()) {
            out += fmt::format("  {}\n", spec);
        } else {
            out += fmt::format("  {}{}  {}\n", spec,
                               std::string(width - pystr::count_chars(spec_plain), ' '), help);
        }
    };
    if (!positionals.empty()) {
        out += "\n" + paint.header("Arguments:") + "\n";
        for (const ArgDef* arg : positionals) {
            row(arg_display(*arg), paint.literal(arg_display(*arg)), option_help(*arg));
        }
    }
    out += "\n" + paint.header("Options:") + "\n";
    for (const ArgDef& arg : options) {
        row(option_spec_plain(arg), option_spec(arg, paint), option_help(arg));
    }
    return out;
}

// Levenshtein distance, for the "tip:" suggestion of a near value.
size_t edit_distance(std::string_view a, std::string_view b) {
    // One row of the distance table: row[j] is the distance between the first i bytes of a and the
    // first j of b, and diagonal keeps the previous row's row[j-1].
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t above = row[j];
            // Cost of deleting, inserting, or substituting (free when the bytes match).
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The candidate nearest to `typed`, when it is near enough to be a likely typo.
std::optional<std::string> similar(std::string_view typed,
                                   const std::vector<std::string>& candidates) {
    std::optional<std::string> best;
    size_t best_distance = 0;
    for (const std::string& c : candidates) {
        // Both sides are ASCII lower-cased, so "Verbose" against "verbose" gives 0.
        size_t d = edit_distance(pystr::ascii_lower(typed), pystr::ascii_lower(c));
        // A case-only difference always counts; otherwise allow about a third of the word.
        size_t allowed = std::max<size_t>(1, c.size() / 3);
        // For a 7-byte candidate allowed is 2. Ties keep the earlier candidate, since only a
        // strictly smaller distance replaces it.
        if (d <= allowed && (!best || d < best_distance)) {
            best = c;
            best_distance = d;
        }
    }
    return best;
}

class Parser {
  public:
    Parser(const CommandDef& root, const std::vector<std::string>& args, std::string_view program,
           Paint paint)
        : root_(root), args_(args), program_(program), paint_(paint) {}

    // Checked before any parsing, so the error shows the root command's usage.
    std::expected<ParsedCommand, ParseExit> run() {
        for (const std::string& a : args_) {
            if (!pystr::is_valid_utf8(a)) {
                return std::unexpected(ParseExit{
                    fmt::format("{} invalid UTF-8 was detected in one or more arguments\n\n{}\n\n"
                                "For more information, try '{}'.\n",
                                paint_.error("error:"), usage_line(root_, {}, program_, paint_),
                                paint_.literal("--help")),
                    2});
            }
        }
        size_t pos = 0;
        std::vector<const CommandDef*> chain;
        return parse_level(root_, pos, chain);
    }

  private:
    const CommandDef& root_;
    const std::vector<std::string>& args_;
    std::string_view program_;
    Paint paint_;

    // The message, an optional indented tip, then the usage of the current command with its chain,
    // ending with exit code 2.
    ParseExit error(const CommandDef& cmd, const std::vector<const CommandDef*>& chain,
                    const std::string& message, const std::string& tip = {}) const {
        std::string text = fmt::format("{} {}\n", paint_.error("error:"), message);
        if (!tip.empty()) text += fmt::format("\n  {}\n", tip);
        text += fmt::format("\n{}\n\nFor more information, try '{}'.\n",
                            usage_line(cmd, chain, program_, paint_), paint_.literal("--help"));
        return ParseExit{std::move(text), 2};
    }

    // Help is printed as a normal exit, code 0.
    ParseExit help(const CommandDef& cmd, const std::vector<const CommandDef*>& chain) const {
        return ParseExit{render_help_for(cmd, chain, program_, paint_), 0};
    }

    // A lone "-" is not an option, so it can be taken as a value or a positional word; "-5" is a
    // value too.
    static bool looks_like_option(std::string_view a) {
        if (a.size() < 2 || a[0] != '-') return false;
        // A negative number is a value, not an option.
        bool number = a.size() > 1 && std::all_of(a.begin() + 1, a.end(),
                                                  [](char c) { return c >= '0' && c <= '9'; });
        return !number;
    }

    std::optional<ParseExit> record(const CommandDef& cmd,
                                    const std::vector<const CommandDef*>& chain, const ArgDef& arg,
                                    const std::string& shown, std::optional<std::string> value,
                                    ParsedCommand& out) const {
        // The slot is created before the checks. Any error ends the parse and throws this result
        // away.
        auto& slot = out.values[arg.id];
        // Flag and single-value arguments may appear once; Multiple appends every use.
        if (arg.kind != ArgKind::Multiple && !slot.empty()) {
            return error(cmd, chain,
                         fmt::format("the argument '{}' cannot be used multiple times",
                                     paint_.invalid(shown)));
        }
        if (!value) {
            // A flag has no value, so its presence is stored as the text "true".
            slot.push_back("true");
            return std::nullopt;
        }
        // The value must equal one of the possible values exactly; otherwise the nearest one, if
        // close enough, is offered as a tip.
        if (!arg.possible_values.empty() &&
            std::find(arg.possible_values.begin(), arg.possible_values.end(), *value) ==
                arg.possible_values.end()) {
            std::string message = fmt::format(
                "invalid value '{}' for '{}'\n  [possible values: {}]", paint_.invalid(*value),
                paint_.literal(shown), fmt::join(arg.possible_values, ", "));
            std::string tip;
            if (auto near = similar(*value, arg.possible_values)) {
                tip = fmt::format("{} a similar value exists: '{}'", paint_.valid("tip:"),
                                  paint_.valid(*near));
            }
            return error(cmd, chain, message, tip);
        }
        // validate gives a reason only when the value is rejected.
        if (arg.validate) {
            if (auto reason = arg.validate(*value)) {
                return error(cmd, chain,
                             fmt::format("invalid value '{}' for '{}': {}", paint_.invalid(*value),
                                         paint_.literal(shown), *reason));
            }
        }
        slot.push_back(std::move(*value));
        return std::nullopt;
    }

    // The name used in error messages, for example "--limit <N>".
    static std::string shown_name(const ArgDef& arg) {
        if (arg.positional()) return fmt::format("<{}>", arg.value_name);
        if (arg.kind == ArgKind::Flag) return "--" + arg.long_name;
        return fmt::format("--{} <{}>", arg.long_name, arg.value_name);
    }

    std::expected<ParsedCommand, ParseExit> parse_level(const CommandDef& cmd, size_t& pos,
                                                        std::vector<const CommandDef*>& chain) {
        ParsedCommand out;
        out.name = cmd.name;
        // After "--" every word is treated as a positional word, even one starting with "-".
        bool options_ended = false;
        size_t next_positional = 0;
        std::vector<const ArgDef*> positionals;
        for (const ArgDef& arg : cmd.args) {
            if (arg.positional()) positionals.push_back(&arg);
        }
        // Only this level's arguments are searched, so an option belongs to the command it
        // follows.
        auto find_long = [&](std::string_view name) -> const ArgDef* {
            for (const ArgDef& arg : cmd.args) {
                if (!arg.long_name.empty() && arg.long_name == name) return &arg;
            }
            return nullptr;
        };
        auto find_short = [&](char c) -> const ArgDef* {
            for (const ArgDef& arg : cmd.args) {
                if (arg.short_name == c) return &arg;
            }
            return nullptr;
        };
        // The next word is taken only if it does not look like an option. So "--limit -5" takes
        // "-5", while "--name --x" leaves "--x" and reports a missing value.
        auto take_value = [&]() -> std::optional<std::string> {
            if (pos < args_.size() && !looks_like_option(args_[pos])) return args_[pos++];
            return std::nullopt;
        };
        auto missing_value = [&](const ArgDef& arg) {
            return error(cmd, chain,
                         fmt::format("a value is required for '{}' but none was supplied",
                                     paint_.literal(shown_name(arg))));
        };

        while (pos < args_.size()) {
            const std::string& a = args_[pos++];
            if (!options_ended && a == "--") {
                options_ended = true;
                continue;
            }
            // Longer than "--", which is handled just above.
            if (!options_ended && a.size() > 2 && a.starts_with("--")) {
                std::string_view body = std::string_view(a).substr(2);
                std::optional<std::string> inline_value;
                // Split at the first "=": "--name=a=b" gives name with value "a=b", and "--name="
                // gives an empty value that still counts as given.
                if (size_t eq = body.find('='); eq != std::string_view::npos) {
                    inline_value = std::string(body.substr(eq + 1));
                    body = body.substr(0, eq);
                }
                // "--help=x" is not help: it goes on to the lookup and is reported as unexpected
                // unless the command defines such an argument.
                if (body == "help" && !inline_value) return std::unexpected(help(cmd, chain));
                const ArgDef* arg = find_long(body);
                if (arg == nullptr) {
                    // "help" is among the names offered as a near match.
                    std::vector<std::string> names{"help"};
                    for (const ArgDef& d : cmd.args) {
                        if (!d.long_name.empty()) names.push_back(d.long_name);
                    }
                    std::string tip;
                    if (auto near = similar(body, names)) {
                        tip = fmt::format("{} a similar argument exists: '{}'",
                                          paint_.valid("tip:"), paint_.valid("--" + *near));
                    }
                    return std::unexpected(error(
                        cmd, chain,
                        fmt::format("unexpected argument '{}' found", paint_.invalid(a)), tip));
                }
                if (arg->kind == ArgKind::Flag) {
                    if (inline_value) {
                        return std::unexpected(error(
                            cmd, chain,
                            fmt::format(
                                "unexpected value '{}' for '{}' found; no more were expected",
                                paint_.invalid(*inline_value), paint_.literal(shown_name(*arg)))));
                    }
                    if (auto e = record(cmd, chain, *arg, shown_name(*arg), std::nullopt, out)) {
                        return std::unexpected(*e);
                    }
                    continue;
                }
                // An inline value wins; otherwise the next word is taken.
                std::optional<std::string> value = inline_value ? inline_value : take_value();
                if (!value) return std::unexpected(missing_value(*arg));
                if (auto e = record(cmd, chain, *arg, shown_name(*arg), value, out)) {
                    return std::unexpected(*e);
                }
                continue;
            }
            // A cluster of short options: "-vq" records each flag in turn. A value option takes
            // the rest of the word ("-n5" or "-n=5") or else the next word, and ends the cluster.
            if (!options_ended && looks_like_option(a)) {
                for (size_t j = 1; j < a.size(); ++j) {
                    char c = a[j];
                    // Checked before the lookup, so an h anywhere in a cluster shows help, and the
                    // letters after it are never looked at.
                    if (c == 'h') return std::unexpected(help(cmd, chain));
                    const ArgDef* arg = find_short(c);
                    if (arg == nullptr) {
                        return std::unexpected(
                            error(cmd, chain,
                                  fmt::format("unexpected argument '{}' found",
                                              paint_.invalid(fmt::format("-{}", c)))));
                    }
                    if (arg->kind == ArgKind::Flag) {
                        if (auto e =
                                record(cmd, chain, *arg, shown_name(*arg), std::nullopt, out)) {
                            return std::unexpected(*e);
                        }
                        continue;
                    }
                    std::string rest = a.substr(j + 1);
                    if (rest.starts_with('=')) rest.erase(0, 1);
                    std::optional<std::string> value =
                        !rest.empty() ? std::optional<std::string>(rest) : take_value();
                    if (!value) return std::unexpected(missing_value(*arg));
                    if (auto e = record(cmd, chain, *arg, shown_name(*arg), value, out)) {
                        return std::unexpected(*e);
                    }
                    break;
                }
                continue;
            }
            // A positional word: a subcommand name, or a positional argument.
            if (!cmd.subcommands.empty()) {
                // When a command has subcommands, every positional word must name one, so its
                // positional arguments are never filled from words.
                if (a == "help") return std::unexpected(help_subcommand(cmd, pos, chain));
                auto sub = std::find_if(cmd.subcommands.begin(), cmd.subcommands.end(),
                                        [&](const CommandDef& s) { return s.name == a; });
                if (sub == cmd.subcommands.end()) {
                    std::vector<std::string> names;
                    for (const CommandDef& s : cmd.subcommands) names.push_back(s.name);
                    names.push_back("help");
                    std::string tip;
                    if (auto near = similar(a, names)) {
                        tip = fmt::format("{} a similar subcommand exists: '{}'",
                                          paint_.valid("tip:"), paint_.valid(*near));
                    }
                    return std::unexpected(
                        error(cmd, chain,
                              fmt::format("unrecognized subcommand '{}'", paint_.invalid(a)), tip));
                }
                // The chain holds the path during the recursion. The subcommand shares pos and
                // runs to the last word, so this level stops after it.
                chain.push_back(&*sub);
                auto parsed = parse_level(*sub, pos, chain);
                // A failure from below is passed up unchanged.
                if (!parsed) return parsed;
                out.subcommand = std::make_unique<ParsedCommand>(std::move(*parsed));
                // Popped before this level's own checks, so their errors show this command's
                // usage.
                chain.pop_back();
                break;
            }
            if (next_positional < positionals.size()) {
                const ArgDef& arg = *positionals[next_positional++];
                if (auto e = record(cmd, chain, arg, shown_name(arg), a, out)) {
                    return std::unexpected(*e);
                }
                continue;
            }
            return std::unexpected(error(
                cmd, chain, fmt::format("unexpected argument '{}' found", paint_.invalid(a))));
        }

        // Checked only after all words are read; both options and positionals can be required.
        std::vector<std::string> missing;
        for (const ArgDef& arg : cmd.args) {
            if (arg.required && !out.has(arg.id)) missing.push_back(shown_name(arg));
        }
        if (!missing.empty()) {
            std::string list;
            for (const std::string& m : missing) list += "\n  " + paint_.valid(m);
            return std::unexpected(
                error(cmd, chain,
                      fmt::format("the following required arguments were not provided:{}", list)));
        }
        // A missing subcommand prints the help text, but as an error with exit code 2.
        if (cmd.subcommand_required && !out.subcommand) {
            return std::unexpected(ParseExit{help(cmd, chain).text, 2});
        }
        for (const ArgDef& arg : cmd.args) {
            // Defaults are filled after the required check, so a required argument with a default
            // is still an error when absent.
            if (arg.default_value && !out.has(arg.id)) out.values[arg.id] = {*arg.default_value};
        }
        return out;
    }

    // "help [COMMAND]...": the help of the named subcommand, or of `cmd` itself.
    ParseExit help_subcommand(const CommandDef& cmd, size_t& pos,
                              std::vector<const CommandDef*>& chain) const {
        // The remaining words are all read as a path of subcommand names: "accounts help list"
        // gives the help of "accounts list". The path is a copy, so chain is not changed.
        const CommandDef* target = &cmd;
        std::vector<const CommandDef*> path = chain;
        while (pos < args_.size()) {
            const std::string& name = args_[pos++];
            auto sub = std::find_if(target->subcommands.begin(), target->subcommands.end(),
                                    [&](const CommandDef& s) { return s.name == name; });
            if (sub == target->subcommands.end()) {
                return error(*target, path,
                             fmt::format("unrecognized subcommand '{}'", paint_.invalid(name)));
            }
            target = &*sub;
            path.push_back(target);
        }
        return help(*target, path);
    }
};

// Walks path from root and pushes each command reached onto chain; gives null as soon as a name is
// not a subcommand.
const CommandDef* follow(const CommandDef& root, const std::vector<std::string>& path,
                         std::vector<const CommandDef*>& chain) {
    const CommandDef* cmd = &root;
    for (const std::string& name : path) {
        auto sub = std::find_if(cmd->subcommands.begin(), cmd->subcommands.end(),
                                [&](const CommandDef& s) { return s.name == name; });
        if (sub == cmd->subcommands.end()) return nullptr;
        cmd = &*sub;
        chain.push_back(cmd);
    }
    return cmd;
}

}  // namespace

std::expected<ParsedCommand, ParseExit> parse_args(const CommandDef& root,
                                                   const std::vector<std::string>& args,
                                                   std::string_view program, Style style) {
    return Parser(root, args, program, Paint{style.colour}).run();
}

std::string render_help(const CommandDef& root, const std::vector<std::string>& path,
                        std::string_view program, Style style) {
    std::vector<const CommandDef*> chain;
    const CommandDef* cmd = follow(root, path, chain);
    // An unknown path gives an empty text.
    if (cmd == nullptr) return {};
    return render_help_for(*cmd, chain, program, Paint{style.colour});
}

// Rules in order: a non-empty NO_COLOR turns colour off. A CLICOLOR_FORCE other than "0" turns it
// on even without a terminal. CLICOLOR "0" turns it off. Otherwise fd must be a terminal, and TERM
// must be set and not "dumb", or CLICOLOR or CI must be set.
bool colour_wanted(int fd) {
    auto env = [](const char* name) -> std::optional<std::string_view> {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string_view>(v) : std::nullopt;
    };
    if (auto no = env("NO_COLOR"); no && !no->empty()) return false;
    if (auto force = env("CLICOLOR_FORCE"); force && *force != "0") return true;
    auto clicolor = env("CLICOLOR");
    if (clicolor && *clicolor == "0") return false;
    if (isatty(fd) == 0) return false;
    auto term = env("TERM");
    // CI counts when set at all, even to an empty value; on a terminal with TERM "dumb" and
    // neither CLICOLOR nor CI set, the answer is false.
    return (term && *term != "dumb") || clicolor || env("CI");
}

}  // namespace tessivo::cli
