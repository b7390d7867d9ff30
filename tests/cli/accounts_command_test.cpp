// The accounts subcommand as a user runs it: the program with its data folder in a temporary
// folder. Sign-ins go through a stand-in for xdg-open that plays the browser with curl, a token
// endpoint on loopback and a Dovecot server on loopback for the folder check.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "../support/bounded_wait.hpp"
#include "../support/dovecot.hpp"
#include "../support/fake_environment.hpp"
#include "../support/loopback_provider.hpp"
#include "../support/temp_dir.hpp"
#include "accounts/model.hpp"
#include "accounts/oauth.hpp"
#include "accounts/secrets.hpp"
#include "cli/accounts_text.hpp"
#include "cli/handlers.hpp"
#include "run_tool.hpp"

namespace tessivo::testing_support {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using Json = nlohmann::ordered_json;
using Env = std::map<std::string, std::optional<std::string>>;

// The whole of stderr when a sign-in provider is refused before anything else happens. AddFailures
// expects this same sentence for the Google cases, and for Microsoft switched off, so it is
// matched whatever provider was asked for.
constexpr std::string_view kNotAvailable =
    "Error: Microsoft sign-in is not available in this version. Use an app password under Other "
    "provider, or a Thunderbird mailbox.\n";

// An account object of the account file, as the desktop application writes it.
Json account_json(std::string id, std::string label, std::string username,
                  std::string auth_type = "oauth_ms", std::string status = "connected") {
    // The alias is nlohmann::ordered_json, so keys keep their insertion order and a dump lists the
    // fields in the order set below.
    Json a = Json::object();
    a["account_id"] = std::move(id);
    a["label"] = std::move(label);
    // The server follows the auth type: "oauth_ms" gives outlook.office365.com, "oauth_google"
    // gives imap.gmail.com, and anything else, such as "password", gives imap.example.org.
    // ListColumnsAndStatuses then shows the last as "imap.example.org:143" once its port is set to
    // 143.
    a["server"] = auth_type == "oauth_ms"       ? "outlook.office365.com"
                  : auth_type == "oauth_google" ? "imap.gmail.com"
                                                : "imap.example.org";
    a["port"] = 993;
    a["use_ssl"] = true;
    a["username"] = std::move(username);
    a["folder"] = "INBOX";
    a["auth_type"] = std::move(auth_type);
    // Left empty here; a sign-in through the program fills it from the id token's "oid" claim
    // ("oid-1" in AddSignsInChecksTheFoldersAndSaves).
    a["provider_account_id"] = "";
    a["auth_status"] = std::move(status);
    // Zero here; after a sign-in the program writes a positive time, which the sign-in tests check
    // with EXPECT_GT.
    a["auth_status_at"] = 0.0;
    a["auth_status_detail"] = "";
    return a;
}

// A data folder of the test's own, and the program run with it.
class AccountsCommand : public ::testing::Test {
  protected:
    // The program finds the same folder because environment() points APPDATA at appdata_, so the
    // helpers and the child agree on every path below.
    std::string data_folder() const { return appdata_ + "/Tessivo"; }
    std::string accounts_file() const { return data_folder() + "/imap_accounts.json"; }
    std::string tokens_file() const { return data_folder() + "/oauth_tokens.bin"; }
    // The data folder as a command holds it.
    accounts::DataPaths data() const { return accounts::open_data_paths(data_folder()).value(); }

    // Writes the list as raw text, not through the program, so tests can also plant lists the
    // program would never write.
    void write_accounts(const Json& list) const {
        // The folder is made private (0700) first: the program refuses a data folder another user
        // could change, as ADataFolderOthersCanChangeIsRefused shows.
        fs::create_directories(data_folder());
        ::chmod(data_folder().c_str(), 0700);
        // dump(2) gives two-space indentation and no trailing newline; binary mode keeps the bytes
        // exactly as dumped.
        std::ofstream(accounts_file(), std::ios::binary) << list.dump(2);
    }
    // The ids in the order load_accounts returns them. If the list cannot be loaded, value() on
    // the std::expected throws and the test fails with that exception.
    std::vector<std::string> saved_ids() const {
        std::vector<std::string> ids;
        const auto accounts = accounts::load_accounts(data()).value();
        ids.reserve(accounts.size());
        for (const auto& account : accounts) {
            ids.push_back(account.account_id);
        }
        return ids;
    }

    // Stores through the program's own token code, so the store is sealed the way the program
    // reads it. Tests below change the mode and owner of tokens_file() + ".key" right after this,
    // so that file exists once a token is stored.
    void store_token(const std::string& id, const std::string& refresh_token) const {
        fs::create_directories(data_folder());
        ::chmod(data_folder().c_str(), 0700);
        accounts::DataPaths paths = data();
        // A failed ASSERT here returns only from this helper; gtest marks the test failed, but the
        // caller keeps running.
        ASSERT_TRUE(accounts::store_token_record(
            paths, id, {"microsoft", "x@example.org", refresh_token, "", "", 1, 1}));
    }
    // Empty when the store holds no record for `id`; a store that cannot be loaded throws from
    // value() instead.
    std::optional<accounts::TokenRecord> token_of(const std::string& id) const {
        accounts::DataPaths paths = data();
        return accounts::find_token_record(accounts::load_token_store(paths).value(), id);
    }

