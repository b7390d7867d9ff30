#pragma once
// The data folder's two files, and the saved account list imap_accounts.json: a file shared
// with the desktop application, read leniently (a damaged file or record never fails a
// command) and written back whole by an atomic replacement.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/json_text.hpp"
#include "accounts/sign_in_result.hpp"
#include "error.hpp"
#include "platform/datadir.hpp"
#include "platform/env.hpp"

namespace tessivo::accounts {

inline constexpr std::string_view kAccountsFileName = "imap_accounts.json";
inline constexpr std::string_view kTokensFileName = "oauth_tokens.bin";

// The data folder, checked and held open for the whole command (platform::DataFolder), and the
// paths of its two files, which messages show. The files are reached through the held folder
// only.
struct DataPaths {
    std::string accounts_file;  // "imap_accounts.json"
    std::string tokens_file;    // "oauth_tokens.bin"
    platform::DataFolder folder;
};

// The data folder (see platform::data_folder), checked and held; nothing is created. A data
// folder that exists but another user could change is refused.
Result<DataPaths> data_paths(const platform::Environment& env = platform::system_environment());
// The same for the data folder at `folder`.
Result<DataPaths> open_data_paths(std::string folder);

// Why a file of the data folder that exists could not be read (the system's error code), as a
// sentence that names the file, says what is wrong and how to mend it. `what` names the file's
// role: "account list" or "token store".
Error unreadable_data_file(std::string_view what, const std::string& path, int error);

// Renames the file at `path` in `folder` to "{name}.unreadable-{Unix seconds}", or with "-2",
// "-3"... after it when that name is taken: an earlier copy is never replaced. Returns the new
// path.
Result<std::string> set_aside_unreadable(const platform::Folder& folder, const std::string& path);
// Names tried for one set-aside before giving up.
inline constexpr int kMaxSetAsideNames = 100;

// One saved mailbox. The defaults are those of a record that says nothing.
struct MailAccount {
    std::string account_id;  // key of the account's token entry; new ones are 32 hex digits
    std::string label;
    std::string server;
    std::string username;  // the mailbox address
    std::string folder = "INBOX";
    std::string password;                // memory only: never read from or written to the file
    std::string auth_type = "password";  // or "oauth_google", "oauth_ms"
    std::string provider_account_id;
    std::string auth_status = "connected";  // or "config", "expired", "offline", "admin_consent"
    std::string auth_status_detail;
    int64_t port = 993;
    double auth_status_at = 0;  // Unix seconds
    bool use_ssl = true;

    friend bool operator==(const MailAccount&, const MailAccount&) = default;
};

inline constexpr std::string_view kGoogleImapHost = "imap.gmail.com";
inline constexpr std::string_view kMicrosoftImapHost = "outlook.office365.com";
// A larger account file is not read: it counts as unreadable.
inline constexpr std::size_t kMaxAccountFileBytes = std::size_t{1} << 20;

MailAccount default_account();
MailAccount clone_account(const MailAccount& account);

// Texts trimmed (Unicode White_Space), an empty label replaced by the username or else the
// server, unknown auth_type and auth_status values replaced by the defaults, an OAuth account
// without a server given its provider's IMAP host on port 993 with TLS, port 0 replaced by 993
// (TLS) or 143, an empty folder by "INBOX". The label is settled before the server, so an OAuth
// record with no label, username or server is named after its server only by a second pass.
MailAccount normalize_account(MailAccount account);

// The accounts of the file's text in order, each normalised; elements that are not objects
// are skipped. None when the text is not UTF-8 or not one JSON array.
std::optional<std::vector<MailAccount>> parse_account_list(std::string_view bytes);

// Why the account list could not be read. A damaged list (not a JSON array of UTF-8 text, or
// larger than kMaxAccountFileBytes) can be set aside by a writer; an unreadable one (the system
// refused to read it, or it is no regular file) stops every command that needs the list.
enum class ListProblem { Unreadable, Damaged };
struct ListError {
    ListProblem problem;
    std::string message;  // names the file, says what is wrong and how to mend it
};
template <typename T>
using ListResult = std::expected<T, ListError>;

// The saved accounts in file order. A missing or empty file is an empty list.
ListResult<std::vector<MailAccount>> load_accounts(const DataPaths& paths);

// The first account whose case-folded username, or else label, equals the case-folded,
// trimmed selector. The account_id is never compared.
ListResult<std::optional<MailAccount>> find_account(const DataPaths& paths,
                                                    std::string_view selector);

// What a rewrite of the list did besides writing it: where a damaged list was kept.
struct ListRewrite {
    std::optional<std::string> set_aside;  // the damaged list's new path
};

// Each writer below reads, changes and replaces the list under the data folder's lock (see
// platform::DataFolder::lock; a caller may hold it around more). A list that cannot be read
// stops each writer with its sentence, and nothing is written; a damaged one is first set aside
// (set_aside_unreadable) so that its content is not lost, and the list starts empty. The folder
// is made (mode 0700) when it is missing.

// Inserts the account, or replaces those with its account_id, then orders the list by
// case-folded label (stable) and writes it with UTF-8 text.
Result<ListRewrite> save_account(DataPaths& paths, MailAccount account);
// save_account that also drops the accounts whose account_id is exactly `replaced_id`, in the
// same rewrite: the list holds either the old entries or the new account, never neither.
Result<ListRewrite> replace_account(DataPaths& paths, std::string_view replaced_id,
                                    MailAccount account);
// Drops every account whose account_id is exactly `account_id`; the rest keep their order and
// are written with ASCII-only text, also when nothing was dropped.
Result<ListRewrite> remove_account(DataPaths& paths, std::string_view account_id);

// The fields a finished browser sign-in decides: provider, address, server, TLS and status.
void apply_sign_in(MailAccount& account, const SignInResult& result);

// {"email", "label", "provider", "auth", "server", "folder", "status"}, all texts.
Json account_summary(const MailAccount& account);

}  // namespace tessivo::accounts
