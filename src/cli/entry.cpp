#include "cli/entry.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "cli/handlers.hpp"
#include "cli/output.hpp"
#include "pypath.hpp"
#include "version.hpp"

namespace tessivo::cli {
namespace {

std::string version_text() {
    auto meta = nlohmann::json::parse(kVersionJson, nullptr, /*allow_exceptions=*/false);
    if (meta.is_object() && meta.contains("version") && meta["version"].is_string()) {
        return meta["version"].get<std::string>();
    }
    return "0.0.0";
}

std::string program_name(const std::vector<std::string>& argv) {
    if (argv.empty()) return "tessivo";
    std::string_view name = pypath::file_name(argv.front());
    return name.empty() ? "tessivo" : std::string(name);
}

CommandResult dispatch(const GlobalOptions& global, const Subcommand& command) {
    struct Visitor {
        const GlobalOptions& global;
        CommandResult operator()(const Mailboxes&) { return cmd_mailboxes(global); }
        CommandResult operator()(const Search& s) { return cmd_search(global, s.filter); }
        CommandResult operator()(const Links& l) { return cmd_links(global, l.filter); }
        CommandResult operator()(const Index& i) { return cmd_index(global, i.filter, i.out); }
        CommandResult operator()(const Export& e) {
            return cmd_export(global, e.filter, e.out, e.prefix, e.layout, e.no_body);
        }
        CommandResult operator()(const Accounts& a) { return cmd_accounts(global, a.action); }
    };
    return std::visit(Visitor{global}, command);
}

// The exit code after the help or the version line was written: 0, or 1 when it could not be.
int finish(const Result<void>& written) {
    if (written) return 0;
    write_stderr(fmt::format("Error: {}\n", written.error().message));
    return 1;
}

}  // namespace

int run(const std::vector<std::string>& argv) {
    const CommandDef definition = build_cli();
    const std::string program = program_name(argv);
    std::vector<std::string> args(argv.empty() ? argv.begin() : argv.begin() + 1, argv.end());

    // Help goes to stdout and errors to stderr; each is coloured for the stream it goes to.
    auto parsed = parse_args(definition, args, program, Style{colour_wanted(STDOUT_FILENO)});
    if (!parsed) {
        ParseExit exit = std::move(parsed.error());
        if (!exit.to_stdout()) {
            if (colour_wanted(STDOUT_FILENO) != colour_wanted(STDERR_FILENO)) {
                exit = parse_args(definition, args, program, Style{colour_wanted(STDERR_FILENO)})
                           .error();
            }
            write_stderr(exit.text);
            return exit.code;
        }
        return finish(write_stdout(exit.text));
    }
    Cli cli = read_cli(*parsed);
    if (cli.version)
        return finish(write_stdout(fmt::format("tessivo, version {}\n", version_text())));
    if (!cli.command) {
        std::string help =
            render_help(build_cli(), {}, "tessivo", Style{colour_wanted(STDOUT_FILENO)});
        // Without a subcommand the help is a courtesy: a failure to write it is ignored.
        (void)write_stdout(help);
        return 0;
    }
    GlobalOptions global{std::move(cli.mailbox), std::move(cli.account), cli.json, cli.quiet};
    CommandResult result = dispatch(global, *cli.command);
    if (result) return 0;
    const CommandError& error = result.error();
    if (error.code == 2) {
        write_stderr(fmt::format("{}\n", error.message));
    } else {
        // File names and addresses in a message come from outside: keep them from driving the
        // terminal.
        write_stderr(fmt::format("Error: {}\n", terminal_safe(error.message)));
    }
    return error.code;
}

}  // namespace tessivo::cli
