/*
 * Tests the account model end to end. It covers lenient reading and normalising of single records,
 * loading the account list file, and the exact bytes that save_account and remove_account write.
 * It also covers ordering, replacement, setting damaged files aside under unique names, and failed
 * writes that leave the old file intact. open_data_paths checks a data folder and yields the
 * DataPaths that every load, save, remove, replace and token call takes. A forked two-process test
 * checks that concurrent changes to the account list and token store are all kept. Smaller tests
 * cover lookup by selector, applying a sign-in, account summaries and deriving paths from the
 * environment.
 */
#include "accounts/model.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <fmt/format.h>

#include "../support/bounded_wait.hpp"
#include "../support/fake_environment.hpp"
#include "../support/file_size_limit.hpp"
#include "../support/temp_dir.hpp"
#include "accounts/secrets.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"

namespace tessivo::accounts {
namespace {

using testing_support::TempDir;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file as bytes; a file that cannot be opened reads as an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string crlf(std::string_view text) {
    // Puts '\r' before every '\n', so expected text written with plain newlines matches the CRLF
    // line ends the list writer produces.
    std::string out;
    for (char c : text) {
        if (c == '\n') out.push_back('\r');
        out.push_back(c);
    }
    return out;
}

// The data folder that holds `file`, checked and held, with `file` as its account list.
DataPaths list_at(const std::string& file) {
    // The file's parent names the data folder; accounts_file is then pointed at the file itself,
    // so tests can use any file name.
    DataPaths paths = open_data_paths(std::filesystem::path(file).parent_path().string()).value();
    paths.accounts_file = file;
    return paths;
}

MailAccount only_account(std::string_view object) {
    // Wraps the object in an array because the parser reads whole account lists; on failure it
    // records the failure and returns a default record so the loop continues.
    auto accounts = parse_account_list("[" + std::string(object) + "]");
    if (!accounts || accounts->size() != 1) {
        ADD_FAILURE() << "no single account from " << object;
        return {};
    }
    return accounts->front();
}

struct RecordCase {
    const char* json;
    // What the record must come out with; unnamed fields keep the defaults.
    void (*expect)(MailAccount& account);
};

TEST(AccountFromJson, ReadsLenientlyAndNormalises) {
    // Each case starts from default_account() and applies only what changes; an empty lambda means
    // the input was ignored and the default kept. In these cases port strings are trimmed,
    // including non-ASCII spaces, and may carry one plus sign, but not hex, a double sign or an
    // overflow. JSON numbers with a fraction or exponent are refused, while negative or
    // out-of-range integers are kept as written, up to INT64_MAX. auth_type and auth_status must
    // match exactly, and unknown keys and "password" are ignored.
    const RecordCase cases[] = {
        {R"({"port": " 995 "})", [](MailAccount& a) { a.port = 995; }},
        {R"({"port": "+995"})", [](MailAccount& a) { a.port = 995; }},
        {R"({"port": "0x3e3"})", [](MailAccount&) {}},
        {R"({"port": "+-1"})", [](MailAccount&) {}},
        {R"({"port": "99999999999999999999"})", [](MailAccount&) {}},
        {R"({"port": "\u00a0-7\u3000"})", [](MailAccount& a) { a.port = -7; }},
        {R"({"port": 995.0})", [](MailAccount&) {}},
        {R"({"port": 9.95e2})", [](MailAccount&) {}},
        {R"({"port": -1})", [](MailAccount& a) { a.port = -1; }},
        {R"({"port": 70000})", [](MailAccount& a) { a.port = 70000; }},
        {R"({"port": 9223372036854775807})", [](MailAccount& a) { a.port = INT64_MAX; }},
        {R"({"port": 9223372036854775808})", [](MailAccount&) {}},
        {R"({"port": -9223372036854775809})", [](MailAccount&) {}},
        {R"({"port": true})", [](MailAccount&) {}},
        {R"({"port": 0, "use_ssl": false})",
         [](MailAccount& a) {
             // Port 0 without SSL becomes 143; with SSL, as in the next case, it becomes the
             // default port, which the saved file below shows as 993.
             a.port = 143;
             a.use_ssl = false;
         }},
        {R"({"port": 0})", [](MailAccount&) {}},
        {R"({"use_ssl": "false"})", [](MailAccount&) {}},
        {R"({"use_ssl": 0})", [](MailAccount&) {}},
        {R"({"auth_type": "OAUTH_MS"})", [](MailAccount&) {}},
        {R"({"auth_type": " oauth_ms", "server": "s"})",
         [](MailAccount& a) { a.server = a.label = "s"; }},
        {R"({"auth_type": "oauth_ms", "server": " ", "port": 143, "use_ssl": false, "label": "L"})",
         [](MailAccount& a) {
             // A blank server on an OAuth record takes the provider's server; port 143 and SSL off
             // are not kept, so both stay at their defaults.
             a.auth_type = "oauth_ms";
             a.server = "outlook.office365.com";
             a.label = "L";
         }},
        {R"({"auth_type": "oauth_google", "port": 143, "use_ssl": false, "username": "u"})",
         [](MailAccount& a) {
             // With no label, the username names the account.
             a.auth_type = "oauth_google";
             a.server = "imap.gmail.com";
             a.label = a.username = "u";
         }},
        {R"({"auth_type": "oauth_ms", "server": "mail.example", "port": 143, "use_ssl": false})",
         [](MailAccount& a) {
             // With a non-blank server, an OAuth record keeps its server, port and SSL setting as
             // written.
             a.auth_type = "oauth_ms";
             a.server = a.label = "mail.example";
             a.port = 143;
             a.use_ssl = false;
         }},
        {R"({"auth_status": "Connected"})", [](MailAccount&) {}},
        {R"({"auth_status": "unknown"})", [](MailAccount&) {}},
        {R"({"auth_status": "admin_consent"})",
         [](MailAccount& a) { a.auth_status = "admin_consent"; }},
        {R"({"label": " \t", "username": " u@x ", "server": "s"})",
         [](MailAccount& a) {
             // A label of only whitespace counts as missing and falls back to the trimmed
             // username.
             a.label = a.username = "u@x";
             a.server = "s";
         }},
        {R"({"server": "\u2003s\u2003"})", [](MailAccount& a) { a.server = a.label = "s"; }},
        {R"({"folder": "  ", "label": 5, "account_id": [" x "]})", [](MailAccount&) {}},
        {R"({"account_id": " id\n", "folder": " Archive ", "auth_status_detail": " d "})",
         [](MailAccount& a) {
             // account_id and folder are trimmed, but auth_status_detail is kept verbatim.
             a.account_id = "id";
             a.folder = "Archive";
             a.auth_status_detail = " d ";
         }},
        {R"({"auth_status_at": 12, "provider_account_id": " p "})",
         [](MailAccount& a) {
             // auth_status_at is read only from a number, and provider_account_id is not trimmed.
             a.auth_status_at = 12;
             a.provider_account_id = " p ";
         }},
        {R"({"auth_status_at": "12"})", [](MailAccount&) {}},
        {R"({"password": "hunter2", "extra": 1})", [](MailAccount&) {}},
    };
    for (const RecordCase& c : cases) {
        MailAccount expected = default_account();
        c.expect(expected);
        const MailAccount loaded = only_account(c.json);
        EXPECT_EQ(loaded, expected) << c.json;
        // A loaded record is already normal: normalising it again changes nothing.
        EXPECT_EQ(normalize_account(loaded), loaded) << c.json;
    }
}

// The label is settled before an OAuth account gets its provider's server, so a record with
// neither label, username nor server loads with an empty label; only a second normalisation
// (that of a save) names it after the server.
TEST(AccountFromJson, AnOAuthRecordWithNothingToNameItKeepsAnEmptyLabel) {
    const MailAccount loaded = only_account(R"({"auth_type": "oauth_google"})");
    EXPECT_EQ(loaded.label, "");
    EXPECT_EQ(loaded.server, "imap.gmail.com");
    EXPECT_EQ(normalize_account(loaded).label, "imap.gmail.com");
}

TEST(LoadAccounts, SkipsElementsThatAreNotObjects) {
    // Non-object elements are dropped and the objects keep their order.
    auto accounts = parse_account_list(R"([1, {"label": "a"}, "x", null, {"label": "b"}, []])");
    ASSERT_TRUE(accounts);
    ASSERT_EQ(accounts->size(), 2u);
    EXPECT_EQ((*accounts)[0].label, "a");
    EXPECT_EQ((*accounts)[1].label, "b");
}

TEST(LoadAccounts, AMissingOrEmptyFileIsEmptyAndAnythingElseButOneJsonArrayIsAnError) {
    TempDir dir;
    // A missing file and a missing folder both load as an empty list, not an error.
    EXPECT_TRUE(load_accounts(list_at(dir / "missing.json")).value().empty());
    EXPECT_TRUE(load_accounts(list_at(dir / "missing-folder/imap_accounts.json")).value().empty());
    // An empty file is an empty list, while a single space below is Damaged.
    EXPECT_TRUE(load_accounts(list_at(dir.write("empty.json", ""))).value().empty());
    const std::string one = R"([{"label": "a"}])";
    ASSERT_EQ(load_accounts(list_at(dir.write("good.json", one))).value().size(), 1u);
    // Each breaks the one-array rule: leading bytes, a second value, trailing text, an object, a
    // raw non-ASCII byte in a string, whitespace only, or padding past kMaxAccountFileBytes.
    const std::string broken[] = {
        "\xEF\xBB\xBF" + one,
        one + " []",
        one + "x",
        R"({"label": "a"})",
        std::string(R"([{"label": "a\u00e9"}, {"label": "caf)") + "\xE9" + R"("}])",
        " ",
        one + std::string(kMaxAccountFileBytes, ' '),
    };
    for (const std::string& content : broken) {
        const std::string path = dir.write("bad.json", content);
        auto loaded = load_accounts(list_at(path));
        ASSERT_FALSE(loaded) << content.substr(0, 40);
        EXPECT_EQ(loaded.error().problem, ListProblem::Damaged);
        EXPECT_TRUE(loaded.error().message.starts_with("The account list " + path +
                                                       " cannot be read: it is "))
            << loaded.error().message;
    }
    // A folder or a link in its place: the file cannot be read at all.
    dir.make_folder("folder.json");
    // A link to a good file is still Unreadable, so the loader does not follow links.
    std::filesystem::create_symlink(dir / "good.json", dir / "link.json");
    for (const char* name : {"folder.json", "link.json"}) {
        auto loaded = load_accounts(list_at(dir / name));
        ASSERT_FALSE(loaded) << name;
        EXPECT_EQ(loaded.error().problem, ListProblem::Unreadable) << name;
    }
}

MailAccount account(std::string id, std::string label, std::string username) {
    // The fixed server keeps the label from ever falling back to it.
    MailAccount a = default_account();
    a.account_id = std::move(id);
    a.label = std::move(label);
    a.username = std::move(username);
    a.server = "imap.example.org";
    return a;
}

TEST(SaveAndRemove, WriteTheExactBytesOfEachWriter) {
    TempDir dir;
    const std::string path = dir / "data/Tessivo/imap_accounts.json";
    DataPaths paths = list_at(path);

    // Saved first but sorted second: the list is ordered by folded label, and "anna" folds before
    // this label.
    MailAccount zoe = account("b", "Zo\u00eb", "zoe@example.org");
    zoe.server = "";
    zoe.auth_type = "oauth_ms";
    zoe.provider_account_id = "p-1";
    zoe.auth_status_at = 1700000000.5;
    zoe.password = "never written";
    ASSERT_TRUE(save_account(paths, zoe));
    MailAccount anna = account("a", "anna", "anna@example.org");
    anna.port = 0;
    anna.use_ssl = false;
    anna.auth_status_detail = "tab\there \"quoted\"";
    ASSERT_TRUE(save_account(paths, anna));

    // Fields come out in a fixed order and the password is never written. Port 0 without SSL is
    // stored as 143, the blank OAuth server as the provider's, and a whole-number time as 0.0.
    EXPECT_EQ(read_file(path), crlf(R"([
  {
    "account_id": "a",
    "label": "anna",
    "server": "imap.example.org",
    "port": 143,
    "use_ssl": false,
    "username": "anna@example.org",
    "folder": "INBOX",
    "auth_type": "password",
    "provider_account_id": "",
    "auth_status": "connected",
    "auth_status_at": 0.0,
    "auth_status_detail": "tab\there \"quoted\""
  },
  {
    "account_id": "b",
    "label": "Zoë",
    "server": "outlook.office365.com",
    "port": 993,
    "use_ssl": true,
    "username": "zoe@example.org",
    "folder": "INBOX",
    "auth_type": "oauth_ms",
    "provider_account_id": "p-1",
    "auth_status": "connected",
    "auth_status_at": 1700000000.5,
    "auth_status_detail": ""
  }
])"));
    // Loaded before the removal so the remaining record can be compared after a rewrite by the
    // other writer.
    const std::vector<MailAccount> saved = load_accounts(paths).value();

    ASSERT_TRUE(remove_account(paths, "a"));
    EXPECT_EQ(read_file(path), crlf(R"([
  {
    "account_id": "b",
    "label": "Zo\u00eb",
    "server": "outlook.office365.com",
    "port": 993,
    "use_ssl": true,
    "username": "zoe@example.org",
    "folder": "INBOX",
    "auth_type": "oauth_ms",
    "provider_account_id": "p-1",
    "auth_status": "connected",
    "auth_status_at": 1700000000.5,
    "auth_status_detail": ""
  }
])"));
    // Both spellings load to the same record, without its password.
    ASSERT_EQ(load_accounts(paths).value().size(), 1u);
    EXPECT_EQ(load_accounts(paths).value().front(), saved[1]);
    EXPECT_EQ(saved[1].password, "");

    // Removing an id that is absent still succeeds and leaves the list as it was.
    ASSERT_TRUE(remove_account(paths, "B"));  // ids are compared exactly
    EXPECT_EQ(load_accounts(paths).value().size(), 1u);
    ASSERT_TRUE(remove_account(paths, "b"));
    // An emptied list is written as "[]" with no line end.
    EXPECT_EQ(read_file(path), "[]");
    // Only the list file remains, so no temporary file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "data/Tessivo"), {}), 1);
}

TEST(SaveAccount, CreatesTheDataFolderPrivate) {
    TempDir dir;
    const std::string folder = dir / "share/Tessivo";
    DataPaths paths = open_data_paths(folder).value();
    ASSERT_TRUE(save_account(paths, account("a", "a", "a@x")));
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    // Only the owner may read, write or enter the folder.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

std::vector<std::string> ids(const DataPaths& paths) {
    // Account ids in the order they appear in the file.
    std::vector<std::string> out;
    const std::vector<MailAccount> accounts = load_accounts(paths).value();
    out.reserve(accounts.size());
    for (const MailAccount& a : accounts) out.push_back(a.account_id);
    return out;
}

TEST(SaveAccount, ReplacesByIdAndOrdersByFoldedLabelStably) {
    TempDir dir;
    const std::string path = dir / "imap_accounts.json";
    DataPaths paths = list_at(path);
    ASSERT_TRUE(save_account(paths, account("1", "zebra", "z@x")));
    ASSERT_TRUE(save_account(paths, account("2", "Apple", "a@x")));
    ASSERT_TRUE(save_account(paths, account("3", "STRASSE", "s@x")));
    ASSERT_TRUE(save_account(paths, account("4", "Stra\u00dfe", "t@x")));  // folds like STRASSE
    ASSERT_TRUE(save_account(paths, account("5", "App", "p@x")));          // a prefix sorts first
    // "App" sorts before "Apple" as its prefix, case is folded, and "Straße" ties with "STRASSE"
    // and stays after it because it was saved later.
    EXPECT_EQ(ids(paths), (std::vector<std::string>{"5", "2", "3", "4", "1"}));
    // Saving an id again replaces it and sorts it after its equals.
    ASSERT_TRUE(save_account(paths, account("3", "strasse", "s2@x")));
    // Re-saving id 3 puts it after id 4, its equal, so a replaced entry sorts like a new one.
    EXPECT_EQ(ids(paths), (std::vector<std::string>{"5", "2", "4", "3", "1"}));
    ASSERT_TRUE(save_account(paths, account("1", "aardvark", "z@x")));
    // Relabelling id 1 moves it to the front, and there is still one entry per id.
    EXPECT_EQ(ids(paths), (std::vector<std::string>{"1", "5", "2", "4", "3"}));
    EXPECT_EQ(load_accounts(paths).value().front().username, "z@x");
}

TEST(ReplaceAccount, DropsTheReplacedIdAndSavesTheNewOneInOneWrite) {
    TempDir dir;
    const std::string path = dir / "imap_accounts.json";
    DataPaths paths = list_at(path);
    ASSERT_TRUE(save_account(paths, account("old", "ann", "ann@x")));
    ASSERT_TRUE(save_account(paths, account("other", "bob", "bob@x")));
    ASSERT_TRUE(replace_account(paths, "old", account("new", "Ann", "ann@x")));
    EXPECT_EQ(ids(paths), (std::vector<std::string>{"new", "other"}));
    // The id is compared exactly: "OTHER" is not "other".
    ASSERT_TRUE(replace_account(paths, "OTHER", account("third", "carl", "c@x")));
    EXPECT_EQ(ids(paths), (std::vector<std::string>{"new", "other", "third"}));

    // A failed write leaves the old entry where it was.
    const std::string before = read_file(path);
    Result<ListRewrite> replaced;
    {
        // The limit is half the current file, so rewriting the list must fail partway.
        const testing_support::FileSizeLimit full_disk(before.size() / 2);
        replaced = replace_account(paths, "other", account("fourth", "bob", "bob@x"));
    }
    EXPECT_FALSE(replaced);
    // The failed replace left the file byte for byte as before, old entry included.
    EXPECT_EQ(read_file(path), before);
}

TEST(SaveAccount, SetsADamagedFileAsideInsteadOfLosingIt) {
    TempDir dir;
    const std::string damaged = "[{\"label\": \"kept\"}, oops";
    const std::string path = dir.write("imap_accounts.json", damaged);
    DataPaths paths = list_at(path);
    const auto before = static_cast<int64_t>(platform::now_unix_seconds());
    // The damaged list is moved aside before a fresh list is written, so its "kept" entry is not
    // carried over.
    auto saved = save_account(paths, account("n", "new", "n@x"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(ids(paths), std::vector<std::string>{"n"});
    // A second damaged list in the same second gets a name of its own.
    dir.write("imap_accounts.json", "second");
    auto removed = remove_account(paths, "n");
    ASSERT_TRUE(removed);
    EXPECT_EQ(read_file(path), "[]");
    ASSERT_TRUE(saved->set_aside && removed->set_aside);
    std::map<std::string, std::string> aside;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("imap_accounts.json.unreadable-")) {
            aside[entry.path().string()] = read_file(entry.path().string());
        }
    }
    ASSERT_EQ(aside.size(), 2u);
    EXPECT_EQ(aside[*saved->set_aside], damaged);
    EXPECT_EQ(aside[*removed->set_aside], "second");
    const std::string prefix = dir / "imap_accounts.json.unreadable-";
    ASSERT_TRUE(saved->set_aside->starts_with(prefix));
    // The suffix after the prefix is the Unix second of the move, which must fall between the
    // test's two clock reads.
    const int64_t seconds = std::stoll(saved->set_aside->substr(prefix.size()));
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, static_cast<int64_t>(platform::now_unix_seconds()));
    // The "-2" name is expected only when both moves fell in the same second and so shared a base
    // name.
    if (removed->set_aside->substr(0, saved->set_aside->size()) == *saved->set_aside) {
        EXPECT_EQ(*removed->set_aside, *saved->set_aside + "-2");
    }
}

TEST(SetAsideUnreadable, NeverReplacesAnEarlierCopy) {
    TempDir dir;
    auto folder = platform::Folder::open(dir.path());
    ASSERT_TRUE(folder);
    const std::string path = dir / "oauth_tokens.bin";
    std::vector<std::string> names;
    for (int n = 1; n <= 3; ++n) {
        dir.write("oauth_tokens.bin", std::to_string(n));
        // Each call moves the file away, so the next write creates it again; the three calls must
        // get three distinct names.
        auto aside = set_aside_unreadable(*folder, path);
        ASSERT_TRUE(aside) << aside.error().message;
        EXPECT_EQ(read_file(*aside), std::to_string(n));
        names.push_back(*aside);
    }
    EXPECT_NE(names[0], names[1]);
    EXPECT_NE(names[1], names[2]);
    EXPECT_NE(names[0], names[2]);
    EXPECT_FALSE(std::filesystem::exists(path));

    // Every name taken: the file stays where it is.
    dir.write("taken", "x");
    // Fills the base name for this second and every numbered name up to kMaxSetAsideNames.
    const std::string base =
        fmt::format("taken.unreadable-{}", static_cast<int64_t>(platform::now_unix_seconds()));
    dir.write(base, "copy");
    for (int n = 2; n <= kMaxSetAsideNames; ++n) dir.write(fmt::format("{}-{}", base, n), "copy");
    auto refused = set_aside_unreadable(*folder, dir / "taken");
    // The second may have turned since the names were made: then a free name was found.
    if (!refused) {
        // The error text has the form "<system message> (os error <errno>)", and the file stays in
        // place.
        EXPECT_EQ(refused.error().message, "File exists (os error 17)");
        EXPECT_EQ(read_file(dir / "taken"), "x");
    }
}

TEST(SaveAccount, FailsWithTheSystemErrorAndKeepsTheOldFile) {
    TempDir dir;
    const std::string path = dir / "imap_accounts.json";
    DataPaths paths = list_at(path);
    ASSERT_TRUE(save_account(paths, account("a", "a", "a@x")));
    const std::string before = read_file(path);
    Result<ListRewrite> failed;
    {
        // The size limit makes the write fail with the system's file-too-large error.
        const testing_support::FileSizeLimit full_disk(before.size() / 2);
        failed = save_account(paths, account("b", "b", "b@x"));
    }
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "File too large (os error 27)");
    EXPECT_EQ(read_file(path), before);
    // The folder holds only the list, so the partial write left nothing behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

    const std::string file = dir.write("file", "x");
    // A regular file where the data folder should be is refused with a message that names its
    // path.
    auto no_folder = open_data_paths(file);
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error().message,
              "The data folder " + file +
                  " is not a folder. Move it aside so that a folder can be made there.");
}

// Two processes that each save accounts with their tokens, and remove every other one again,
// at the same time in one data folder: every change of each must be in the files at the end.
TEST(DataFiles, TwoProcessesChangingThemAtOnceLoseNoChange) {
    TempDir dir;
    const std::string folder = dir / "Tessivo";
    constexpr int kRounds = 20;
    std::vector<std::string> kept;
    std::vector<pid_t> children;
    for (const char* who : {"a", "b"}) {
        // Each process keeps its even rounds; {:02} pads the number, so text order matches round
        // order ("a02" before "a10"). The list is built before forking so the parent has it.
        for (int i = 0; i < kRounds; i += 2) kept.push_back(fmt::format("{}{:02}", who, i));
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid != 0) {
            children.push_back(pid);
            continue;
        }
        int failures = 0;
        auto paths = open_data_paths(folder);
        // A failed open_data_paths skips the loop and makes the child exit with 1.
        for (int i = 0; paths && i < kRounds; ++i) {
            const std::string id = fmt::format("{}{:02}", who, i);
            failures += !save_account(*paths, account(id, id, id + "@x")).has_value();
            failures += !store_token_record(*paths, id, {"microsoft", id, "RT-" + id, "", "", 1, 1})
                             .has_value();
            if (i % 2 == 1) {
                failures += !remove_account_tokens(*paths, id).has_value();
                failures += !remove_account(*paths, id).has_value();
            }
        }
        ::_exit(paths && failures == 0 ? 0 : 1);
    }
    // One deadline covers both children, so the whole wait is bounded once.
    const auto deadline = testing_support::WaitClock::now() + testing_support::kWaitLimit;
    for (pid_t pid : children) {
        const auto status = testing_support::wait_for_child(pid, deadline, "a changing process");
        ASSERT_TRUE(status) << status.error();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    }
    auto paths = open_data_paths(folder).value();
    const std::vector<MailAccount> accounts = load_accounts(paths).value();
    std::vector<std::string> listed;
    listed.reserve(accounts.size());
    for (const MailAccount& a : accounts) listed.push_back(a.account_id);
    const TokenMap tokens = load_token_store(paths).value();
    std::vector<std::string> stored;
    stored.reserve(tokens.size());
    for (const TokenEntry& entry : tokens) stored.push_back(entry.account_id);
    // Token order is not asserted, so the ids are sorted; the account list needs no sort because
    // its labels equal its ids.
    std::ranges::sort(stored);
    EXPECT_EQ(listed, kept);  // saved in label order, and the labels are the ids
    EXPECT_EQ(stored, kept);
}

