#pragma once
// A small table-driven command-line parser. The same tables that drive parsing generate the
// help screens, so the two can never disagree.
//
// Conventions: options are written before or between positional arguments, "--" ends the
// options, a long option takes its value as "--name value" or "--name=value", a short one as
// "-k value" or "-kvalue"; flags may be bundled ("-qh"). Values are checked against their value
// set (exactly, case included) and by their validator; typed reading happens afterwards.

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivo::cli {

enum class ArgKind {
    Flag,      // no value, at most once
    Single,    // one value, at most once
    Multiple,  // one value per occurrence, any number of occurrences, order kept
};

struct ArgDef {
    std::string id;
    char short_name = 0;
    std::string long_name;   // without "--"; empty for a positional argument
    std::string value_name;  // shown as <VALUE_NAME>
    ArgKind kind = ArgKind::Flag;
    bool required = false;
    std::optional<std::string> default_value;
    std::vector<std::string> possible_values;
    std::string help;
    // Checks one value; gives the reason text when it is refused.
    std::function<std::optional<std::string>(std::string_view)> validate;

    bool positional() const { return long_name.empty() && short_name == 0; }
};

struct CommandDef {
    std::string name;
    std::string about;
    std::vector<ArgDef> args;
    std::vector<CommandDef> subcommands;
    bool subcommand_required = false;
};

// The values of one parsed command: every recorded value by option id (defaults included).
struct ParsedCommand {
    std::string name;
    std::map<std::string, std::vector<std::string>, std::less<>> values;
    std::unique_ptr<ParsedCommand> subcommand;

    bool has(std::string_view id) const { return values.contains(id); }
    const std::vector<std::string>* get(std::string_view id) const;
};

// How a parse ends without values: help (stdout, exit 0) or a usage error (stderr, exit 2).
struct ParseExit {
    std::string text;  // ends with a line feed
    int code = 0;
    bool to_stdout() const { return code == 0; }
};

struct Style {
    bool colour = false;
};

// `args` excludes the program path; `program` names the program in usage lines.
std::expected<ParsedCommand, ParseExit> parse_args(const CommandDef& root,
                                                   const std::vector<std::string>& args,
                                                   std::string_view program, Style style);

// The help screen of the command reached by following `path` from the root.
std::string render_help(const CommandDef& root, const std::vector<std::string>& path,
                        std::string_view program, Style style);

// The usual automatic colour choice for a stream: CLICOLOR_FORCE, NO_COLOR, CLICOLOR, a
// terminal, TERM and CI.
bool colour_wanted(int fd);

}  // namespace tessivo::cli