    // The child's whole set of overridden variables: a value is set, std::nullopt is removed.
    // Clearing the Google and Microsoft switches, client ids, tenant and the other data-folder
    // variables keeps settings from the machine running the tests out of each run. AccountsSignIn
    // overrides this to add its endpoints.
    virtual Env environment() const {
        Env env = {{"APPDATA", appdata_},
                   {"HOME", dir_.path()},
                   {"TZ", "UTC"},
                   {"USERPROFILE", std::nullopt},
                   {"XDG_DATA_HOME", std::nullopt},
                   {"TESSIVO_GOOGLE_SIGNIN", std::nullopt},
                   {"TESSIVO_GOOGLE_CLIENT_ID", std::nullopt},
                   {"TESSIVO_MICROSOFT_SIGNIN", std::nullopt},
                   {"TESSIVO_MICROSOFT_CLIENT_ID", std::nullopt},
                   {"TESSIVO_MICROSOFT_TENANT", std::nullopt}};
        // Both spellings of each proxy variable are removed, so a proxy set for the machine plays
        // no part in the run.
        for (const char* proxy :
             {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
            // Assigning std::nullopt means "unset" to run_tool and start_tool, not "set to empty".
            env[proxy] = std::nullopt;
        }
        return env;
    }

    // `extra` is laid over environment(), so a test can switch one variable on or off for a single
    // run. `input` becomes standard input. Tests pass a file_size_limit of 2000 bytes and then
    // expect "File too large (os error 27)" from any write beyond it.
    ToolResult run(const std::vector<std::string>& args, const Env& extra = {},
                   const std::string& input = {},
                   std::optional<uint64_t> file_size_limit = std::nullopt) const {
        // Copied first, then `extra` overwrites matching names, so a per-run value wins over the
        // fixture's.
        Env env = environment();
        for (const auto& [name, value] : extra) env[name] = value;
        // The designated initializers must follow the declaration order of run_tool's option
        // struct.
        return run_tool(args, {.env = env, .input = input, .file_size_limit = file_size_limit});
    }

    // The program started with `args` and this fixture's environment (and `extra`), its output
    // going to files named after `slot`; finish_tool waits for it. The child is forked from this
    // one thread, as run_tool's are.
    pid_t start_tool(const std::vector<std::string>& args, std::size_t slot,
                     const Env& extra = {}) const {
        // TESSIVO_BIN in the test's own environment points the tests at another build of the
        // program; otherwise the path compiled in is used.
        const char* bin = std::getenv("TESSIVO_BIN");
        if (bin == nullptr) bin = TESSIVO_BIN_PATH;
        Env env = environment();
        for (const auto& [name, value] : extra) env[name] = value;
        // The parent returns at once with the child's pid. A failed fork returns -1, which
        // finish_tool reports as "the program did not start" rather than waiting on it.
        const pid_t pid = ::fork();
        if (pid != 0) return pid;
        // Runs only in the child, so these setenv and unsetenv calls change its environment and
        // leave the test process's alone.
        for (const auto& [name, value] : env) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        ::dup2(::open("/dev/null", O_RDONLY), 0);
        // Standard output and error go to files together-<slot>-1 and -2, created mode 0600 and
        // truncated, so a result never carries output from an earlier round of the same slot.
        for (int fd : {1, 2}) {
            // The slot in the name keeps two children started together from writing into each
            // other's files.
            const std::string file = dir_ / fmt::format("together-{}-{}", slot, fd);
            ::dup2(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), fd);
        }
        // argv[0] is the program path. The const_casts are needed because execv takes char*
        // const[]; the strings in `args` live until execv replaces the process.
        std::vector<char*> argv{const_cast<char*>(bin)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        // execv needs the argument list ended by a null pointer.
        argv.push_back(nullptr);
        ::execv(bin, argv.data());
        ::_exit(127);
    }
    // Waits for the child of `slot` up to kWaitLimit and collects its exit code and both output
    // files. On a timeout or a child that never started the test gets a failure and the reason is
    // appended to `err`.
    ToolResult finish_tool(pid_t pid, std::size_t slot) const {
        // exit_code is set only for a child that exited normally; one ended by a signal keeps the
        // default of ToolResult.
        ToolResult result;
        // Starts as a failure so that a pid of zero or less (fork failed) is reported without any
        // wait.
        std::expected<int, std::string> status = std::unexpected("the program did not start");
        if (pid > 0) {
            status = wait_for_child(pid, WaitClock::now() + kWaitLimit,
                                    fmt::format("the program started in slot {} (limit {} s)", slot,
                                                whole_seconds(kWaitLimit)));
        }
        // WIFEXITED is false for a child killed by a signal, so its status is not mistaken for an
        // exit code.
        if (status && WIFEXITED(*status)) result.exit_code = WEXITSTATUS(*status);
        // The files are read even when the wait failed, so whatever the child wrote before the
        // timeout still shows in the report.
        result.out = read_file(dir_ / fmt::format("together-{}-1", slot));
        result.err = read_file(dir_ / fmt::format("together-{}-2", slot));
        // ADD_FAILURE marks the test failed but lets it go on to check the rest of the result.
        if (!status) {
            ADD_FAILURE() << status.error();
            // Also appended to `err` so that expectations printing r.err show why the run went
            // wrong.
            result.err += status.error() + "\n";
        }
        return result;
    }

    // Two commands started at once; their results in the order given.
    std::array<ToolResult, 2> run_together(const std::vector<std::string>& first,
                                           const std::vector<std::string>& second) const {
        // Both children are forked before either is waited on, so they run at the same time.
        // Elements of a braced initializer are evaluated in order, so slot 0 always starts first.
        const std::array<pid_t, 2> pids{start_tool(first, 0), start_tool(second, 1)};
        // Each result is read from the files of its own slot, so results come back in the order
        // the commands were given.
        return {finish_tool(pids[0], 0), finish_tool(pids[1], 1)};
    }
    // The account ids in the token store, in the order load_token_store returns them; compared
    // with saved_ids() to check that the list and the store stay in step.
    std::vector<std::string> stored_ids() const {
        accounts::DataPaths paths = data();
        const auto tokens = accounts::load_token_store(paths).value();
        std::vector<std::string> ids;
        ids.reserve(tokens.size());
        for (const auto& entry : tokens) ids.push_back(entry.account_id);
        return ids;
    }

    // Declared before appdata_ because members are initialized in declaration order, and
    // appdata_'s initializer calls dir_.make_folder.
    TempDir dir_;
    // The folder exists from the start, but the data folder inside it does not, which lets tests
    // check that a command created nothing.
    std::string appdata_ = dir_.make_folder("appdata");
};

// --- list ---

TEST_F(AccountsCommand, ListWithoutAccounts) {
    // With no data folder at all, listing succeeds and reports zero accounts.
    ToolResult text = run({"accounts", "list"});
    EXPECT_EQ(text.exit_code, 0);
    EXPECT_EQ(text.out, "0 saved account(s)\n");
    EXPECT_EQ(text.err, "");
    // --json is a global option and comes before the subcommand.
    ToolResult json = run({"--json", "accounts", "list"});
    EXPECT_EQ(json.exit_code, 0);
    // The exact text is checked: two-space indentation, "accounts" before "count", and a trailing
    // newline.
    EXPECT_EQ(json.out, "{\n  \"accounts\": [],\n  \"count\": 0\n}\n");
    // The check runs after both runs, so neither the text nor the JSON listing made the data
    // folder.
    EXPECT_FALSE(fs::exists(data_folder()));  // listing creates nothing
}

TEST_F(AccountsCommand, ListColumnsAndStatuses) {
    // 28 letters plus "@example.org" (12) makes 40, wider than the address column, so the row
    // shows how an overlong value is laid out.
    const std::string long_address = std::string(28, 'l') + "@example.org";  // 40 characters
    // An app-password account: its provider shows as "Imap" and its saved status "config" as
    // "Config" in the text listing.
    Json password = account_json("p", "Work", "me@example.org", "password", "config");
    // A port other than 993, to show that the listing joins the saved server and port.
    password["port"] = 143;
    // The rows come out in the order written here; the last address holds an escape character
    // (0x1b), which the text listing prints as U+FFFD.
    write_accounts(Json::array({
        account_json("g", "g", "g@example.org", "oauth_google", "expired"),
        account_json("m", "m", long_address, "oauth_ms", "admin_consent"),
        password,
        account_json("u", "u", "\u00e9l\u00e8ve\x1b@example.org", "oauth_ms", "Connected"),
    }));
    // Google's sign-in is off unless switched on: its accounts show as unavailable, whatever
    // their saved status.
    ToolResult r = run({"accounts", "list"});
    // r.err is streamed on failure so a crash message shows in the test output.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Statuses are shown capitalized word by word ("admin_consent" becomes "Admin Consent"), and
    // the saved "Connected" prints as "Connected".
    EXPECT_EQ(r.out,
              "g@example.org                      Google     unavailable here "
              "imap.gmail.com:993\n" +
                  long_address +
                  " Microsoft  Admin Consent  outlook.office365.com:993\n"
                  "me@example.org                     Imap       Config         "
                  "imap.example.org:143\n"
                  "\u00e9l\u00e8ve\uFFFD@example.org                 Microsoft  Connected      "
                  "outlook.office365.com:993\n"
                  "4 saved account(s)\n");

    // " Yes " with blanks and mixed case still switches Google on, so the Google account keeps its
    // saved status "expired" instead of showing as unavailable.
    ToolResult json = run({"--json", "accounts", "list"}, {{"TESSIVO_GOOGLE_SIGNIN", " Yes "}});
    // With --json the status words stay in their saved lower-case form rather than the capitalized
    // text of the listing.
    ASSERT_EQ(json.exit_code, 0);
    const Json result = Json::parse(json.out);
    EXPECT_EQ(result["count"], 4);
    // The whole first object is compared: provider is derived from the auth type, and server is
    // joined with its port.
    EXPECT_EQ(result["accounts"][0],
              Json::parse(R"({"email": "g@example.org", "label": "g", "provider": "google",
                "auth": "oauth_google", "server": "imap.gmail.com:993", "folder": "INBOX",
                "status": "expired"})"));
    // The JSON keeps the saved status word, not the capitalized text form.
    EXPECT_EQ(result["accounts"][1]["status"], "admin_consent");
    // An app-password account is reported with provider "imap".
    EXPECT_EQ(result["accounts"][2]["provider"], "imap");
    EXPECT_EQ(result["accounts"][3]["status"], "connected");  // an unknown status is normalised

    // Microsoft switched off: its accounts are unavailable, the app-password one never is.
    ToolResult off = run({"--json", "accounts", "list"}, {{"TESSIVO_MICROSOFT_SIGNIN", "OFF"}});
    // In JSON an unavailable account's status is "not_available_in_this_version", where the text
    // listing says "unavailable here".
    std::vector<std::string> statuses;
    const Json listed = Json::parse(off.out);
    for (const Json& a : listed["accounts"]) statuses.push_back(a["status"]);
    // Expected in file order: the Google, Microsoft and Microsoft accounts are unavailable, and
    // the app-password one keeps "config".
    EXPECT_EQ(statuses, (std::vector<std::string>{"not_available_in_this_version",
                                                  "not_available_in_this_version", "config",
                                                  "not_available_in_this_version"}));
}

// Each word's first character is upper-cased and the rest of the word lower-cased; blanks,
// including doubled and leading ones, are kept as given. The cases use full Unicode case mapping,
// not byte-wise ASCII.
TEST(AccountsText, CapitalizeWords) {
    struct Case {
        std::string_view text;
        std::string_view expected;
    };
    const Case cases[] = {
        {"google", "Google"},
        {"imap", "Imap"},
        {"admin consent", "Admin Consent"},
        {"CONNECTED", "Connected"},
        {" two  blanks ", " Two  Blanks "},
        {"\u00dfa", "SSa"},                  // one character upper-cases to two
        {"\u00c9COLE", "\u00c9cole"},        // the rest is lower-cased
        {"x\u03a3\u03a3", "X\u03c3\u03c2"},  // the rest as one text: a final sigma
        {"x\u03a3", "X\u03c3"},
        {"\u01c6emal", "\u01c4emal"},  // upper case, not title case
        {"", ""},
    };
    // The input is streamed with each failure so the failing case can be told apart.
    for (const Case& c : cases) EXPECT_EQ(cli::capitalize_words(c.text), c.expected) << c.text;
}

// The names are a server's folder list; the choice keeps the server's own spelling of the folder
// it picks.
TEST(AccountsText, FolderChoice) {
    using Names = std::vector<std::string>;
    // "InBox" is chosen over the exact "INBOX" that follows it, so the first name that matches
    // INBOX in any letter case wins.
    EXPECT_EQ(cli::choose_folder(Names{"Sent", "Archive", "InBox", "INBOX"}), "InBox");
    // A lower-case "inbox" matches too, ahead of the other names.
    EXPECT_EQ(cli::choose_folder(Names{"Archive", "inbox"}), "inbox");
    EXPECT_EQ(cli::choose_folder(Names{"\u0131nbox"}), "\u0131nbox");  // dotless i upper-cases to I
    // No name equals INBOX in any letter case, and the result is still "INBOX.Sent", not
    // "Archive".
    EXPECT_EQ(cli::choose_folder(Names{"INBOX.Sent", "Archive"}), "INBOX.Sent");
    // An empty folder list falls back to "INBOX" itself.
    EXPECT_EQ(cli::choose_folder(Names{}), "INBOX");
}

// --- remove ---

class AccountsRemove : public AccountsCommand {
  protected:
    void SetUp() override {
        write_accounts(Json::array({account_json("id-ann", "Work", "Ann@Example.org"),
                                    account_json("id-bob", "bob", "bob@example.org")}));
        store_token("id-ann", "RT-ann");
        store_token("id-bob", "RT-bob");
    }
    // The question repeats the selector as typed (here lower case), not the saved address.
    static constexpr std::string_view kQuestion =
        "Remove ann@example.org and its saved sign-in from this PC? [y/N]: ";
    // The confirmation uses the address as saved, in its own letter case.
    static constexpr std::string_view kRemoved =
        "Removed Ann@Example.org. Revoke the app in your provider account page if you also want "
        "to end its access.\n";
};

// Accepted answers are "y" or "yes" in any letter case, with surrounding blanks trimmed: spaces, a
// tab, a no-break space and a CR before the newline all pass, and so does an answer with no
// newline at all.
TEST_F(AccountsRemove, AnswersThatProceed) {
    for (const char* answer : {"y\n", "Y\n", "yes\n", "YES", " Yes \r\n", "\u00a0y\t\n"}) {
        // The previous round removed Ann's account, so the list and tokens are written again
        // before each answer.
        SetUp();
        // The answer is passed as standard input; the third argument of run is the input.
        ToolResult r = run({"accounts", "remove", "ann@example.org"}, {}, answer);
        ASSERT_EQ(r.exit_code, 0) << answer << r.err;
        EXPECT_EQ(r.out, std::string(kQuestion) + std::string(kRemoved)) << answer;
        EXPECT_EQ(r.err, "");
        // Only Ann's account is gone from the list.
        EXPECT_EQ(saved_ids(), std::vector<std::string>{"id-bob"});
        // Her token is gone from the store as well.
        EXPECT_FALSE(token_of("id-ann"));
        // Bob's token survives the rewrite of the store with its value intact.
        ASSERT_TRUE(token_of("id-bob"));
        EXPECT_EQ(token_of("id-bob")->refresh_token, "RT-bob");
    }
}

// Any other first line, an empty line, end of input, a line that is not valid UTF-8 and a "y"
// followed by control character 0x1c all abort with exit code 1 and leave both files alone.
TEST_F(AccountsRemove, AnswersThatAbort) {
    // Read once: after each aborted answer the list must still be these exact bytes.
    const std::string before = read_file(accounts_file());
    for (const char* answer : {"n\n", "no\n", "yep\n", "\n", "", "y es\n", "\xff\n", "y\x1c\n"}) {
        ToolResult r = run({"accounts", "remove", "ann@example.org"}, {}, answer);
        EXPECT_EQ(r.exit_code, 1) << answer;
        // The question is still printed before the refusal.
        EXPECT_EQ(r.out, kQuestion) << answer;
        EXPECT_EQ(r.err, "Error: Aborted!\n") << answer;
        EXPECT_EQ(read_file(accounts_file()), before);
        // The token of the account that stays is still in the store.
        EXPECT_TRUE(token_of("id-ann"));
    }
    // Only the first line is the answer.
    ToolResult r = run({"accounts", "remove", "ann@example.org"}, {}, "no\nyes\n");
    EXPECT_EQ(r.err, "Error: Aborted!\n");
}

// --yes removes without asking; the "n" on standard input is never read as an answer.
TEST_F(AccountsRemove, YesAndJsonAskNothing) {
    ToolResult yes = run({"accounts", "remove", "--yes", "ann@example.org"}, {}, "n\n");
    ASSERT_EQ(yes.exit_code, 0) << yes.err;
    // Only the confirmation is printed, with no question before it.
    EXPECT_EQ(yes.out, kRemoved);

    // By label, in another letter case; JSON describes the account as it was saved.
    ToolResult json = run({"--json", "accounts", "remove", " BOB "}, {}, "n\n");
    // json.err is streamed so a refusal shows its message.
    ASSERT_EQ(json.exit_code, 0) << json.err;
    // The removed account is described from its saved fields, with the same key order as in the
    // listing.
    EXPECT_EQ(json.out,
              "{\n  \"removed\": {\n    \"email\": \"bob@example.org\",\n    \"label\": \"bob\",\n"
              "    \"provider\": \"microsoft\",\n    \"auth\": \"oauth_ms\",\n"
              "    \"server\": \"outlook.office365.com:993\",\n    \"folder\": \"INBOX\",\n"
              "    \"status\": \"connected\"\n  }\n}\n");
    // Both accounts are gone: Ann's by the --yes run, Bob's by the JSON run.
    EXPECT_EQ(saved_ids(), std::vector<std::string>{});
    // The empty list is written as exactly "[]", with no indentation or newline.
    EXPECT_EQ(read_file(accounts_file()), "[]");
    // Bob's token went with his account.
    EXPECT_FALSE(token_of("id-bob"));
}

// "work" matches the label "Work" ignoring case; the question echoes "work", while the
// confirmation names the saved address.
TEST_F(AccountsRemove, ByLabelTheQuestionShowsTheTextAsTyped) {
    ToolResult r = run({"accounts", "remove", "work"}, {}, "y\n");
    // r.err is streamed so an unexpected refusal shows why.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out,
              "Remove work and its saved sign-in from this PC? [y/N]: " + std::string(kRemoved));
    // Only Ann's account was removed; Bob's is kept.
    EXPECT_EQ(saved_ids(), std::vector<std::string>{"id-bob"});
}

// The question comes before any lookup: the selector is only matched after "y", and a miss then
// exits 1 with the list untouched.
TEST_F(AccountsRemove, NoMatchAfterTheQuestion) {
    const std::string before = read_file(accounts_file());
    // The account id "id-ann" is what is stored, but it does not select an account.
    ToolResult r = run({"accounts", "remove", "id-ann"}, {}, "y\n");  // ids are not selectors
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "Remove id-ann and its saved sign-in from this PC? [y/N]: ");
    EXPECT_EQ(r.err, "Error: No saved account matches id-ann.\n");
    // The miss leaves the list as it was, byte for byte.
    EXPECT_EQ(read_file(accounts_file()), before);
}

