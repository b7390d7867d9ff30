// accounts: sign mailboxes in through the browser, list them, sign them in again, remove them.

#include <unistd.h>

#include <fmt/format.h>

#include "accounts/imap.hpp"
#include "accounts/model.hpp"
#include "accounts/oauth.hpp"
#include "accounts/secrets.hpp"
#include "accounts/signin.hpp"
#include "cli/accounts_text.hpp"
#include "cli/handlers.hpp"
#include "cli/imap_link.hpp"
#include "cli/output.hpp"
#include "platform/input.hpp"
#include "platform/random.hpp"
#include "pystr.hpp"

namespace tessivo::cli {
namespace {

using accounts::DataPaths;
using accounts::MailAccount;
using accounts::SignInResult;
using Json = nlohmann::ordered_json;

constexpr std::string_view kNotAvailable =
    "Microsoft sign-in is not available in this version. Use an app password under Other "
    "provider, or a Thunderbird mailbox.";
constexpr std::string_view kOpeningBrowser = "Opening your browser to sign in\u2026\n";
constexpr std::string_view kNoSecureStorage =
    "Secure token storage is unavailable, so this sign-in lasts only for this run.\n";
// An answer longer than this is no answer.
constexpr std::size_t kAnswerLimit = 4096;

// The folder check after a sign-in: the names of the mailbox's folders.
Result<std::vector<std::string>> list_folder_names(const MailAccount& account,
                                                   std::string_view access_token) {
    auto names = accounts::list_folders(account, access_token, imap_link());
    if (!names) return std::unexpected(Error{std::move(names.error().message)});
    return std::move(*names);
}

CommandError failure(std::string message) {
    return CommandError{std::move(message), 1};
}

// Notices go to standard error unless --quiet.
void notice(const GlobalOptions& global, std::string_view line) {
    if (!global.quiet) write_stderr(line);
}

accounts::SignInOptions sign_in_options(const GlobalOptions& global) {
    accounts::SignInOptions options;
    if (!global.quiet) {
        options.show_address = [](std::string_view text) {
            write_stderr(fmt::format("{}\n", text));
        };
    }
    return options;
}

// A token store whose key file is refused could keep nothing of the sign-in: that fails the
// command before the browser opens.
Result<SignInResult> sign_in(const GlobalOptions& global, const DataPaths& paths,
                             std::string_view provider) {
    std::optional<accounts::ProviderConfig> config = accounts::provider_config(provider);
    if (!config) return std::unexpected(Error{std::string(kNotAvailable)});
    if (Result<void> key = accounts::check_token_key(paths.tokens_file); !key) {
        return std::unexpected(std::move(key.error()));
    }
    notice(global, kOpeningBrowser);
    auto result = accounts::browser_sign_in(*config, sign_in_options(global));
    if (!result) return std::unexpected(Error{std::move(result.error().message)});
    return std::move(*result);
}

// A token store that was not written is no failure of `add` or `login`, unless its key file is
// refused: that is the command's failure, with the key file's sentence.
Result<void> key_refusal(const DataPaths& paths, const Result<void>& stored) {
    if (stored) return {};
    return accounts::check_token_key(paths.tokens_file);
}

// 16 random bytes as 32 lower-case hexadecimal digits.
Result<std::string> new_account_id() {
    Result<std::string> bytes = platform::random_bytes(16);
    if (!bytes) return std::unexpected(bytes.error());
    std::string id;
    id.reserve(32);
    for (char byte : *bytes) {
        fmt::format_to(std::back_inserter(id), "{:02x}", static_cast<unsigned char>(byte));
    }
    return id;
}

CommandResult run_add(const GlobalOptions& global, const DataPaths& paths, const Add& options) {
    if (options.provider != "google" && options.provider != "microsoft") {
        return std::unexpected(failure(fmt::format("Unknown provider: {}", options.provider)));
    }
    Result<SignInResult> signed_in = sign_in(global, paths, options.provider);
    if (!signed_in) return std::unexpected(failure(std::move(signed_in.error().message)));
    const SignInResult& result = *signed_in;

    Result<std::string> id = new_account_id();
    if (!id) return std::unexpected(failure(std::move(id.error().message)));
    MailAccount account = accounts::default_account();
    account.account_id = std::move(*id);
    account.label = options.label.empty() ? result.email : options.label;
    account.username = result.email;
    account = accounts::normalize_account(std::move(account));
    accounts::apply_sign_in(account, result);

    notice(global, fmt::format("Signed in as {}. Checking IMAP access\u2026\n",
                               terminal_safe(result.email)));
    Result<std::vector<std::string>> folders = list_folder_names(account, result.access_token);
    if (!folders) {
        return std::unexpected(failure(fmt::format("Signed in as {}, but IMAP access failed: {}",
                                                   result.email, folders.error().message)));
    }
    account.folder = choose_folder(*folders);

    // The replaced account leaves the list in the same rewrite that saves the new one, and its
    // token only after that: a failed save loses nothing that was saved before.
    std::optional<std::string> replaced_id;
    if (std::optional<MailAccount> saved =
            accounts::find_account(paths.accounts_file, account.username);
        saved && saved->account_id != account.account_id) {
        if (!options.replace) {
            return std::unexpected(failure(fmt::format(
                "{} is already saved ({}). Pass --replace to replace it with this sign-in.",
                account.username, saved->auth_type)));
        }
        replaced_id = std::move(saved->account_id);
    }
    Result<void> stored =
        accounts::store_sign_in_tokens(paths.tokens_file, account.account_id, result);
    if (Result<void> refused = key_refusal(paths, stored); !refused) {
        return std::unexpected(failure(std::move(refused.error().message)));
    }
    const bool token_stored = stored.has_value();
    Result<void> written =
        replaced_id ? accounts::replace_account(paths.accounts_file, *replaced_id,
                                                accounts::clone_account(account))
                    : accounts::save_account(paths.accounts_file, accounts::clone_account(account));
    if (!written) return std::unexpected(failure(std::move(written.error().message)));
    if (replaced_id) (void)accounts::remove_account_tokens(paths.tokens_file, *replaced_id);

    Json summary = accounts::account_summary(account);
    std::string text;
    if (!global.json) {
        text = fmt::format("Connected {} ({}, read-only).\n",
                           terminal_safe(json_text(summary, "email")),
                           terminal_safe(json_text(summary, "provider")));
    }
    Json output = Json::object();
    output["account"] = std::move(summary);
    output["token_stored"] = token_stored;
    if (CommandResult printed = print_result(global.json, output, text); !printed) return printed;
    if (!global.json && !token_stored) write_stderr(kNoSecureStorage);
    return {};
}

std::optional<std::string_view> provider_of(std::string_view auth_type) {
    if (auth_type == "oauth_google") return "google";
    if (auth_type == "oauth_ms") return "microsoft";
    return std::nullopt;
}

CommandResult run_login(const GlobalOptions& global, const DataPaths& paths, const Login& options) {
    std::optional<MailAccount> account = accounts::find_account(paths.accounts_file, options.email);
    if (!account) {
        return std::unexpected(failure(fmt::format("No saved account matches {}.", options.email)));
    }
    std::optional<std::string_view> provider = provider_of(account->auth_type);
    if (!provider) {
        return std::unexpected(failure(fmt::format(
            "{} uses an app password; reconnect it in the desktop app.", account->label)));
    }
    Result<SignInResult> signed_in = sign_in(global, paths, *provider);
    if (!signed_in) return std::unexpected(failure(std::move(signed_in.error().message)));
    const SignInResult& result = *signed_in;

    if (!account->username.empty() &&
        pystr::to_lower(account->username) != pystr::to_lower(result.email)) {
        return std::unexpected(
            failure(fmt::format("You signed in as {}, but {} is saved as {}. Nothing was changed.",
                                result.email, account->label, account->username)));
    }
    accounts::apply_sign_in(*account, result);
    if (auto folders = list_folder_names(*account, result.access_token); !folders) {
        return std::unexpected(failure(std::move(folders.error().message)));
    }
    if (Result<void> refused = key_refusal(
            paths, accounts::store_sign_in_tokens(paths.tokens_file, account->account_id, result));
        !refused) {
        return std::unexpected(failure(std::move(refused.error().message)));
    }
    if (Result<void> written =
            accounts::save_account(paths.accounts_file, accounts::clone_account(*account));
        !written) {
        return std::unexpected(failure(std::move(written.error().message)));
    }

    Json summary = accounts::account_summary(*account);
    std::string text;
    if (!global.json) {
        text = fmt::format("Signed in again: {}.\n", terminal_safe(json_text(summary, "email")));
    }
    Json output = Json::object();
    output["account"] = std::move(summary);
    return print_result(global.json, output, text);
}

CommandResult run_list(const GlobalOptions& global, const DataPaths& paths) {
    Json summaries = Json::array();
    for (const MailAccount& account : accounts::load_accounts(paths.accounts_file)) {
        Json summary = accounts::account_summary(account);
        if (json_text(summary, "auth").starts_with("oauth_") &&
            !accounts::sign_in_available(json_text(summary, "provider"))) {
            summary["status"] = "not_available_in_this_version";
        }
        summaries.push_back(std::move(summary));
    }
    const std::size_t count = summaries.size();
    std::string text;
    if (!global.json) {
        for (const Json& summary : summaries) text += account_line(summary);
        text += fmt::format("{} saved account(s)\n", count);
    }
    Json output = Json::object();
    output["accounts"] = std::move(summaries);
    output["count"] = count;
    return print_result(global.json, output, text);
}

// Asks on standard output and reads the answer from standard input; true for "y" or "yes".
bool confirmed(std::string_view question) {
    (void)write_stdout(question);  // a question that cannot be shown still waits for its answer
    platform::InputLine line = platform::read_line(STDIN_FILENO, kAnswerLimit);
    if (line.cut || !pystr::is_valid_utf8(line.bytes)) return false;
    const std::string answer = pystr::to_lower(pystr::trim_unicode_white_space(line.bytes));
    return answer == "y" || answer == "yes";
}

CommandResult run_remove(const GlobalOptions& global, const DataPaths& paths,
                         const Remove& options) {
    if (!global.json && !options.yes &&
        !confirmed(
            fmt::format("Remove {} and its saved sign-in from this PC? [y/N]: ", options.email))) {
        return std::unexpected(failure("Aborted!"));
    }
    std::optional<MailAccount> account = accounts::find_account(paths.accounts_file, options.email);
    if (!account) {
        return std::unexpected(failure(fmt::format("No saved account matches {}.", options.email)));
    }
    // The account stays listed while its refresh token may still be stored.
    if (Result<void> removed =
            accounts::remove_account_tokens(paths.tokens_file, account->account_id);
        !removed) {
        return std::unexpected(failure(std::move(removed.error().message)));
    }
    accounts::remove_account_credentials(account->account_id);
    if (Result<void> written = accounts::remove_account(paths.accounts_file, account->account_id);
        !written) {
        return std::unexpected(failure(std::move(written.error().message)));
    }
    Json summary = accounts::account_summary(*account);
    std::string text;
    if (!global.json) {
        text = fmt::format(
            "Removed {}. Revoke the app in your provider account page if you also want to end its "
            "access.\n",
            terminal_safe(json_text(summary, "email")));
    }
    Json output = Json::object();
    output["removed"] = std::move(summary);
    return print_result(global.json, output, text);
}

}  // namespace

CommandResult cmd_accounts(const GlobalOptions& global, const AccountsSubcommand& action) {
    Result<DataPaths> paths = accounts::data_paths();
    if (!paths) return std::unexpected(failure(std::move(paths.error().message)));
    struct Visitor {
        const GlobalOptions& global;
        const DataPaths& paths;
        CommandResult operator()(const Add& options) { return run_add(global, paths, options); }
        CommandResult operator()(const List&) { return run_list(global, paths); }
        CommandResult operator()(const Login& options) { return run_login(global, paths, options); }
        CommandResult operator()(const Remove& options) {
            return run_remove(global, paths, options);
        }
    };
    return std::visit(Visitor{global, *paths}, action);
}

}  // namespace tessivo::cli
