/*
 * Reads and rewrites the saved account list in the data folder. Loading runs read_list_file, then
 * parse_account_list, then account_from_json, then normalize_account, so every record a caller
 * receives has been normalised. load_accounts then turns a failure reason into a full sentence.
 * Each change goes through rewrite_list: it takes the folder's lock and reads the list through
 * list_for_rewrite, which first moves a damaged file aside. It then lets the caller's edit work on
 * the vector, and write_accounts_file serialises the result, switches to CRLF line ends, checks it
 * against the reader's bounds and replaces the file whole. Saves use the UTF-8 writer and removals
 * use the ASCII-only one.
 */
#include "accounts/model.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <numeric>

#include <fmt/format.h>

#include "desktop/pyjson.hpp"
#include "platform/clock.hpp"
#include "platform/datadir.hpp"
#include "platform/dirwalk.hpp"
#include "pypath.hpp"
#include "pystr.hpp"

namespace tessivo::accounts {
namespace {

using pystr::trim_unicode_white_space;

// Returns an owned string because trim_unicode_white_space yields a view into its argument, and
// callers assign the result back into the very field they passed in.
std::string trimmed(std::string_view text) {
    return std::string(trim_unicode_white_space(text));
}

// Only these two exact, case-sensitive values count as OAuth, so normalize_account turns any other
// spelling, such as "OAuth_Google", into "password".
bool is_oauth(std::string_view auth_type) {
    return auth_type == "oauth_google" || auth_type == "oauth_ms";
}

// "+995", "-1", "42": an optional sign and ASCII digits, nothing else, within 64 bits.
std::optional<int64_t> parse_port_text(std::string_view text) {
    // Blanks around the number are allowed but blanks inside are not: " 12" reads 12, while "1 2"
    // fails the digit check below.
    text = trim_unicode_white_space(text);
    std::string digits;
    // from_chars takes no leading '+', so the sign is stripped here and only a '-' is carried into
    // the text handed to it.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        if (text.front() == '-') digits.push_back('-');
        text.remove_prefix(1);
    }
    // A lone sign, an empty text or any other byte (a point, an exponent, a non-ASCII digit) gives
    // no port.
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    digits += text;
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A value beyond int64_t makes from_chars report result_out_of_range, so
    // "99999999999999999999" falls back to the default instead of wrapping.
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// A port spelled in any form this function cannot take is read as 993. A 0 passes through
// unchanged, and normalize_account later replaces it according to use_ssl.
int64_t port_from_json(const Json& value) {
    constexpr int64_t kDefault = 993;
    switch (value.type()) {
        case Json::value_t::number_integer:
            return value.get<int64_t>();
        case Json::value_t::number_unsigned: {
            const auto port = value.get<uint64_t>();
            // The library stores non-negative integers as unsigned, so only values above
            // INT64_MAX, which cannot fit the field, fall back to the default.
            return port <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(port) : kDefault;
        }
        case Json::value_t::string:
            return parse_port_text(value.get_ref<const std::string&>()).value_or(kDefault);
        default:
            return kDefault;  // a fraction, an exponent, an integer beyond 64 bits, or no number
    }
}

// A missing member, or one of another type, leaves the field at its default. For example, a record
// with "label": 5 keeps the empty label, which normalize_account then fills.
void read_text(const Json& object, const char* key, std::string& field) {
    if (auto it = object.find(key); it != object.end() && it->is_string()) {
        field = it->get<std::string>();
    }
}

// Starts from default_account, so every member the record omits takes the value an empty record
// has. The password is never looked up. A value that is not an object yields nothing, and
// parse_account_list skips it.
std::optional<MailAccount> account_from_json(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    MailAccount account = default_account();
    for (auto [key, field] : {std::pair{"account_id", &account.account_id},
                              {"label", &account.label},
                              {"server", &account.server},
                              {"username", &account.username},
                              {"provider_account_id", &account.provider_account_id},
                              {"auth_status_detail", &account.auth_status_detail},
                              {"folder", &account.folder},
                              {"auth_type", &account.auth_type},
                              {"auth_status", &account.auth_status}}) {
        read_text(value, key, *field);
    }
    // Unlike the text members, port is handed over whatever its JSON type, and port_from_json
    // decides what each type means.
    if (auto it = value.find("port"); it != value.end()) account.port = port_from_json(*it);
    if (auto it = value.find("use_ssl"); it != value.end() && it->is_boolean()) {
        account.use_ssl = it->get<bool>();
    }
    // Any JSON number is accepted here, integers included, and converted to double.
    if (auto it = value.find("auth_status_at"); it != value.end() && it->is_number()) {
        account.auth_status_at = it->get<double>();
    }
    return normalize_account(std::move(account));
}

// An Unreadable reason already arrives as a full sentence from unreadable_data_file, so only a
// Damaged reason is wrapped with the path and the advice to set the file aside.
ListError list_error(ListProblem problem, const std::string& path, std::string_view reason) {
    if (problem == ListProblem::Unreadable) return {problem, std::string(reason)};
    return {problem, fmt::format("The account list {} cannot be read: {}. Mend it, or move it "
                                 "aside to start a new list.",
                                 path, reason)};
}

// The list file's accounts. A damaged list's error carries the reason alone in `message`, which
// the caller turns into its sentence.
ListResult<std::vector<MailAccount>> read_list_file(const DataPaths& paths) {
    // When the DataFolder holds no open folder (held() is null), there is no file to read and the
    // list counts as empty.
    const platform::Folder* held = paths.folder.held();
    if (held == nullptr) return std::vector<MailAccount>{};
    // The read is capped at kMaxAccountFileBytes. A larger file comes back as EFBIG, which is
    // treated as damage so that a writer may set the file aside instead of stopping.
    auto bytes = held->read_file(pypath::file_name(paths.accounts_file), kMaxAccountFileBytes);
    if (!bytes) {
        // A missing file is an empty list, not an error.
        if (bytes.error() == ENOENT) return std::vector<MailAccount>{};
        if (bytes.error() == EFBIG) {
            return std::unexpected(
                ListError{ListProblem::Damaged,
                          fmt::format("it is larger than the {} bytes an account list may hold",
                                      kMaxAccountFileBytes)});
        }
        return std::unexpected(ListError{
            ListProblem::Unreadable,
            unreadable_data_file("account list", paths.accounts_file, bytes.error()).message});
    }
    // Nothing in it to lose: the desktop application may leave the file so.
    if (bytes->empty()) return std::vector<MailAccount>{};
    auto accounts = parse_account_list(*bytes);
    if (!accounts) {
        return std::unexpected(
            ListError{ListProblem::Damaged, "it is not a JSON list of accounts in UTF-8"});
    }
    return std::move(*accounts);
}

// The list a rewrite starts from, together with the record of any damaged file moved aside.
// rewrite_list returns that record on success and quotes it on failure.
struct ListForRewrite {
    std::vector<MailAccount> accounts;
    ListRewrite rewrite;
};

// The list before a change. A damaged file is moved out of the way first: the rewrite would
// otherwise replace whatever it still holds. One that cannot be read stops the change.
Result<ListForRewrite> list_for_rewrite(const DataPaths& paths) {
    auto accounts = read_list_file(paths);
    if (accounts) return ListForRewrite{std::move(*accounts), {}};
    if (accounts.error().problem == ListProblem::Unreadable) {
        return std::unexpected(Error{std::move(accounts.error().message)});
    }
    // held() is not null here, because a Damaged result only comes from a read through the held
    // folder.
    auto aside = set_aside_unreadable(*paths.folder.held(), paths.accounts_file);
    if (!aside) {
        return std::unexpected(Error{
            fmt::format("The account list {} cannot be read ({}) and could not be moved "
                        "aside: {}. Move it aside yourself and try again.",
                        paths.accounts_file, accounts.error().message, aside.error().message)});
    }
    // The damaged content is no longer in the list's place, so the rewrite starts from an empty
    // list and reports where the old file went.
    return ListForRewrite{{}, {std::move(*aside)}};
}

// Members are set in a fixed order, which ordered_json keeps in the written text, and the password
// is left out. A non-finite auth_status_at is written as null because JSON has no spelling for
// infinity or NaN.
Json account_json(const MailAccount& account) {
    Json object = Json::object();
    object["account_id"] = account.account_id;
    object["label"] = account.label;
    object["server"] = account.server;
    object["port"] = account.port;
    object["use_ssl"] = account.use_ssl;
    object["username"] = account.username;
    object["folder"] = account.folder;
    object["auth_type"] = account.auth_type;
    object["provider_account_id"] = account.provider_account_id;
    object["auth_status"] = account.auth_status;
    object["auth_status_at"] =
        std::isfinite(account.auth_status_at) ? Json(account.auth_status_at) : Json(nullptr);
    object["auth_status_detail"] = account.auth_status_detail;
    return object;
}

enum class Writer {
    Utf8,      // after a save
    AsciiOnly  // after a removal: the Python-style writer
};

Result<void> write_accounts_file(DataPaths& paths, const std::vector<MailAccount>& accounts,
                                 Writer writer) {
    Json array = Json::array();
    for (const MailAccount& account : accounts) array.push_back(account_json(account));
    std::string text;
    if (writer == Writer::Utf8) {
        write_json_pretty(array, text);
    } else {
        desktop::write_json_py(array, 0, text);
    }
    std::string content;
    // Each "\n" becomes "\r\n", so "[\n  {" is written as "[\r\n  {". The reservation allows for
    // about one line end per eight bytes.
    content.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        if (c == '\n') content.push_back('\r');
        content.push_back(c);
    }
    // Never write a list that the next load would refuse.
    if (content.size() > kMaxAccountFileBytes || !within_json_bounds(content)) {
        return std::unexpected(Error{"The account list would grow too large to be read again."});
    }
    // Only the file's name is passed, because the file is reached through the held folder.
    // replace_file puts the whole new content in the file's place.
    return paths.folder.replace_file(pypath::file_name(paths.accounts_file), content);
}

// The change `edit` made to the list, written by `writer`, all under the data folder's lock. A
// failed write after a damaged list was set aside still says where that list went.
template <typename Edit>
Result<ListRewrite> rewrite_list(DataPaths& paths, Writer writer, Edit edit) {
    // Taken before the read, so that a change another writer makes under the same lock cannot land
    // between this read and this write and then be overwritten.
    auto lock = paths.folder.lock();
    if (!lock) return std::unexpected(lock.error());
    auto list = list_for_rewrite(paths);
    if (!list) return std::unexpected(list.error());
    // The edit changes only the vector in memory; nothing reaches the disk unless
    // write_accounts_file succeeds.
    edit(list->accounts);
    if (auto written = write_accounts_file(paths, list->accounts, writer); !written) {
        if (list->rewrite.set_aside) {
            written.error().message += fmt::format(" The damaged account list {} was kept as {}.",
                                                   paths.accounts_file, *list->rewrite.set_aside);
        }
        return std::unexpected(written.error());
    }
    // rewrite.set_aside stays empty unless list_for_rewrite moved a damaged file.
    return std::move(list->rewrite);
}

// Stable, by the folded label's bytes; the folded forms are made once per account.
void label_sort(std::vector<MailAccount>& accounts) {
    std::vector<std::string> keys;
    keys.reserve(accounts.size());
    for (const MailAccount& account : accounts) {
        // The keys are compared as plain byte strings, so the order follows the bytes of the
        // folded UTF-8 text and not any locale.
        keys.push_back(pystr::lowercase_with_folds(account.label));
    }
    std::vector<std::size_t> order(accounts.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Ties keep their order through the index: a stable sort without a temporary buffer.
    std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
        // For labels "b", "A" and "a", the keys are "b", "a" and "a", and the order becomes
        // indexes 1, 2, 0, so the two equal keys keep their file order.
        return keys[a] != keys[b] ? keys[a] < keys[b] : a < b;
    });
    std::vector<MailAccount> sorted;
    sorted.reserve(accounts.size());
    // order is a permutation of the indexes, so each account is moved out exactly once.
    for (std::size_t index : order) sorted.push_back(std::move(accounts[index]));
    accounts = std::move(sorted);
}

}  // namespace