// A 3000-character label keeps the list over 2000 bytes even with Ann removed, so the rewrite
// cannot fit under the 2000-byte limit set below.
TEST_F(AccountsRemove, AListThatCannotBeRewrittenKeepsTheAccount) {
    // The list left after the removal is larger than the files the program may write.
    write_accounts(Json::array({account_json("id-ann", "Work", "ann@example.org"),
                                account_json("id-big", std::string(3000, 'b'), "b@example.org")}));
    // The old bytes are kept to show that the failed write left no cut-off list in the file's
    // place.
    const std::string before = read_file(accounts_file());
    // Empty input, then a 2000-byte limit on the files the program may write.
    ToolResult r = run({"accounts", "remove", "--yes", "ann@example.org"}, {}, {}, 2000);
    // The failure is reported with exit code 1 and nothing on standard output.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // The message is the operating system's own text and error number for a write over the limit.
    EXPECT_EQ(r.err, "Error: File too large (os error 27)\n");
    // The account list still holds Ann, byte for byte.
    EXPECT_EQ(read_file(accounts_file()), before);
}

// A key file that may not be used: the command fails with its sentence, and the account stays
// listed with its token still stored.
TEST_F(AccountsRemove, ARefusedKeyFileFailsAndKeepsTheAccountAndItsToken) {
    // The key file sits beside the token store under the store's name plus ".key", and exists
    // because SetUp stored tokens.
    const std::string key_file = tokens_file() + ".key";
    // Kept to show that the refused command did not rewrite the list either.
    const std::string before = read_file(accounts_file());
    // Mode 0644 lets other users read the key, which the program refuses.
    fs::permissions(key_file, fs::perms(0644));
    // --yes, so no answer is needed before the key is checked.
    ToolResult r = run({"accounts", "remove", "--yes", "ann@example.org"});
    // Exit code 1 and nothing on standard output.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // The sentence names the key file's full path and the mode it must have.
    EXPECT_EQ(r.err, "Error: The key file " + key_file +
                         " is not private to this user: it must be a file of yours with mode "
                         "0600.\n");
    // The list was not rewritten even though the account itself was found.
    EXPECT_EQ(read_file(accounts_file()), before);
    // Restored to 0600 before token_of reads the store back.
    fs::permissions(key_file, fs::perms(0600));
    // Ann's token survived the refused removal.
    ASSERT_TRUE(token_of("id-ann"));
    // Her refresh token still holds the value stored in SetUp.
    EXPECT_EQ(token_of("id-ann")->refresh_token, "RT-ann");
}

// Each command reads the list, changes it and writes it back: two at once must not undo each
// other's change.
TEST_F(AccountsCommand, TwoRemovesAtOnceBothTakeEffect) {
    // The two commands do not always overlap, so the race is run 20 times to give a lost update
    // many chances to show.
    constexpr int kRounds = 20;
    // Each round starts from three accounts, each with a token.
    for (int round = 0; round < kRounds; ++round) {
        // The list is rewritten from scratch each round, since the previous round removed two
        // accounts.
        write_accounts(Json::array({account_json("id-ann", "ann", "ann@example.org"),
                                    account_json("id-bob", "bob", "bob@example.org"),
                                    account_json("id-cat", "cat", "cat@example.org")}));
        // Each of the three accounts gets a token, so the store also has something to lose to a
        // race.
        for (const char* id : {"id-ann", "id-bob", "id-cat"}) store_token(id, "RT");
        // The two commands remove different accounts, so a command that wrote back a list read
        // before the other's change would bring one of them back.
        const auto results = run_together({"accounts", "remove", "--yes", "ann@example.org"},
                                          {"accounts", "remove", "--yes", "bob@example.org"});
        // Both runs must succeed; the round number is streamed with a failure.
        for (const ToolResult& r : results) ASSERT_EQ(r.exit_code, 0) << round << r.err;
        // Only "id-cat" is left, so neither removal was undone by the other's write.
        ASSERT_EQ(saved_ids(), std::vector<std::string>{"id-cat"}) << "round " << round;
        // The token store agrees with the list: only the cat account's token is left.
        ASSERT_EQ(stored_ids(), std::vector<std::string>{"id-cat"}) << "round " << round;
    }
}

// Signing in when the sign-in could not be kept: refused before the browser opens.
TEST_F(AccountsRemove, ARefusedKeyFileStopsAddAndLoginBeforeTheBrowser) {
    // The key file's path, beside the token store.
    const std::string key_file = tokens_file() + ".key";
    // chown to another owner needs privilege (root or CAP_CHOWN), so this test expects to run with
    // it; the file then belongs to uid and gid 65534 rather than to the test's user.
    ASSERT_EQ(::chown(key_file.c_str(), 65534, 65534), 0);
    // Both a new sign-in and a renewed one are checked, since either would have to store a token.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"accounts", "add", "--provider", "microsoft"},
          std::vector<std::string>{"accounts", "login", "ann@example.org"}}) {
        // PATH "/nonexistent" leaves no xdg-open to find; the expected error is the key file's,
        // not the browser's, so the key is checked before any browser is opened.
        ToolResult r = run(args, {{"PATH", "/nonexistent"}});
        // args[1] is the subcommand name, streamed to tell the two cases apart.
        EXPECT_EQ(r.exit_code, 1) << args[1];
        EXPECT_EQ(r.out, "") << args[1];
        // The same sentence as for a key file of mode 0644, so an owner that is not the user is
        // refused in the same way.
        EXPECT_EQ(r.err, "Error: The key file " + key_file +
                             " is not private to this user: it must be a file of yours with mode "
                             "0600.\n")
            << args[1];
    }
}

// A data folder that another user could change is used by no subcommand.
TEST_F(AccountsCommand, ADataFolderOthersCanChangeIsRefused) {
    // A folder that will play another user's data folder.
    const std::string theirs = dir_.make_folder("theirs");
    // Mode 0777: any user may write to it.
    ASSERT_EQ(::chmod(theirs.c_str(), 0777), 0);
    // Owned by uid and gid 65534, so it is not the test's user's; this chown likewise needs
    // privilege.
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    // The data folder path is a symlink to that folder, so the program must judge the folder it
    // leads to.
    fs::create_directory_symlink(theirs, data_folder());
    // Listing, removing and a search with --account all start by opening the data folder, and each
    // must refuse it.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"accounts", "list"},
          std::vector<std::string>{"accounts", "remove", "--yes", "ann@example.org"},
          std::vector<std::string>{"--account", "ann@example.org", "search", "-k", "x"}}) {
        // Run with the fixture's environment only.
        ToolResult r = run(args);
        // Exit code 1 and nothing on standard output for every subcommand.
        EXPECT_EQ(r.exit_code, 1) << args[1];
        EXPECT_EQ(r.out, "") << args[1];
        // The message names the data folder by the path the program was given, the symlink, not
        // its target.
        EXPECT_EQ(r.err, "Error: The data folder " + data_folder() +
                             " belongs to another user, so another user could change the saved "
                             "accounts and sign-ins. Move it aside so that a private one is made, "
                             "or point APPDATA at a folder of your own.\n")
            << args[1];
    }
    // The shared folder is still empty: no command wrote into it, not even a new list or store.
    EXPECT_TRUE(fs::is_empty(theirs));
}