TEST(FindAccount, MatchesFoldedTrimmedUsernameOrLabelNeverTheId) {
    TempDir dir;
    DataPaths paths = list_at(dir.write("imap_accounts.json", R"([
      {"account_id": "id-1", "label": "Work", "username": "Anne.Smith@Example.org"},
      {"account_id": "id-2", "label": "anne.smith@example.org", "username": "other@x"},
      {"account_id": "id-3", "label": "Stra\u00dfe", "username": "s@x"},
      {"account_id": "id-4", "label": "work", "username": "w@x"},
      {"account_id": "id-5", "label": "", "username": "", "server": ""}
    ])"));
    // The selector is trimmed, including non-ASCII space, and folded, then matched against
    // username or label but never the id. In both ambiguous cases here the earlier record wins. A
    // blank selector matches the record whose label and username are empty.
    const std::pair<const char*, const char*> cases[] = {
        {"  anne.smith@EXAMPLE.ORG\u3000", "id-1"},
        {"WORK", "id-1"},
        {"other@x", "id-2"},
        {"STRASSE", "id-3"},
        {"id-3", nullptr},
        {"nobody@x", nullptr},
        {" ", "id-5"},
    };
    for (const auto& [selector, id] : cases) {
        auto found = find_account(paths, selector);
        ASSERT_TRUE(found) << selector;
        if (id == nullptr) {
            EXPECT_FALSE(*found) << selector;
        } else {
            ASSERT_TRUE(found && *found) << selector;
            EXPECT_EQ((*found)->account_id, id) << selector;
        }
    }
    // A missing list is a successful lookup that finds nothing.
    EXPECT_FALSE(find_account(list_at(dir / "missing.json"), "").value());
}

