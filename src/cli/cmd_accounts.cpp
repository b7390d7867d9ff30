// accounts: sign mailboxes in through the browser, list them, sign them in again, remove them.

#include <unistd.h>

#include <algorithm>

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

// A sign-in that could not be kept fails before the browser opens: a token store that cannot
// be read, or whose key file is refused (a damaged store passes: it is set aside when written).
Result<SignInResult> sign_in(const GlobalOptions& global, const DataPaths& paths,
                             std::string_view provider) {
    std::optional<accounts::ProviderConfig> config = accounts::provider_config(provider);
    if (!config) return std::unexpected(Error{std::string(kNotAvailable)});
    if (Result<void> store = accounts::check_token_store(paths); !store) {
        return std::unexpected(std::move(store.error()));
    }
    notice(global, kOpeningBrowser);
    auto result = accounts::browser_sign_in(*config, sign_in_options(global));
    if (!result) return std::unexpected(Error{std::move(result.error().message)});
    return std::move(*result);
}

// Where a damaged account list went before it was rewritten: a warning, whatever --quiet says.
void report_set_aside(const DataPaths& paths, const accounts::ListRewrite& rewrite) {
    if (!rewrite.set_aside) return;
    write_stderr(fmt::format(
        "The account list {} could not be read as a list of accounts, so it was kept as {} and a "
        "new list was started. Copy the accounts you still need from that file, or add them "
        "again.\n",
        paths.accounts_file, *rewrite.set_aside));
}