// --- data files that exist but cannot be read ---

// What became of a data file after a command.
enum class Left { Same, Changed, SetAside };

// The bytes of a regular file, whatever its permission bits; empty for anything else.
std::string bytes_of(const std::string& path) {
    // Missing paths, folders and other non-regular files give an empty string, so they compare
    // equal to each other.
    if (!fs::is_regular_file(path)) return {};
    // The file is made readable for the read, and its mode is put back afterwards so a following
    // command sees the mode the row set.
    const fs::perms mode = fs::status(path).permissions();
    // Mode 0600 lets the test read a file a row made write-only (0200).
    fs::permissions(path, fs::perms(0600));
    std::string bytes = read_file(path);
    // Restoring the mode keeps a row's spoiled state intact for the command that comes next.
    fs::permissions(path, mode);
    return bytes;
}

// The file at `path`, or the copy it was set aside as, compared with what it held before.
Left left_of(const std::string& path, const std::string& before_bytes, bool before_exists) {
    // Set-aside copies are looked for in the file's own folder.
    const fs::path folder = fs::path(path).parent_path();
    // The set-aside copy's name starts with the file's name plus ".unreadable-", as
    // AddKeepsADamagedListAsideAndStoresNoTokenForAnAccountNotSaved shows.
    const std::string prefix = fs::path(path).filename().string() + ".unreadable-";
    // Every entry of the folder is checked, since the number after the prefix is not known in
    // advance.
    for (const auto& entry : fs::directory_iterator(folder)) {
        // A copy counts only while the original path is empty; a file written back after setting
        // aside would make the result Changed or Same instead.
        if (entry.path().filename().string().starts_with(prefix) && !fs::exists(path) &&
            bytes_of(entry.path().string()) == before_bytes) {
            return Left::SetAside;
        }
    }
    // A folder left in the file's place counts as Same whatever it holds; bytes_of would give an
    // empty string for it anyway.
    const bool same = fs::exists(path) == before_exists &&
                      (fs::is_directory(path) || bytes_of(path) == before_bytes);
    // A file that appeared, vanished or changed its bytes is Changed.
    return same ? Left::Same : Left::Changed;
}

// One state of the account list or the token store, against every command that reads or writes
// it: its exit code, the end of its standard error, and what became of both files. Sign-ins
// cannot finish here (no browser can be opened), so `add` and `login` show how far they get.
TEST_F(AccountsCommand, DataFilesThatCannotBeReadAreNeverReplaced) {
    // kCommands counts the commands, sizing both the command table and each row's outcomes.
    enum Command { kList, kAdd, kLogin, kRemove, kSearch, kCommands };
    // Every command that reads or writes the account list or the token store, in the order of the
    // enum.
    const std::vector<std::string> commands[kCommands] = {
        {"accounts", "list"},
        {"accounts", "add", "--provider", "microsoft"},
        {"accounts", "login", "ann@example.org"},
        {"accounts", "remove", "--yes", "ann@example.org"},
        {"--account", "ann@example.org", "search", "-k", "x"},
    };
    // One expected result of one command against one spoiled state.
    struct Outcome {
        // The expected exit code of the run.
        int exit_code;
        // Matched with ends_with, since add and login print notices on stderr before their error;
        // an empty value means stderr must be empty.
        std::string err_end;
        // What became of the account list.
        Left list;
        // What became of the token store.
        Left store;
    };
    // What add and login end with here: PATH is "/nonexistent" in every run, so no xdg-open can be
    // found.
    const std::string browser =
        "Error: Your default browser could not be opened. Sign in again, or use an app password "
        "under Other provider.\n";
    // What search ends with when no token can be used for the account.
    const std::string renew =
        "Error: The saved sign-in for ann@example.org cannot be refreshed. Run `tessivo accounts "
        "login ann@example.org` and try again.\n";
    // What login and remove end with when the list has no accounts.
    const std::string no_match = "Error: No saved account matches ann@example.org.\n";
    // The full message for a token store that cannot be read, with the reason given in `what`.
    const auto store_is = [&](const std::string& what) {
        return "Error: The token store " + tokens_file() + " cannot be read: " + what + "\n";
    };
    // The same for the account list.
    const auto list_is = [&](const std::string& what) {
        return "Error: The account list " + accounts_file() + " cannot be read: " + what + "\n";
    };
    // The reason given when a folder stands where the file should be.
    const std::string folder_mend =
        "it is a folder. Move it aside so that the file can be made there.";
    // os error 13 is EACCES; the advice names the chmod that gives the user access to that file.
    const auto denied = [](const std::string& path) {
        return "Permission denied (os error 13). Give yourself read and write access to it (chmod "
               "u+rw " +
               path + ") and try again.";
    };

    using Outcomes = std::array<Outcome, kCommands>;
    // A listing that succeeds quietly and touches neither file.
    const Outcome ok_list{0, "", Left::Same, Left::Same};
    // Every command that reads the file stops with `err`, and nothing changes.
    const auto refused = [&](const std::string& err, bool list_reads_it) {
        Outcomes outcomes;
        // Exit code 1, the error, and both files left as they were.
        outcomes.fill({1, err, Left::Same, Left::Same});
        // For the token store rows the listing succeeds, as it does not read the store.
        if (!list_reads_it) outcomes[kList] = ok_list;
        return outcomes;
    };
    // One state of the data files and what each command does with it.
    struct Row {
        const char* state;
        bool needs_permissions;  // the system lets root read a file of mode 0200
        // A function pointer is enough because none of the rows' lambdas capture anything; each
        // one spoils the freshly written files in one way.
        void (*spoil)(const std::string& list, const std::string& store);
        Outcomes outcomes;
    };
    // The states, each with the outcome of every command in enum order.
    const Row rows[] = {
        {"no token store", false,
         [](const std::string&, const std::string& store) { fs::remove(store); },
         Outcomes{ok_list, Outcome{1, browser, Left::Same, Left::Same},
                  Outcome{1, browser, Left::Same, Left::Same},
                  Outcome{0, "", Left::Changed, Left::Same},
                  Outcome{4, renew, Left::Same, Left::Same}}},
        {"an empty token store", false,
         [](const std::string&, const std::string& store) { fs::resize_file(store, 0); },
         Outcomes{ok_list, Outcome{1, browser, Left::Same, Left::Same},
                  Outcome{1, browser, Left::Same, Left::Same},
                  Outcome{0, "", Left::Changed, Left::Same},
                  Outcome{4, renew, Left::Same, Left::Same}}},
        {"a token store of mode 0200", true,
         [](const std::string&, const std::string& store) {
             // Write-only for the owner: the program cannot read the store.
             fs::permissions(store, fs::perms(0200));
         },
         refused(store_is(denied(tokens_file())), false)},
        {"a folder in the token store's place", false,
         [](const std::string&, const std::string& store) {
             // The store file is taken away first so a folder can be made at its path.
             fs::remove(store);
             // A folder named like the store stands in the file's place.
             fs::create_directory(store);
         },
         refused(store_is(folder_mend), false)},
        // A store that was read but cannot be unsealed: set aside by what reads it, then empty.
        {"a damaged token store", false,
         [](const std::string&, const std::string& store) {
             // Text the program's store code did not seal, so it can be read but not unsealed.
             std::ofstream(store, std::ios::binary) << "TSP1 not sealed by us";
         },
         Outcomes{ok_list, Outcome{1, browser, Left::Same, Left::Same},
                  Outcome{1, browser, Left::Same, Left::Same},
                  Outcome{0, "", Left::Changed, Left::SetAside},
                  Outcome{4, renew, Left::Same, Left::SetAside}}},
        {"an empty account list", false,
         [](const std::string& list, const std::string&) { fs::resize_file(list, 0); },
         Outcomes{
             Outcome{0, "", Left::Same, Left::Same},
             Outcome{1, browser, Left::Same, Left::Same},
             Outcome{1, no_match, Left::Same, Left::Same},
             Outcome{1, no_match, Left::Same, Left::Same},
             {1,
              "Error: No saved account matches ann@example.org. Add it with `tessivo accounts add "
              "--provider microsoft`.\n",
              Left::Same, Left::Same}}},
        {"an account list of mode 0200", true,
         [](const std::string& list,
            const std::string&) { fs::permissions(list, fs::perms(0200)); },
         refused(list_is(denied(accounts_file())), true)},
        {"a folder in the account list's place", false,
         [](const std::string& list, const std::string&) {
             // The list file is taken away first so a folder can be made at its path.
             fs::remove(list);
             // A folder named like the list stands in the file's place.
             fs::create_directory(list);
         },
         refused(list_is(folder_mend), true)},
        // Readers name it; `add` sets it aside once signed in (AccountsSignIn below).
        {"a damaged account list", false,
         [](const std::string& list, const std::string&) {
             // A JSON array cut off after its first element, so it does not parse.
             std::ofstream(list, std::ios::binary) << "[{\"label\": \"kept\"}, oops";
         },
         [&] {
             // Every reader, listing included, stops with this message and changes nothing.
             Outcomes outcomes = refused(list_is("it is not a JSON list of accounts in UTF-8. Mend "
                                                 "it, or move it aside to start a new list."),
                                         true);
             // add is the exception: it gets as far as the browser, because the list is only set
             // aside once a sign-in comes back.
             outcomes[kAdd] = Outcome{1, browser, Left::Same, Left::Same};
             return outcomes;
         }()},
    };
    // Checked once, for every row.
    const bool root = ::geteuid() == 0;
    for (const Row& row : rows) {
        // Permission bits bind no one who may read every file: the row would test nothing.
        if (row.needs_permissions && root) continue;
        // Each command starts from the same fresh state, since an earlier command may have changed
        // the files.
        for (std::size_t command = 0; command < kCommands; ++command) {
            // Anything left by the previous command, including a folder planted in a file's place,
            // is removed first.
            fs::remove_all(data_folder());
            // Two accounts, each with a stored token.
            write_accounts(Json::array({account_json("id-ann", "Ann", "ann@example.org"),
                                        account_json("id-bob", "Bob", "bob@example.org")}));
            // Storing a token also writes the key file the store needs.
            store_token("id-ann", "RT-ann");
            store_token("id-bob", "RT-bob");
            // The row's spoiling comes after the good files exist, so it acts on real files.
            row.spoil(accounts_file(), tokens_file());
            // Whether each file exists is noted after spoiling, as left_of compares against it.
            const bool list_there = fs::exists(accounts_file());
            // The token store is noted in the same way.
            const bool store_there = fs::exists(tokens_file());
            // Snapshots of both files as spoiled, read even where the mode is 0200.
            const std::string list_before = bytes_of(accounts_file());
            const std::string store_before = bytes_of(tokens_file());
            // PATH "/nonexistent" leaves no xdg-open to start, so no sign-in can finish; the
            // client id gives Microsoft sign-in one, as the sign-in tests do.
            ToolResult r = run(commands[command], {{"PATH", "/nonexistent"},
                                                   {"TESSIVO_MICROSOFT_CLIENT_ID", "ms-client"}});
            // The expected result for this state and this command.
            const Outcome& expected = row.outcomes[command];
            // The state and the subcommand, streamed with each failure.
            const std::string what = std::string(row.state) + ", " + commands[command][1];
            EXPECT_EQ(r.exit_code, expected.exit_code) << what << "\n" << r.err;
            // Only the end of stderr is compared, since add and login print notices first.
            EXPECT_TRUE(r.err.ends_with(expected.err_end)) << what << "\n" << r.err;
            // An empty expected end would match any stderr, so emptiness is checked here.
            if (expected.err_end.empty()) {
                EXPECT_EQ(r.err, "") << what;
            }
            // A failing command prints nothing on standard output.
            if (expected.exit_code != 0) {
                // Streamed with the state and subcommand that failed.
                EXPECT_EQ(r.out, "") << what;
            }
            // The list compared with its snapshot and with whether it existed before.
            EXPECT_EQ(left_of(accounts_file(), list_before, list_there), expected.list) << what;
            // The token store compared in the same way.
            EXPECT_EQ(left_of(tokens_file(), store_before, store_there), expected.store) << what;
        }
    }
}