Result<DataPaths> data_paths(const platform::Environment& env) {
    auto folder = platform::data_folder(env);
    // A folder that cannot be found is passed on unchanged, and so is one that cannot be opened.
    if (!folder) return std::unexpected(folder.error());
    return open_data_paths(std::move(*folder));
}

Result<DataPaths> open_data_paths(std::string folder) {
    auto held = platform::DataFolder::open(std::move(folder));
    if (!held) return std::unexpected(held.error());
    // The members of a braced list are initialised left to right, so held->path() is read for both
    // paths before the DataFolder is moved into the last member.
    return DataPaths{platform::join_path(held->path(), kAccountsFileName),
                     platform::join_path(held->path(), kTokensFileName), std::move(*held)};
}

// Each error code selects its own advice: EINVAL is reported as "not a regular file" and ELOOP as
// "a symbolic link". Any other code gets the system's own text together with the general advice.
Error unreadable_data_file(std::string_view what, const std::string& path, int error) {
    switch (error) {
        case EACCES:
        case EPERM:
            return Error{
                fmt::format("The {} {} cannot be read: {}. Give yourself read and write "
                            "access to it (chmod u+rw {}) and try again.",
                            what, path, os_error(error).message, path)};
        case EISDIR:
            return Error{
                fmt::format("The {} {} cannot be read: it is a folder. Move it aside so "
                            "that the file can be made there.",
                            what, path)};
        case EINVAL:
            return Error{
                fmt::format("The {} {} cannot be read: it is not a regular file. Move it "
                            "aside so that the file can be made there.",
                            what, path)};
        case ELOOP:
            return Error{
                fmt::format("The {} {} cannot be read: it is a symbolic link, which is "
                            "never followed in the data folder. Put the file itself in "
                            "its place.",
                            what, path)};
        default:
            return Error{
                fmt::format("The {} {} cannot be read: {}. Mend it or move it aside, then "
                            "try again.",
                            what, path, os_error(error).message)};
    }
}