// A sentence ends in a full stop, also when it is the system's error text.
std::string as_sentence(std::string text) {
    if (!text.ends_with('.')) text.push_back('.');
    return text;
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

CommandResult run_add(const GlobalOptions& global, DataPaths& paths, const Add& options) {
    if (options.provider != "google" && options.provider != "microsoft") {
        return std::unexpected(failure(fmt::format("Unknown provider: {}", options.provider)));
    }
    // A list that cannot be read could not take the account: refused before the browser opens.
    if (auto list = accounts::load_accounts(paths);
        !list && list.error().problem == accounts::ListProblem::Unreadable) {
        return std::unexpected(failure(std::move(list.error().message)));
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

    // The list is read again now that the browser wait is over, and it and the token store are
    // changed under the data folder's lock: another command at the same time sees all of this
    // change or none of it. A damaged list holds no account that could be found: it is set aside
    // when the new one is saved.
    Result<void> stored;
    {
        auto lock = paths.folder.lock();
        if (!lock) return std::unexpected(failure(std::move(lock.error().message)));
        auto found = accounts::find_account(paths, account.username);
        if (!found && found.error().problem == accounts::ListProblem::Unreadable) {
            return std::unexpected(failure(std::move(found.error().message)));
        }
        std::optional<std::string> replaced_id;
        if (found && *found && (*found)->account_id != account.account_id) {
            if (!options.replace) {
                return std::unexpected(failure(fmt::format(
                    "{} is already saved ({}). Pass --replace to replace it with this sign-in.",
                    account.username, (*found)->auth_type)));
            }
            replaced_id = std::move((*found)->account_id);
        }
        // A token goes into the store only after its account is saved, and out of it before its
        // account leaves the list: no token is ever left under an id that no account names. The
        // replaced account leaves the list in the same rewrite that saves the new one, and gets
        // its token back when that rewrite fails.
        std::optional<accounts::TokenRecord> replaced_token;
        if (replaced_id) {
            auto store = accounts::load_token_store(paths);
            if (!store) return std::unexpected(failure(std::move(store.error().message)));
            replaced_token = accounts::find_token_record(*store, *replaced_id);
        }
        Result<void> ready = replaced_id ? accounts::remove_account_tokens(paths, *replaced_id)
                                         : accounts::check_token_store(paths);
        if (!ready) return std::unexpected(failure(std::move(ready.error().message)));
        Result<accounts::ListRewrite> written =
            replaced_id
                ? accounts::replace_account(paths, *replaced_id, accounts::clone_account(account))
                : accounts::save_account(paths, accounts::clone_account(account));
        if (!written) {
            // Should this fail too, the old account stays listed without a token, as after a
            // failed `remove`: signing it in again mends it.
            if (replaced_token) {
                (void)accounts::store_token_record(paths, *replaced_id, *replaced_token);
            }
            return std::unexpected(failure(std::move(written.error().message)));
        }
        report_set_aside(paths, *written);
        if (!result.refresh_token.empty()) {
            stored = accounts::store_sign_in_tokens(paths, account.account_id, result);
        }
    }
    const bool token_stored = !result.refresh_token.empty() && stored.has_value();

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
    if (!global.json && !token_stored) {
        write_stderr(kNoSecureStorage);
        if (!stored) {
            write_stderr(fmt::format(
                "The sign-in could not be stored in {}: {} Mend that, then run `tessivo accounts "
                "login {}`.\n",
                paths.tokens_file, as_sentence(std::move(stored.error().message)),
                terminal_safe(account.username)));
        }
    }
    return {};
}

std::optional<std::string_view> provider_of(std::string_view auth_type) {
    if (auth_type == "oauth_google") return "google";
    if (auth_type == "oauth_ms") return "microsoft";
    return std::nullopt;
}

// The saved account that `selector` names; an account list that cannot be read is the failure,
// with its sentence.
std::expected<MailAccount, CommandError> saved_account(const DataPaths& paths,
                                                       std::string_view selector) {
    auto found = accounts::find_account(paths, selector);
    if (!found) return std::unexpected(failure(std::move(found.error().message)));
    if (!*found) {
        return std::unexpected(failure(fmt::format("No saved account matches {}.", selector)));
    }
    return std::move(**found);
}

CommandResult run_login(const GlobalOptions& global, DataPaths& paths, const Login& options) {
    auto account = saved_account(paths, options.email);
    if (!account) return std::unexpected(std::move(account.error()));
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
    {
        // The token and the account change together under the lock: a `remove` at the same
        // time takes both or neither. The account is read again now that the browser wait is
        // over: one removed meanwhile stays removed, and a change made meanwhile is kept.
        auto lock = paths.folder.lock();
        if (!lock) return std::unexpected(failure(std::move(lock.error().message)));
        auto saved = accounts::load_accounts(paths);
        if (!saved) return std::unexpected(failure(std::move(saved.error().message)));
        auto fresh = std::ranges::find(*saved, account->account_id, &MailAccount::account_id);
        if (fresh == saved->end()) {
            return std::unexpected(
                failure(fmt::format("No saved account matches {}.", options.email)));
        }
        account = std::move(*fresh);
        accounts::apply_sign_in(*account, result);
        // Signing in again is for storing the new token: a store that fails to take it fails the
        // command, before the list is changed. A provider that sent none is not reported.
        if (!result.refresh_token.empty()) {
            if (Result<void> stored =
                    accounts::store_sign_in_tokens(paths, account->account_id, result);
                !stored) {
                return std::unexpected(failure(std::move(stored.error().message)));
            }
        }
        Result<accounts::ListRewrite> written =
            accounts::save_account(paths, accounts::clone_account(*account));
        if (!written) return std::unexpected(failure(std::move(written.error().message)));
        report_set_aside(paths, *written);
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
    auto accounts = accounts::load_accounts(paths);
    if (!accounts) return std::unexpected(failure(std::move(accounts.error().message)));
    Json summaries = Json::array();
    for (const MailAccount& account : *accounts) {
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

CommandResult run_remove(const GlobalOptions& global, DataPaths& paths, const Remove& options) {
    if (!global.json && !options.yes &&
        !confirmed(
            fmt::format("Remove {} and its saved sign-in from this PC? [y/N]: ", options.email))) {
        return std::unexpected(failure("Aborted!"));
    }
    // Found and removed under the lock, so that two commands at once both take effect. Where the
    // data folder does not exist nothing is saved, and nothing is made to lock it.
    std::optional<platform::DataFolder::Lock> lock;
    if (paths.folder.held() != nullptr) {
        auto locked = paths.folder.lock();
        if (!locked) return std::unexpected(failure(std::move(locked.error().message)));
        lock.emplace(std::move(*locked));
    }
    auto account = saved_account(paths, options.email);
    if (!account) return std::unexpected(std::move(account.error()));
    // The account stays listed while its refresh token may still be stored.
    if (Result<void> removed = accounts::remove_account_tokens(paths, account->account_id);
        !removed) {
        return std::unexpected(failure(std::move(removed.error().message)));
    }
    accounts::remove_account_credentials(account->account_id);
    Result<accounts::ListRewrite> written = accounts::remove_account(paths, account->account_id);
    if (!written) return std::unexpected(failure(std::move(written.error().message)));
    report_set_aside(paths, *written);
    lock.reset();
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
        DataPaths& paths;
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