// --- add and login: sign-ins through the browser ---

std::string id_token(const Json& claims) {
    // The claims are what the program reads from this token: preferred_username becomes the
    // account's address and oid its provider_account_id, as AddSignsInChecksTheFoldersAndSaves
    // shows. Each part is base64url-encoded and the parts joined with dots; the third part is
    // fixed text.
    return accounts::base64url_encode(R"({"alg":"RS256","typ":"JWT"})") + "." +
           accounts::base64url_encode(claims.dump()) + ".c2ln";
}

constexpr std::string_view kGoodToken = "AT-good-1";

// Sign-ins that go all the way through the browser, with the servers started once for the whole
// suite.
class AccountsSignIn : public AccountsCommand {
  protected:
    // Starts the shared servers once for the suite; a build without test endpoints or a machine
    // without Dovecot leaves servers_ null.
    static void SetUpTestSuite() {
#if defined(TESSIVO_TEST_ENDPOINTS)
        // With no Dovecot, start_error_ stays empty, which SetUp turns into a skip rather than a
        // failure.
        if (!dovecot_available()) return;
        // A port found free can be taken by another test before a server binds it: try again.
        for (int attempt = 0; attempt < 3 && servers_ == nullptr; ++attempt) {
            // Up to three tries; a successful try leaves servers_ set and ends the loop.
            try {
                // Each member of Servers starts its part when constructed, so a throwing
                // constructor means a server did not start.
                servers_ = new Servers;
            } catch (const std::exception& e) {
                // Only the last error is kept, to report if all three tries fail.
                start_error_ = e.what();
            }
        }
#endif
    }
    // Runs whether or not the servers started; deleting a null pointer does nothing.
    static void TearDownTestSuite() {
        // Deleting Servers stops all the servers it started.
        delete servers_;
        // Reset so a later suite's SetUp does not use a deleted object.
        servers_ = nullptr;
    }
    // Skips when the build or the machine cannot run these tests, and fails when the servers were
    // expected but did not start.
    void SetUp() override {
#if !defined(TESSIVO_TEST_ENDPOINTS)
        // GTEST_SKIP returns from SetUp, so nothing below runs in such a build.
        GTEST_SKIP() << "needs a build with TESSIVO_TEST_ENDPOINTS";
#endif
        // No servers and no error means Dovecot is missing: skip.
        if (servers_ == nullptr && start_error_.empty()) GTEST_SKIP() << "needs Dovecot";
        // No servers but an error means they failed to start: the test fails with the reason.
        ASSERT_NE(servers_, nullptr) << "the test servers did not start: " << start_error_;
        std::remove(browser_log().c_str());
    }
    void TearDown() override {
        // A skipped test started no browser (and may have no servers to ask).
        if (servers_ == nullptr) return;
        // No browser process outlives the test to reach the servers during the next one.
        wait_for_fake_browsers(servers_->bin);
    }

    Env environment() const override {
        // Starts from the base variables, so the proxy and provider settings stay cleared.
        Env env = AccountsCommand::environment();
        env["PATH"] = servers_->bin + ":/usr/bin:/bin";
        // The provider's endpoints are reached at this loopback base address.
        env["TESSIVO_TEST_ENDPOINT_BASE"] = servers_->provider.base();
        // The IMAP folder check goes to the local Dovecot's TLS port.
        env["TESSIVO_TEST_IMAP_ENDPOINT"] =
            "127.0.0.1:" + std::to_string(servers_->dovecot.tls_port());
        // The program and curl trust the test certificate authority that signed the loopback
        // servers' certificates.
        env["SSL_CERT_FILE"] = servers_->certificates.ca_file();
        // Microsoft sign-in needs a client id; Google tests add their own.
        env["TESSIVO_MICROSOFT_CLIENT_ID"] = "ms-client";
        return env;
    }

    // The provider's answers: the authorization page sends the browser back with a code (or
    // `error`), and the token endpoint replies with these tokens for `email`.
    static void script_provider(const std::string& email,
                                std::string_view access_token = kGoodToken,
                                std::string_view refresh_token = "RT-new-1",
                                std::string_view error = {}) {
        // The token endpoint's reply; its id token names `email`, so the program signs in as that
        // address with oid "oid-1".
        Json tokens = {{"token_type", "Bearer"},
                       {"scope", "IMAP.AccessAsUser.All"},
                       {"expires_in", 3599},
                       {"access_token", access_token},
                       {"id_token", id_token({{"preferred_username", email}, {"oid", "oid-1"}})}};
        // An empty refresh_token leaves the field out of the reply, for the case of a provider
        // that sends none.
        if (!refresh_token.empty()) tokens["refresh_token"] = refresh_token;
        // With an `error` the authorization page sends the browser back with that error instead of
        // a code.
        Json authorize = error.empty() ? Json{{"code", "code-1"}, {"state", "$state"}}
                                       : Json{{"error", error}, {"state", "$state"}};
        // The token endpoint answers with status 200 and the token reply as its body.
        const nlohmann::json token_reply = {{"status", 200}, {"body", tokens.dump()}};
        // The same answers are scripted on both Microsoft's and Google's paths, so one call serves
        // whichever provider a test asks for.
        servers_->provider.script({
            {"/common/oauth2/v2.0/authorize", {{"authorize", authorize}}},
            {"/common/oauth2/v2.0/token", token_reply},
            {"/o/oauth2/v2/auth", {{"authorize", authorize}}},
            {"/token", token_reply},
        });
    }

    static std::string browser_log() {
        // The same "$0.log" name the gated browser below writes to in its own folder.
        return servers_->bin + "/xdg-open.log";
    }
    static std::vector<std::string> browser_pids() {
        // Empty when no browser was opened since the log was last removed.
        return fake_browser_pids(servers_->bin);
    }

    // No file of the data folder holds a token in the clear.
    void expect_no_clear_secrets(std::initializer_list<std::string_view> secrets) const {
        // A command that saved nothing may have made no data folder, which has nothing to search.
        if (!fs::exists(data_folder())) return;
        // Every regular file at any depth, including the key file and any set-aside copies.
        for (const auto& entry : fs::recursive_directory_iterator(data_folder())) {
            // Folders and other entries are skipped.
            if (!entry.is_regular_file()) continue;
            // The whole file is read, to be searched for each secret in turn.
            const std::string content = read_file(entry.path().string());
            for (std::string_view secret : secrets) {
                // The failing path is streamed so the file holding the token can be found.
                EXPECT_EQ(content.find(secret), std::string::npos) << entry.path();
            }
        }
    }

    struct Servers {
        TempDir dir;
        // Signs the certificates of the loopback servers.
        TestCertificates certificates{dir};
        // The loopback OAuth provider, answering what script_provider sets.
        LoopbackProvider provider{dir, certificates};
        DovecotServer dovecot{dir, certificates, "ann@example.org", std::string(kGoodToken)};
        // xdg-open: notes its pid, then follows the provider's redirect back to the listener.
        std::string bin = make_fake_browser(dir, certificates);
    };
    // Shared by every test in the suite; set by SetUpTestSuite and deleted by TearDownTestSuite.
    static inline Servers* servers_ = nullptr;
    // The last reason the servers failed to start, or empty.
    static inline std::string start_error_;
};