TEST(ApplySignIn, SetsProviderFieldsAndKeepsIdLabelAndFolder) {
    MailAccount a = account("id", "Label", "old@x");
    a.folder = "";
    a.port = 143;
    a.use_ssl = false;
    a.auth_status = "expired";
    a.auth_status_detail = "was expired";
    SignInResult google;
    google.email = "New@Gmail.com";
    google.provider_account_id = "g-1";
    google.provider = "google";
    const double before = platform::now_unix_seconds();
    // The username takes the email with its case kept, and server, port and SSL are reset to the
    // provider's values. An empty folder becomes INBOX, the status becomes connected, the detail
    // is cleared and the time is now; id and label are untouched.
    apply_sign_in(a, google);
    EXPECT_EQ(a.auth_type, "oauth_google");
    EXPECT_EQ(a.username, "New@Gmail.com");
    EXPECT_EQ(a.provider_account_id, "g-1");
    EXPECT_EQ(a.server, "imap.gmail.com");
    EXPECT_EQ(a.port, 993);
    EXPECT_TRUE(a.use_ssl);
    EXPECT_EQ(a.folder, "INBOX");
    EXPECT_EQ(a.auth_status, "connected");
    EXPECT_EQ(a.auth_status_detail, "");
    EXPECT_GE(a.auth_status_at, before);
    EXPECT_EQ(a.account_id, "id");
    EXPECT_EQ(a.label, "Label");

    a.folder = "Archive";
    SignInResult microsoft;
    microsoft.email = "m@x";
    microsoft.provider = "microsoft";
    apply_sign_in(a, microsoft);
    EXPECT_EQ(a.auth_type, "oauth_ms");
    EXPECT_EQ(a.server, "outlook.office365.com");
    // A folder that was set is kept.
    EXPECT_EQ(a.folder, "Archive");
}