Result<std::string> set_aside_unreadable(const platform::Folder& folder, const std::string& path) {
    const std::string_view name = pypath::file_name(path);
    const std::string_view parent = pypath::parent_folder(path);
    // Unix seconds floored to a whole number, so the name carries no fraction.
    const auto seconds = static_cast<int64_t>(std::floor(platform::now_unix_seconds()));
    const std::string base = fmt::format("{}.unreadable-{}", name, seconds);
    for (int n = 1; n <= kMaxSetAsideNames; ++n) {
        // With seconds 1234, the names tried are "imap_accounts.json.unreadable-1234", then
        // "imap_accounts.json.unreadable-1234-2", and so on up to "-100".
        const std::string aside = n == 1 ? base : fmt::format("{}-{}", base, n);
        // An EEXIST failure moves on to the next name; any other error stops at once with that
        // error.
        auto moved = folder.rename_new(name, aside);
        if (moved) return platform::join_path(parent, aside);
        if (moved.error() != EEXIST) return std::unexpected(os_error(moved.error()));
    }
    // Every one of the kMaxSetAsideNames names was already taken.
    return std::unexpected(os_error(EEXIST));
}

MailAccount default_account() {
    return MailAccount{};
}

MailAccount clone_account(const MailAccount& account) {
    return account;
}