// A Microsoft sign-in from start to end: the browser step, the IMAP folder check, saving the
// account and storing its token sealed.
TEST_F(AccountsSignIn, AddSignsInChecksTheFoldersAndSaves) {
    // An account saved before stays; the list is ordered by label.
    write_accounts(Json::array({account_json("id-bob", "Bob", "bob@example.org")}));
    script_provider("Ann@Example.org");
    // No label is given, so the address is used as the label.
    ToolResult r = run({"accounts", "add", "--provider", "microsoft"});
    // r.err is streamed so a refused sign-in shows its message.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The result names the provider and says access is read-only.
    EXPECT_EQ(r.out, "Connected Ann@Example.org (microsoft, read-only).\n");
    // The notices go to stderr: the browser step, the address to open by hand, and the IMAP check
    // once signed in.
    EXPECT_THAT(r.err,
                MatchesRegex("Opening your browser to sign in\u2026\n"
                             "If your browser does not open, go to this address to sign "
                             "in:\nhttps://127\\.0\\.0\\.1:[0-9]+/common/oauth2/v2\\.0/"
                             "authorize\\?client_id=ms-client&[^\n]*\n"
                             "Signed in as Ann@Example\\.org\\. Checking IMAP access\u2026\n"));
    // Exactly one browser was opened.
    EXPECT_EQ(browser_pids().size(), 1u);

    // Two accounts are saved: the new one and Bob's.
    const auto saved = accounts::load_accounts(data()).value();
    ASSERT_EQ(saved.size(), 2u);
    // Bob's account, saved before the sign-in, keeps its id.
    EXPECT_EQ(saved[1].account_id, "id-bob");
    // The new account, first in label order.
    const accounts::MailAccount& account = saved.front();
    // A new account gets a 32-digit lower-case hexadecimal id.
    EXPECT_THAT(account.account_id, MatchesRegex("[0-9a-f]{32}"));
    // The label defaults to the address.
    EXPECT_EQ(account.label, "Ann@Example.org");
    EXPECT_EQ(account.username, "Ann@Example.org");
    EXPECT_EQ(account.auth_type, "oauth_ms");
    // Taken from the id token's "oid" claim.
    EXPECT_EQ(account.provider_account_id, "oid-1");
    // The server and port Microsoft accounts are saved with, as account_json writes them.
    EXPECT_EQ(account.server, "outlook.office365.com");
    EXPECT_EQ(account.port, 993);
    EXPECT_EQ(account.folder, "INBOX");
    // The check passed, so the account is saved as connected.
    EXPECT_EQ(account.auth_status, "connected");
    // The time of the sign-in is set on saving.
    EXPECT_GT(account.auth_status_at, 0);

    // The new account's token, read back through the program's store code.
    const auto token = token_of(account.account_id);
    ASSERT_TRUE(token);
    // The refresh token from the token reply.
    EXPECT_EQ(token->refresh_token, "RT-new-1");
    // The token record keeps the address in its signed-in spelling.
    EXPECT_EQ(token->email, "Ann@Example.org");
    EXPECT_EQ(token->provider, "microsoft");
    // Neither token appears in the clear in any file of the data folder.
    expect_no_clear_secrets({"RT-new-1", kGoodToken});
    // Nor in anything the program printed.
    for (const std::string& stream : {r.out, r.err}) {
        EXPECT_EQ(stream.find("RT-new-1"), std::string::npos);
        EXPECT_EQ(stream.find(kGoodToken), std::string::npos);
    }
}

// Google enabled, a label given with blanks, and a token reply without a refresh token.
TEST_F(AccountsSignIn, AddJsonQuietLabelAndAMissingRefreshToken) {
    // An empty refresh token means the reply carries none, so there is no token to store.
    script_provider("ann@example.org", kGoodToken, /*refresh_token=*/"");
    // Google needs both its switch and a client id.
    const Env google = {{"TESSIVO_GOOGLE_SIGNIN", "1"}, {"TESSIVO_GOOGLE_CLIENT_ID", "g-client"}};
    ToolResult json = run(
        {"--json", "accounts", "add", "--provider", "google", "--label", " \u00a0Work\t"}, google);
    // json.err is streamed so a refusal shows its message.
    ASSERT_EQ(json.exit_code, 0) << json.err;
    // "token_stored" is false: there was no refresh token, so nothing was stored.
    EXPECT_EQ(json.out,
              "{\n  \"account\": {\n    \"email\": \"ann@example.org\",\n    \"label\": \"Work\",\n"
              "    \"provider\": \"google\",\n    \"auth\": \"oauth_google\",\n"
              "    \"server\": \"imap.gmail.com:993\",\n    \"folder\": \"INBOX\",\n"
              "    \"status\": \"connected\"\n  },\n  \"token_stored\": false\n}\n");
    // The notices go to stderr, the warning never with --json.
    EXPECT_THAT(json.err, HasSubstr("Checking IMAP access"));
    // The storage warning is left out of a --json run.
    EXPECT_THAT(json.err, ::testing::Not(HasSubstr("Secure token storage")));
    // With nothing to store, no token store file was made.
    EXPECT_FALSE(fs::exists(tokens_file()));

    // Without --json the warning follows the result, --quiet or not; an empty label is none.
    fs::remove_all(data_folder());
    // -q is the short form of the quiet option; an empty label counts as none.
    ToolResult text = run({"-q", "accounts", "add", "--provider", "google", "--label", ""}, google);
    ASSERT_EQ(text.exit_code, 0) << text.err;
    // The result line is printed with -q as well.
    EXPECT_EQ(text.out, "Connected ann@example.org (google, read-only).\n");
    // The only text on stderr under -q is the warning, which the quiet option does not silence.
    EXPECT_EQ(text.err,
              "Secure token storage is unavailable, so this sign-in lasts only for this run.\n");
    // With no label the address was used.
    EXPECT_EQ(accounts::load_accounts(data()).value().front().label, "ann@example.org");
}

// An address already saved, found through a label equal to it in another letter case, is refused
// unless --replace is given.
TEST_F(AccountsSignIn, AddForAnAddressAlreadySaved) {
    // Saved under a label equal to the address, in other letter case.
    write_accounts(Json::array({account_json("id-old", "ANN@example.org", "", "password"),
                                account_json("id-bob", "bob", "bob@example.org")}));
    // The old account has its own token, which must survive the refusal.
    store_token("id-old", "RT-old");
    // Kept to show that the refusal leaves the list as it was.
    const std::string before = read_file(accounts_file());
    script_provider("ann@example.org");
    // The address is only known after the browser step, so the refusal comes after signing in.
    ToolResult refused = run({"accounts", "add", "--provider", "microsoft"});
    // The refusal exits 1 with nothing on standard output.
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.out, "");
    // Only the end of stderr is compared, since the sign-in notices come first; the message names
    // the saved account's auth type.
    EXPECT_THAT(refused.err,
                ::testing::EndsWith("Error: ann@example.org is already saved (password). Pass "
                                    "--replace to replace it with this sign-in.\n"));
    // The refused add did not rewrite the list.
    EXPECT_EQ(read_file(accounts_file()), before);
    ASSERT_TRUE(token_of("id-old"));
    // The old token keeps its value.
    EXPECT_EQ(token_of("id-old")->refresh_token, "RT-old");

    // --replace lets the sign-in take the old account's place.
    ToolResult replaced = run({"-q", "accounts", "add", "--provider", "microsoft", "--replace"});
    ASSERT_EQ(replaced.exit_code, 0) << replaced.err;
    EXPECT_EQ(replaced.out, "Connected ann@example.org (microsoft, read-only).\n");
    EXPECT_EQ(replaced.err, "");  // --quiet: no notices, and the token was stored
    // Still two accounts: the old one is replaced rather than kept beside the new one.
    const auto saved = accounts::load_accounts(data()).value();
    ASSERT_EQ(saved.size(), 2u);
    // The new account holds the address as signed in.
    EXPECT_EQ(saved[0].username, "ann@example.org");
    // The replacement gets a new id rather than the old one.
    EXPECT_THAT(saved[0].account_id, MatchesRegex("[0-9a-f]{32}"));
    // Bob's account is left as it was.
    EXPECT_EQ(saved[1].account_id, "id-bob");
    // The replaced account's token is removed along with it.
    EXPECT_FALSE(token_of("id-old"));
    // The new account has its own token.
    ASSERT_TRUE(token_of(saved[0].account_id));
    // The new refresh token from the reply.
    EXPECT_EQ(token_of(saved[0].account_id)->refresh_token, "RT-new-1");
}

// Two sign-ins of one address at once, each replacing what is saved: one account is left, with
// its own token and no other.
TEST_F(AccountsSignIn, TwoReplacingAddsAtOnceLeaveOneAccountAndItsToken) {
    // Scripted once: the same sign-in answers every round.
    script_provider("ann@example.org");
    // -q keeps stderr free of notices; both commands replace the same address.
    const std::vector<std::string> add = {"-q",         "accounts",  "add",
                                          "--provider", "microsoft", "--replace"};
    // Ten rounds give the two commands many chances to interleave.
    constexpr int kRounds = 10;
    // Each round starts from the state the previous one left: one account and its token.
    for (int round = 0; round < kRounds; ++round) {
        // Both commands sign in the same address at once.
        const auto results = run_together(add, add);
        // Both runs succeed; the round number is streamed with a failure.
        for (const ToolResult& r : results) ASSERT_EQ(r.exit_code, 0) << round << r.err;
        // Whatever the interleaving, exactly one account must be left.
        const std::vector<std::string> saved = saved_ids();
        // A second account would mean one command missed the other's change.
        ASSERT_EQ(saved.size(), 1u) << "round " << round;
        // The store holds exactly the token of the account left, and none of the replaced one.
        ASSERT_EQ(stored_ids(), saved) << "round " << round;
    }
}

// The replacing write fails at the size limit, and the old account stays with its token.
TEST_F(AccountsSignIn, ReplaceKeepsTheOldAccountWhenTheNewOneCannotBeSaved) {
    // With the new account the list is larger than the files the program may write.
    write_accounts(Json::array({account_json("id-old", "Ann", "ann@example.org"),
                                account_json("id-big", std::string(3000, 'b'), "b@example.org")}));
    // The old account's token, which must survive the failed replace.
    store_token("id-old", "RT-old");
    // Kept to show that the failed replace left the list as it was.
    const std::string before = read_file(accounts_file());
    // The sign-in itself succeeds; only the save fails.
    script_provider("ann@example.org");
    // The 2000-byte limit is what stops the save.
    ToolResult r =
        run({"-q", "accounts", "add", "--provider", "microsoft", "--replace"}, {}, {}, 2000);
    // The failed save exits 1 with nothing on standard output.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // Only the operating system's message, since -q keeps the notices off stderr.
    EXPECT_EQ(r.err, "Error: File too large (os error 27)\n");
    // The list keeps the old account, byte for byte.
    EXPECT_EQ(read_file(accounts_file()), before);
    // The old token was not removed when the save failed.
    ASSERT_TRUE(token_of("id-old"));
    // It keeps its value.
    EXPECT_EQ(token_of("id-old")->refresh_token, "RT-old");
}