TEST(AccountSummary, NamesTheProviderAndJoinsServerAndPort) {
    MailAccount a = account("id", "L", "u@x");
    a.port = -5;
    // A password account's provider is "imap", and the server and port are joined with ':' even
    // when the port is negative.
    EXPECT_EQ(account_summary(a).dump(),
              R"({"email":"u@x","label":"L","provider":"imap","auth":"password",)"
              R"("server":"imap.example.org:-5","folder":"INBOX","status":"connected"})");
    a.auth_type = "oauth_google";
    EXPECT_EQ(account_summary(a)["provider"], "google");
    a.auth_type = "oauth_ms";
    EXPECT_EQ(account_summary(a)["provider"], "microsoft");
}

TEST(DataPaths, JoinTheFileNamesOntoTheDataFolder) {
    auto paths = data_paths(testing_support::fake_environment({{"XDG_DATA_HOME", "/xdg"}}));
    ASSERT_TRUE(paths);
    // The folder is XDG_DATA_HOME plus "/Tessivo", and both file names are joined onto it.
    EXPECT_EQ(paths->accounts_file, "/xdg/Tessivo/imap_accounts.json");
    EXPECT_EQ(paths->tokens_file, "/xdg/Tessivo/oauth_tokens.bin");
    // An empty environment yields no data paths.
    EXPECT_FALSE(data_paths(testing_support::fake_environment({})));
}

}  // namespace
}  // namespace tessivo::accounts