MailAccount normalize_account(MailAccount account) {
    account.account_id = trimmed(account.account_id);
    account.label = trimmed(account.label);
    if (account.label.empty()) {
        account.label = trimmed(account.username);
        if (account.label.empty()) account.label = trimmed(account.server);
    }
    // This runs before the OAuth check below, so an unknown type never picks up a provider host.
    if (!is_oauth(account.auth_type)) account.auth_type = "password";
    // The server is tested through a trimming view, so a server made only of blanks also counts as
    // missing.
    if (is_oauth(account.auth_type) && trim_unicode_white_space(account.server).empty()) {
        account.server = account.auth_type == "oauth_google" ? kGoogleImapHost : kMicrosoftImapHost;
        account.port = 993;
        account.use_ssl = true;
    }
    account.server = trimmed(account.server);
    // A port of 0 becomes 993 with TLS or 143 without; any other value, negative ones included, is
    // kept.
    if (account.port == 0) account.port = account.use_ssl ? 993 : 143;
    account.username = trimmed(account.username);
    account.folder = trimmed(account.folder);
    if (account.folder.empty()) account.folder = "INBOX";
    static constexpr std::string_view kStatuses[] = {"config", "expired", "offline", "connected",
                                                     "admin_consent"};
    // The match is exact and case-sensitive, so "Expired" becomes "connected".
    if (std::ranges::find(kStatuses, account.auth_status) == std::end(kStatuses)) {
        account.auth_status = "connected";
    }
    return account;
}