// A damaged list is kept under a new name before the new account is saved, and stderr says
// where; a list that cannot be written leaves no token behind.
TEST_F(AccountsSignIn, AddKeepsADamagedListAsideAndStoresNoTokenForAnAccountNotSaved) {
    // A JSON array cut off after its first element, so it cannot be read as a list.
    const std::string damaged = "[{\"label\": \"kept\"}, oops";
    // The data folder is made by hand here, since no token or list is written through the helpers.
    fs::create_directories(data_folder());
    ::chmod(data_folder().c_str(), 0700);
    // Written directly, without write_accounts, which would need valid JSON.
    std::ofstream(accounts_file(), std::ios::binary) << damaged;
    script_provider("ann@example.org");
    // -q, so the only line on stderr is the notice about the damaged list.
    ToolResult r = run({"-q", "accounts", "add", "--provider", "microsoft"});
    // The sign-in succeeds despite the damaged list.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The new account is reported as connected.
    EXPECT_EQ(r.out, "Connected ann@example.org (microsoft, read-only).\n");
    // The copy's name is the list's name plus ".unreadable-" and digits, so the path is read back
    // from the message itself.
    EXPECT_THAT(r.err,
                MatchesRegex("The account list " + accounts_file() +
                             " could not be read as a list of accounts, so it was kept as " +
                             accounts_file() +
                             "\\.unreadable-[0-9]+ and a new list was started\\. Copy the "
                             "accounts you still need from that file, or add them again\\.\n"));
    // " kept as " is 9 characters, so the copy's path starts 9 characters after its first
    // position.
    const std::size_t from = r.err.find(" kept as ") + 9;
    // The path runs up to " and a new", the next words of the message.
    const std::string aside = r.err.substr(from, r.err.find(" and a new") - from);
    // The copy holds the damaged bytes unchanged.
    EXPECT_EQ(read_file(aside), damaged);
    // The new list holds only the new account.
    const auto saved = accounts::load_accounts(data()).value();
    // Nothing of the damaged list was merged into the new one.
    ASSERT_EQ(saved.size(), 1u);
    // The new account's token was stored.
    ASSERT_TRUE(token_of(saved[0].account_id));

    // With a big account the list is larger than the files the program may write.
    write_accounts(Json::array({account_json("id-big", std::string(3000, 'b'), "b@example.org")}));
    // Without a store, any token found afterwards would have been written by this second run.
    fs::remove(tokens_file());
    // The list must keep these bytes after the failed add.
    const std::string before = read_file(accounts_file());
    // The 2000-byte limit makes the list with the new account too large to write.
    ToolResult failed = run({"-q", "accounts", "add", "--provider", "microsoft"}, {}, {}, 2000);
    // The failed save exits 1.
    EXPECT_EQ(failed.exit_code, 1);
    // Only the operating system's message, since -q keeps the notices off stderr.
    EXPECT_EQ(failed.err, "Error: File too large (os error 27)\n");
    // The list is left as it was.
    EXPECT_EQ(read_file(accounts_file()), before);
    // No token store was created for an account that was not saved.
    EXPECT_FALSE(fs::exists(tokens_file()));
}

// The replaced account's token could not be removed (the store rewrite is larger than the files
// the program may write): the command fails and the old account stays, token and all.
TEST_F(AccountsSignIn, ReplaceFailsWhenTheOldTokenCannotBeRemoved) {
    // The account the sign-in replaces.
    write_accounts(Json::array({account_json("id-old", "Ann", "ann@example.org")}));
    // The old account's token, which the replace must remove.
    store_token("id-old", "RT-old");
    // A 3000-character token for an account not in the list keeps every rewrite of the store over
    // the 2000-byte limit, so removing the old token cannot be written.
    store_token("id-big", std::string(3000, 't'));
    // Both files must keep these bytes after the failed replace.
    const std::string list_before = read_file(accounts_file());
    // The store as it was before the run.
    const std::string store_before = read_file(tokens_file());
    // The sign-in itself succeeds; only the store rewrite fails.
    script_provider("ann@example.org");
    // The 2000-byte limit is what stops the store rewrite.
    ToolResult r =
        run({"-q", "accounts", "add", "--provider", "microsoft", "--replace"}, {}, {}, 2000);
    // The failed replace exits 1 with nothing on standard output.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // Only the operating system's message, since -q keeps the notices off stderr.
    EXPECT_EQ(r.err, "Error: File too large (os error 27)\n");
    // The list still holds the old account.
    EXPECT_EQ(read_file(accounts_file()), list_before);
    // The store still holds the old token and the big one.
    EXPECT_EQ(read_file(tokens_file()), store_before);
}

// A store that cannot take the new token (its rewrite is larger than the files the program may
// write): the account is saved, and the warning gives the real cause.
TEST_F(AccountsSignIn, AddWhoseTokenCannotBeStoredSaysWhy) {
    // A 3000-character token keeps any rewrite of the store over the 2000-byte limit, so the new
    // token cannot be added.
    store_token("id-big", std::string(3000, 't'));
    // The store must keep these bytes after the run.
    const std::string store_before = read_file(tokens_file());
    script_provider("ann@example.org");
    // The limit stops the store rewrite, but the account list stays small enough to write.
    ToolResult r = run({"-q", "accounts", "add", "--provider", "microsoft"}, {}, {}, 2000);
    // The add still succeeds, since the account is saved.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Both lines print under -q: the general warning, then the cause and the login command that
    // stores the sign-in later.
    EXPECT_EQ(r.err,
              "Secure token storage is unavailable, so this sign-in lasts only for this run.\n"
              "The sign-in could not be stored in " +
                  tokens_file() +
                  ": File too large (os error 27). Mend that, then run `tessivo accounts login "
                  "ann@example.org`.\n");
    // The account was saved even though its token was not.
    EXPECT_EQ(accounts::load_accounts(data()).value().size(), 1u);
    // The store was left as it was.
    EXPECT_EQ(read_file(tokens_file()), store_before);
}

// Google sign-ins that end in an error, from refusals before the browser to failures after it.
TEST_F(AccountsSignIn, AddFailures) {
    // One way for a Google sign-in to fail.
    struct Case {
        // Streamed with each failure to name the case.
        std::string name;
        // The variables laid over the environment for this case.
        Env env;
        std::string access_token;
        std::string error;  // of the authorization page
        // The whole of stderr under -q.
        std::string expected_err;
        bool browser_opened;
    };
    // A client id of blanks counts as none, and "TRUE", "on" and "yes" all switch Google on.
    const Case cases[] = {
        {"google off by default",
         {},
         std::string(kGoodToken),
         "",
         std::string(kNotAvailable),
         false},
        {"google without a client id",
         {{"TESSIVO_GOOGLE_SIGNIN", "TRUE"}, {"TESSIVO_GOOGLE_CLIENT_ID", "  "}},
         std::string(kGoodToken),
         "",
         std::string(kNotAvailable),
         false},
        {"cancelled in the browser",
         {{"TESSIVO_GOOGLE_SIGNIN", "on"}, {"TESSIVO_GOOGLE_CLIENT_ID", "g"}},
         std::string(kGoodToken),
         "access_denied",
         "Error: Google sign-in was cancelled in the browser.\n",
         true},
        {"imap refuses the token",
         {{"TESSIVO_GOOGLE_SIGNIN", "yes"}, {"TESSIVO_GOOGLE_CLIENT_ID", "g"}},
         "AT-wrong",
         "",
         "Error: Signed in as ann@example.org, but IMAP access failed: The mail server rejected "
         "this sign-in. Sign in again to renew access.\n",
         true},
    };
    // Each case runs the same command with its own environment and scripted answers.
    for (const Case& c : cases) {
        // Cleared so browser_opened is judged for this case alone.
        std::remove(browser_log().c_str());
        // Scripted per case, with the case's access token and authorization error.
        script_provider("ann@example.org", c.access_token, "RT-new-1", c.error);
        // -q, so stderr holds only the error.
        ToolResult r = run({"-q", "accounts", "add", "--provider", "google"}, c.env);
        // Every case exits 1.
        EXPECT_EQ(r.exit_code, 1) << c.name;
        // Nothing goes to standard output.
        EXPECT_EQ(r.out, "") << c.name;
        // The whole of stderr is the expected error.
        EXPECT_EQ(r.err, c.expected_err) << c.name;
        // Cases refused before sign-in start no browser at all.
        EXPECT_EQ(!browser_pids().empty(), c.browser_opened) << c.name;
        // No case left a data folder behind.
        EXPECT_FALSE(fs::exists(data_folder())) << c.name;  // nothing saved
    }
    // Without --quiet a refused provider still says nothing before its error.
    ToolResult off =
        run({"accounts", "add", "--provider", "microsoft"}, {{"TESSIVO_MICROSOFT_SIGNIN", "0"}});
    // The whole of stderr is the refusal, even without -q.
    EXPECT_EQ(off.err, kNotAvailable);
}

// A saved account signed in again keeps its id, label and folder while its address, status and
// token are renewed.
TEST_F(AccountsSignIn, LoginSignsTheSameAccountInAgain) {
    // Saved under the label "Work".
    Json saved = account_json("id-ann", "Work", "Ann@Example.org");
    // A folder other than INBOX, which the sign-in must not replace with a new choice.
    saved["folder"] = "Archive";
    // An expired status, which the sign-in turns back to connected.
    saved["auth_status"] = "expired";
    // Bob's account, which the sign-in must leave as it was.
    write_accounts(Json::array({saved, account_json("id-bob", "bob", "bob@example.org")}));
    // The old token the sign-in replaces.
    store_token("id-ann", "RT-old");
    // The provider returns the address in another letter case, which still counts as the same
    // account.
    script_provider("ann@EXAMPLE.org", kGoodToken, "RT-new-2");
    // Selected by label, in lower case.
    ToolResult r = run({"accounts", "login", "work"});
    // r.err is streamed so a refusal shows its message.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The message gives the address as just signed in.
    EXPECT_EQ(r.out, "Signed in again: ann@EXAMPLE.org.\n");
    // Without -q the browser notices are printed; no IMAP check notice is expected here.
    EXPECT_THAT(r.err, MatchesRegex("Opening your browser to sign in\u2026\n"
                                    "If your browser does not open, go to this address[^\n]*\n"
                                    "https://[^\n]*\n"));
    // Both accounts are still saved.
    const auto accounts = accounts::load_accounts(data()).value();
    // Nothing was added beside them.
    ASSERT_EQ(accounts.size(), 2u);
    EXPECT_EQ(accounts[1].account_id, "id-ann");  // "Work" sorts after "bob"
    EXPECT_EQ(accounts[1].label, "Work");
    // The address takes the letter case of the new sign-in.
    EXPECT_EQ(accounts[1].username, "ann@EXAMPLE.org");
    // The saved folder is kept.
    EXPECT_EQ(accounts[1].folder, "Archive");
    // The status is connected again.
    EXPECT_EQ(accounts[1].auth_status, "connected");
    // The account keeps a token under its old id.
    ASSERT_TRUE(token_of("id-ann"));
    // The new refresh token replaces "RT-old".
    EXPECT_EQ(token_of("id-ann")->refresh_token, "RT-new-2");
    // Neither token appears in the clear in any file of the data folder.
    expect_no_clear_secrets({"RT-new-2", kGoodToken});

    // Selected by address this time; with --json and -q stderr stays empty.
    ToolResult json = run({"--json", "-q", "accounts", "login", "ann@example.org"});
    // The JSON run also succeeds.
    ASSERT_EQ(json.exit_code, 0) << json.err;
    // Nothing on stderr.
    EXPECT_EQ(json.err, "");
    // The JSON is parsed before comparing, so key order and spacing do not matter here.
    EXPECT_EQ(Json::parse(json.out),
              Json::parse(R"({"account": {"email": "ann@EXAMPLE.org", "label": "Work",
                "provider": "microsoft", "auth": "oauth_ms",
                "server": "outlook.office365.com:993", "folder": "Archive",
                "status": "connected"}})"));
}

// The browser step held open while another command changes the data folder: the sign-in is
// kept only for an account that is still saved when it comes back.
TEST_F(AccountsSignIn, LoginKeepsNothingForAnAccountRemovedDuringTheBrowserWait) {
    // A stand-in browser that waits for the test's word before it follows the sign-in through.
    const std::string bin = dir_.make_folder("gated-bin");
    const std::string go = dir_ / "go";
    const std::string script = dir_.write(
        "gated-bin/xdg-open", "#!/bin/sh\necho $$ >> \"$0.log\"\ni=0\nwhile [ ! -e '" + go +
                                  "' ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\n"
                                  "exec curl -sS --max-time 20 -L --cacert '" +
                                  servers_->certificates.ca_file() + "' -o /dev/null \"$1\"\n");
    ::chmod(script.c_str(), 0700);
    // Overrides the PATH of environment(), so this folder's gated xdg-open is found instead of the
    // shared one.
    const Env gated = {{"PATH", bin + ":/usr/bin:/bin"}};

    // What another command does while the login waits, and what is left afterwards.
    struct Case {
        // Null when nothing is removed during the wait.
        const char* meanwhile;  // the account another command removes, if any
        // The login's expected exit code.
        int exit_code;
        // The login's whole stderr.
        std::string expected_err;
        // The ids expected in the list and in the token store.
        std::vector<std::string> saved, stored;
        // Empty when no token is expected for id-ann.
        std::string ann_token;  // the refresh token stored for id-ann afterwards
    };
    // Ann removed during the wait: the login fails and stores nothing for her. Bob removed: Ann's
    // sign-in is kept. Nothing removed: both stay and Ann gets the new token.
    const Case cases[] = {
        {"ann@example.org",
         1,
         "Error: No saved account matches work.\n",
         {"id-bob"},
         {"id-bob"},
         ""},
        {"bob@example.org", 0, "", {"id-ann"}, {"id-ann"}, "RT-new-3"},
        {nullptr, 0, "", {"id-bob", "id-ann"}, {"id-ann", "id-bob"}, "RT-new-3"},
    };
    // Each case starts from the same two accounts with old tokens.
    for (const Case& c : cases) {
        // Names the case in failure messages.
        const std::string label = c.meanwhile ? c.meanwhile : "nothing";
        // The login selects "work", which is Ann's label.
        write_accounts(Json::array({account_json("id-ann", "Work", "ann@example.org"),
                                    account_json("id-bob", "bob", "bob@example.org")}));
        // Removed so the store holds only the two tokens stored below.
        fs::remove(tokens_file());
        // Ann's old token, which a kept sign-in replaces.
        store_token("id-ann", "RT-old");
        // Bob's token, which only his removal takes away.
        store_token("id-bob", "RT-bob");
        // Closes the gate left open by the previous case.
        fs::remove(go);
        // Cleared so the wait below sees only this case's browser.
        std::remove((bin + "/xdg-open.log").c_str());
        script_provider("ann@example.org", kGoodToken, "RT-new-3");

        // The login runs in the background, so the test can act while it waits on the browser.
        const pid_t login = start_tool({"-q", "accounts", "login", "work"}, 0, gated);
        // Polls up to 400 times every 50 ms (20 s) until the gated browser has logged its pid,
        // which means the login is waiting on it.
        for (int i = 0; i < 400 && fake_browser_pids(bin).empty(); ++i) ::usleep(50'000);
        // Without the browser the case would test nothing.
        ASSERT_FALSE(fake_browser_pids(bin).empty()) << label << ": the browser never opened";
        // The other command runs while the login still waits on the browser.
        if (c.meanwhile != nullptr) {
            // A removal by address, with --yes.
            ToolResult removed = run({"accounts", "remove", "--yes", c.meanwhile});
            // The removal succeeds while the login holds its sign-in open.
            EXPECT_EQ(removed.exit_code, 0) << label << removed.err;
            EXPECT_THAT(removed.out, HasSubstr("Removed")) << label;
        }
        // Opens the gate, so the browser follows the sign-in through and the login can finish.
        dir_.write("go", "");
        // Waits for the login and reads its output from slot 0.
        ToolResult r = finish_tool(login, 0);
        // The gated browser is waited for too, so none outlives the case.
        wait_for_fake_browsers(bin);

        // The login's result depends on whether its account survived the wait.
        EXPECT_EQ(r.exit_code, c.exit_code) << label << r.err;
        EXPECT_EQ(r.err, c.expected_err) << label;
        // The list left after both commands.
        EXPECT_EQ(saved_ids(), c.saved) << label;
        // The store must agree with the list: no token left for a removed account.
        EXPECT_EQ(stored_ids(), c.stored) << label;
        // Ann's token, or none.
        const auto ann = token_of("id-ann");
        // An empty string stands for no token, matching the case's empty ann_token.
        EXPECT_EQ(ann ? ann->refresh_token : "", c.ann_token) << label;
    }
}

// Logins that fail before or after the browser, plus one that succeeds and fills in an empty
// address.
TEST_F(AccountsSignIn, LoginFailures) {
    // A 3000-character label makes any rewrite of the list exceed the 2000-byte limit of one case.
    Json big = account_json("id-big", std::string(3000, 'b'), "big@example.org");
    // An OAuth account, an app-password account, one saved with no address, and the big one.
    const Json list = Json::array({account_json("id-ann", "Work", "ann@example.org"),
                                   account_json("id-app", "App", "app@example.org", "password"),
                                   account_json("id-blank", "blank", ""), big});
    // One login selector and what comes of it.
    struct Case {
        std::string selector;
        // The address the provider returns, or empty where the browser is never reached.
        std::string signed_in_as;
        std::string access_token;
        // Set only for the case that must fail on writing.
        std::optional<uint64_t> file_size_limit;
        // The whole of stderr under -q; empty means success.
        std::string expected_err;
        bool browser_opened;
        // Whether the list keeps its bytes.
        bool list_unchanged;
    };
    // Unknown selectors and app-password accounts are refused before the browser; another address,
    // a refused access token or an over-large list fail after it and change nothing.
    const Case cases[] = {
        {"nobody@example.org", "", "", std::nullopt,
         "Error: No saved account matches nobody@example.org.\n", false, true},
        {" APP ", "", "", std::nullopt,
         "Error: App uses an app password; reconnect it in the desktop app.\n", false, true},
        {"work", "other@example.org", std::string(kGoodToken), std::nullopt,
         "Error: You signed in as other@example.org, but Work is saved as ann@example.org. "
         "Nothing was changed.\n",
         true, true},
        {"work", "ann@example.org", "AT-wrong", std::nullopt,
         "Error: The mail server rejected this sign-in. Sign in again to renew access.\n", true,
         true},
        // With the big account the list is larger than the files the program may write.
        {"work", "ann@example.org", std::string(kGoodToken), 2000,
         "Error: File too large (os error 27)\n", true, true},
        // An account saved without an address takes the one signed in.
        {"blank", "ann@example.org", std::string(kGoodToken), std::nullopt, "", true, false},
    };
    // Each case starts from the same list and no token store.
    for (const Case& c : cases) {
        // The list is written again, since the last case rewrites it.
        write_accounts(list);
        // Removed so a token store can only come from this case.
        fs::remove(tokens_file());
        // Cleared so browser_opened is judged for this case alone.
        std::remove(browser_log().c_str());
        // The list as written, to compare after the run.
        const std::string before = read_file(accounts_file());
        // Each case scripts its own address and access token.
        script_provider(c.signed_in_as, c.access_token, "RT-login");
        // -q, so stderr holds only the error.
        ToolResult r = run({"-q", "accounts", "login", c.selector}, {}, {}, c.file_size_limit);
        // An expected error means exit code 1; no error means success.
        EXPECT_EQ(r.exit_code, c.expected_err.empty() ? 0 : 1) << c.selector;
        // The whole of stderr is the expected error.
        EXPECT_EQ(r.err, c.expected_err) << c.selector;
        // Cases refused before sign-in start no browser.
        EXPECT_EQ(!browser_pids().empty(), c.browser_opened) << c.selector;
        // The list is rewritten only by the successful case.
        EXPECT_EQ(read_file(accounts_file()) == before, c.list_unchanged) << c.selector;
        // Where the list did not change and no size limit was set, no token store appears; the
        // size-limit case is left out of this check.
        if (c.list_unchanged && c.file_size_limit == std::nullopt) {
            EXPECT_FALSE(fs::exists(tokens_file())) << c.selector;
        }
    }
    // The last case saved the address that was signed in on the account that had none.
    EXPECT_EQ(accounts::find_account(data(), "blank").value()->username, "ann@example.org");
}

// The one failure the command line cannot reach: it admits only the two providers.
TEST(AccountsHandler, UnknownProvider) {
    // A folder for APPDATA, which must still be empty afterwards.
    TempDir dir;
    // The handler runs in this process, not as a child, so APPDATA is set here for the test's own
    // environment.
    ScopedProcessVariable appdata("APPDATA", dir.path());
    // Calls the add handler directly with a provider name the command line would not accept.
    auto result =
        cli::cmd_accounts({}, cli::Add{.provider = "outlook", .label = "", .replace = false});
    // The call fails.
    ASSERT_FALSE(result);
    // The message names the unknown provider.
    EXPECT_EQ(result.error().message, "Unknown provider: outlook");
    // The error carries exit code 1.
    EXPECT_EQ(result.error().code, 1);
    // Nothing was written under APPDATA, not even a data folder.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace tessivo::testing_support