std::optional<std::vector<MailAccount>> parse_account_list(std::string_view bytes) {
    // Invalid UTF-8 anywhere fails the whole list, not only the record that holds it.
    if (!pystr::is_valid_utf8(bytes)) return std::nullopt;
    auto value = parse_json_text(bytes);
    if (!value || !value->is_array()) return std::nullopt;
    std::vector<MailAccount> accounts;
    accounts.reserve(value->size());
    // Elements that are not objects are dropped, so a list made only of such elements reads as an
    // empty list.
    for (const Json& element : *value) {
        if (auto account = account_from_json(element)) accounts.push_back(std::move(*account));
    }
    return accounts;
}

ListResult<std::vector<MailAccount>> load_accounts(const DataPaths& paths) {
    auto accounts = read_list_file(paths);
    if (!accounts) {
        return std::unexpected(
            list_error(accounts.error().problem, paths.accounts_file, accounts.error().message));
    }
    return accounts;
}

ListResult<std::optional<MailAccount>> find_account(const DataPaths& paths,
                                                    std::string_view selector) {
    auto accounts = load_accounts(paths);
    if (!accounts) return std::unexpected(std::move(accounts.error()));
    // The selector is trimmed and folded once, while each account's username and label are folded
    // at every comparison.
    const std::string key = pystr::lowercase_with_folds(trim_unicode_white_space(selector));
    // Accounts are tried in file order, and each may match on either its username or its label. So
    // an earlier account that matches by label wins over a later one that matches by username.
    for (MailAccount& account : *accounts) {
        if (pystr::lowercase_with_folds(account.username) == key ||
            pystr::lowercase_with_folds(account.label) == key) {
            // Moving the account out is harmless because the loaded vector is dropped on return.
            return std::move(account);
        }
    }
    return std::nullopt;
}

Result<ListRewrite> save_account(DataPaths& paths, MailAccount account) {
    // The id is copied first because account is moved into the call in the same expression.
    const std::string own_id = account.account_id;
    return replace_account(paths, own_id, std::move(account));
}

Result<ListRewrite> replace_account(DataPaths& paths, std::string_view replaced_id,
                                    MailAccount account) {
    // The account is normalised before the edit, so the trimmed account_id is both the one
    // compared and the one saved.
    account = normalize_account(std::move(account));
    return rewrite_list(paths, Writer::Utf8, [&](std::vector<MailAccount>& accounts) {
        // One pass drops both the account's own earlier entry and the replaced one; when the two
        // ids are equal, this is a single test.
        std::erase_if(accounts, [&](const MailAccount& saved) {
            return saved.account_id == account.account_id || saved.account_id == replaced_id;
        });
        accounts.push_back(std::move(account));
        // The new account, pushed last, finds its place by label; a list of one needs no sort.
        if (accounts.size() >= 2) label_sort(accounts);
    });
}

Result<ListRewrite> remove_account(DataPaths& paths, std::string_view account_id) {
    // No sort is done, so the remaining accounts keep the order they had in the file.
    return rewrite_list(paths, Writer::AsciiOnly, [&](std::vector<MailAccount>& accounts) {
        std::erase_if(accounts,
                      [&](const MailAccount& saved) { return saved.account_id == account_id; });
    });
}

void apply_sign_in(MailAccount& account, const SignInResult& result) {
    // Any provider other than "google" is treated as Microsoft.
    const bool google = result.provider == "google";
    account.auth_type = google ? "oauth_google" : "oauth_ms";
    account.username = result.email;
    account.provider_account_id = result.provider_account_id;
    account.server = google ? kGoogleImapHost : kMicrosoftImapHost;
    account.port = 993;
    account.use_ssl = true;
    // A folder the account already has is kept; only an empty one is set to INBOX.
    if (account.folder.empty()) account.folder = "INBOX";
    account.auth_status = "connected";
    account.auth_status_detail.clear();
    // The fractional Unix time of the sign-in, which account_json writes as a float.
    account.auth_status_at = platform::now_unix_seconds();
}

Json account_summary(const MailAccount& account) {
    Json summary = Json::object();
    summary["email"] = account.username;
    summary["label"] = account.label;
    // Any auth_type other than the two OAuth values is reported as "imap".
    summary["provider"] = account.auth_type == "oauth_google" ? "google"
                          : account.auth_type == "oauth_ms"   ? "microsoft"
                                                              : "imap";
    summary["auth"] = account.auth_type;
    // For example, "imap.gmail.com:993".
    summary["server"] = fmt::format("{}:{}", account.server, account.port);
    summary["folder"] = account.folder;
    summary["status"] = account.auth_status;
    return summary;
}

}  // namespace tessivo::accounts
