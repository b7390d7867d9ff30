// `tessivo --account ADDRESS search` end to end: the access token refreshed at a loopback token
// endpoint, the saved account's folder read from Dovecot over TLS, and the same hits as the
// same messages read from an mbox file; and the refusals of that road with their exit codes.

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "../support/dovecot.hpp"
#include "../support/fake_environment.hpp"
#include "../support/loopback_provider.hpp"
#include "accounts/model.hpp"
#include "accounts/secrets.hpp"
#include "run_tool.hpp"

namespace tessivo::cli {
namespace {

using nlohmann::json;
using testing_support::DovecotServer;
using testing_support::LoopbackProvider;
using testing_support::run_tool;
using testing_support::ScriptServer;
using testing_support::TempDir;
using testing_support::TestCertificates;
using testing_support::ToolOptions;
using testing_support::ToolResult;

// The only user the suite's IMAP server accepts, and the default user of every account `save`
// writes; the first test passes it with a leading space and in upper case and still expects the
// saved account to be found.
constexpr const char* kUser = "jobs@example.org";
// The one access token the IMAP server is started to accept; each SetUp scripts the token endpoint
// to hand it out, so a refresh leads to a working login, and the first test checks that it never
// shows up on stdout.
constexpr const char* kAccessToken = "fresh-access-token";
// The only path `answer_token` scripts on the loopback provider; each refresh the tool makes is a
// request to it.
constexpr const char* kTokenPath = "/common/oauth2/v2.0/token";

// The messages, oldest first: an application with a CV, one that matches nothing, a reply with
// a Drive link, and one without a Date header.
std::vector<std::string> messages() {
    // The order sets the UIDs: the server gives the nth appended message UID n, so the hits that
    // match "data analyst" come back as UIDs 4, 3 and 1, and message 2 matches nothing.
    return {
        "From: Jane Doe <jane@example.net>\nTo: jobs@example.org\n"
        "Subject: Application data analyst\nDate: Mon, 01 Jun 2026 09:30:00 +0000\n"
        "Message-ID: <one@example.net>\nMIME-Version: 1.0\n"
        "Content-Type: multipart/mixed; boundary=\"b\"\n\n--b\nContent-Type: text/plain\n\n"
        "Dear team, I apply for the data analyst role. My CV is attached.\n--b\n"
        "Content-Type: text/plain\nContent-Disposition: attachment; "
        "filename=\"Jane_Doe_CV.txt\"\n\n"
        "Jane Doe, data analyst, SQL.\n--b--\n",
        "From: Bob <bob@example.net>\nSubject: Lunch\nDate: Tue, 02 Jun 2026 12:00:00 +0000\n\n"
        "See you at noon.\n",
        "From: \"Omar K.\" <omar@example.net>\nSubject: Data analyst position\n"
        "Date: Wed, 03 Jun 2026 08:15:00 +0200\n\nHello, my resume is here: "
        "https://drive.google.com/file/d/1AbCdEfGhIjKlMnOp/view?usp=sharing - regards, Omar\n",
        "From: Lee <lee@example.net>\nSubject: data analyst CV\n\nCV below.\n",
    };
}

#if defined(TESSIVO_TEST_ENDPOINTS)
// IMAP carries messages with CR LF line ends.
std::string crlf(std::string_view text) {
    std::string out;
    // Each LF gains a CR before it; a CR already in the text would come out doubled, so the input
    // must use bare LF, as `messages()` does.
    for (char c : text) {
        if (c == '\n') out.push_back('\r');
        out.push_back(c);
    }
    return out;
}
#endif

// The same messages as a Thunderbird file, newest first, so that its order is the order in
// which the IMAP road visits them.
std::string mbox_newest_first() {
    std::string out;
    const auto all = messages();
    // Walking backwards puts message 4 first, so hit i of the mbox search and hit i of the IMAP
    // search are the same message.
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        // The separator line's timestamp is the only date the mbox road has for message 4, which
        // has no Date header; the first test expects it there and expects an empty date on the
        // IMAP road.
        out += "From - Mon Jun  1 10:00:00 2026\n" + *it + "\n";
    }
    return out;
}

// The IMAP server, its certificates and the token provider live in static pointers made once per
// suite; each test then gets a fresh data folder holding one saved account, id "0a1b", and that
// account's refresh token.
class AccountScanTest : public ::testing::Test {
  public:
    static void SetUpTestSuite() {
#if defined(TESSIVO_TEST_ENDPOINTS)
        // Without the IMAP server program every pointer stays null and SetUp skips each test; in a
        // build without test endpoints the whole body is left out, with the same result.
        if (!testing_support::dovecot_available()) return;
        // Made before the objects that take references to it; TearDownTestSuite deletes them in
        // reverse order.
        dir_ = new TempDir();
        certificates_ = new TestCertificates(*dir_);
        server_ = new DovecotServer(*dir_, *certificates_, kUser, kAccessToken);
        provider_ = new LoopbackProvider(*dir_, *certificates_);
        std::vector<std::pair<std::string, bool>> mails;
        // Alternates, so messages 1 and 3 go in seen and 2 and 4 unseen; the tests compare these
        // flags before and after to show that a scan changes none of them.
        bool seen = true;
        for (const std::string& m : messages()) {
            mails.emplace_back(crlf(m), seen);
            seen = !seen;
        }
        server_->append(mails);
        std::vector<std::pair<std::string, bool>> bulk;
        // 201 messages whose subjects all match "note": one past two hundreds, so the progress
        // lines for 100 and 200 appear and the last message is read with no line of its own.
        for (int i = 1; i <= 201; ++i) {
            bulk.emplace_back(
                fmt::format("From: x@example.net\r\nSubject: note {}\r\n\r\nhi\r\n", i), false);
        }
        server_->append(bulk, "Bulk");
#endif
    }
    static void TearDownTestSuite() {
        delete provider_;
        delete server_;
        delete certificates_;
        delete dir_;
        server_ = nullptr;
    }
    void SetUp() override {
        // Refusals also calls this once per case, so each case starts from a new data folder,
        // account "0a1b" on INBOX, and a token endpoint that succeeds.
        if (server_ == nullptr) GTEST_SKIP() << "needs dovecot and a build with test endpoints";
        data_ = std::make_unique<TempDir>();
        data_->make_folder("appdata/Tessivo");
        paths_ = *accounts::data_paths(testing_support::fake_environment({{"APPDATA", appdata()}}));
        // Reusing id "0a1b" in a later `save` points the same account at another folder, as the
        // Bulk and folder-missing cases do.
        save("0a1b", "oauth_ms", "Jobs", "INBOX");
        store_tokens("0a1b", "stored-refresh-token");
        // Drops earlier requests, so `requests()` in a test sees only the token calls made in that
        // test.
        provider_->forget_requests();
        // By default a refresh succeeds and rotates the refresh token; a case that needs a refusal
        // calls `answer_token` again after SetUp.
        answer_token(200, json{{"access_token", kAccessToken},
                               {"refresh_token", "rotated-refresh-token"},
                               {"token_type", "Bearer"},
                               {"expires_in", 3600}}
                              .dump());
    }

    std::string appdata() const {
        return *data_ / "appdata";
    }

    void save(const std::string& id, const std::string& auth_type, const std::string& label,
              const std::string& folder, const std::string& user = kUser) {
        accounts::MailAccount account;
        account.account_id = id;
        account.label = label;
        account.server = "127.0.0.1";
        account.username = user;
        account.folder = folder;
        account.auth_type = auth_type;
        account.port = server_->tls_port();
        ASSERT_TRUE(accounts::save_account(paths_, account));
    }
    void store_tokens(const std::string& id, const std::string& refresh) {
        // The sixth and seventh fields are the times the first test reads back as obtained_at and
        // last_refresh: a refresh has to keep obtained_at at 1700000000.5 and raise last_refresh,
        // which starts at 0, above 1700000000.
        accounts::TokenRecord record{"microsoft", kUser,        refresh, "oid-1",
                                     "email",     1700000000.5, 0};
        ASSERT_TRUE(accounts::store_token_record(paths_, id, record));
    }
    // Static so that the Refusals lambdas that ignore their fixture argument can still rescript
    // the provider.
    static void answer_token(int status, const std::string& body) {
        provider_->script(json{{kTokenPath, {{"status", status}, {"body", body}}}});
    }

    ToolResult run(const std::vector<std::string>& args,
                   const std::map<std::string, std::optional<std::string>>& extra = {}) const {
        ToolOptions options;
        // Proxy variables are cleared so requests go straight to loopback; the sign-in and
        // plaintext switches are cleared so that nothing set in the caller's environment changes a
        // case.
        options.env = {
            {"APPDATA", appdata()},
            {"SSL_CERT_FILE", certificates_->ca_file()},
            {"TESSIVO_TEST_ENDPOINT_BASE", provider_->base()},
            {"TESSIVO_MICROSOFT_CLIENT_ID", "ms-client"},
            {"TESSIVO_MICROSOFT_SIGNIN", std::nullopt},
            {"TESSIVO_GOOGLE_SIGNIN", std::nullopt},
            {"TESSIVO_ALLOW_PLAINTEXT_IMAP", std::nullopt},
            {"ALL_PROXY", std::nullopt},
            {"all_proxy", std::nullopt},
            {"HTTPS_PROXY", std::nullopt},
            {"https_proxy", std::nullopt},
            {"HTTP_PROXY", std::nullopt},
            {"http_proxy", std::nullopt},
        };
        // Applied after the base entries, so an extra entry replaces one of them, as the
        // certificate case does with SSL_CERT_FILE.
        for (auto& [name, value] : extra) options.env[name] = value;
        return run_tool(args, options);
    }

    std::unique_ptr<TempDir> data_;
    accounts::DataPaths paths_;
    static inline TempDir* dir_ = nullptr;
    static inline TestCertificates* certificates_ = nullptr;
    static inline DovecotServer* server_ = nullptr;
    static inline LoopbackProvider* provider_ = nullptr;
};

// A hit's members without those that name where it was read.
json portable(json hit) {
    // These three members name the source (UID key, mailbox, account label); once they are
    // removed, an IMAP hit can be compared with the mbox hit for the same message.
    hit.erase("id");
    hit.erase("mailbox");
    hit.erase("account");
    return hit;
}

TEST_F(AccountScanTest, SearchMatchesTheSameMessagesInAnMbox) {
    // Snapshot of every message's flags; the end of the test requires the same flags, message by
    // message.
    const auto flags_before = server_->flags();
    ToolResult imap =
        run({"--json", "--account", " JOBS@example.org", "search", "-k", "data analyst"});
    ASSERT_EQ(imap.exit_code, 0) << imap.err << server_->log();
    // The count is the folder's four messages, not the three matches; the line goes to stderr, and
    // stdout carries only JSON.
    EXPECT_EQ(imap.err, "Reading 4 messages from jobs@example.org (newest first) \u2026\n");

    // The file sits in the test's data folder; its messages are in the same newest-first order, so
    // indexes line up with the IMAP hits.
    const std::string mbox = data_->write("INBOX", mbox_newest_first());
    ToolResult local = run({"--json", "--mailbox", mbox, "search", "-k", "data analyst"});
    ASSERT_EQ(local.exit_code, 0) << local.err;

    const json from_imap = json::parse(imap.out);
    const json from_mbox = json::parse(local.out);
    ASSERT_EQ(from_imap["count"], 3);
    ASSERT_EQ(from_imap["count"], from_mbox["count"]);
    EXPECT_EQ(from_imap["criteria"], from_mbox["criteria"]);
    const std::string key_prefix = "imap:" + server_->uidvalidity() + ":";
    const char* uids[] = {"4", "3", "1"};  // newest first; message 2 does not match
    // Without a Date header only the mbox road has a date: its separator line's.
    EXPECT_EQ(from_imap["emails"][0]["date"], "");
    EXPECT_EQ(from_mbox["emails"][0]["date"], "2026-06-01 10:00");
    for (size_t i = 0; i < 3; ++i) {
        const json& hit = from_imap["emails"][i];
        EXPECT_EQ(hit["id"], key_prefix + uids[i]);
        EXPECT_EQ(hit["mailbox"], kUser);
        EXPECT_EQ(hit["account"], "Jobs");
        json expected = portable(from_mbox["emails"][i]);
        // Only the undated message differs: the mbox road shows its separator's time, the IMAP
        // road an empty date.
        if (i == 0) expected["date"] = "";
        EXPECT_EQ(portable(hit), expected) << i;
    }
    EXPECT_EQ(from_imap["emails"][2]["attachments"], json::array({"Jane_Doe_CV.txt"}));
    EXPECT_EQ(from_imap["emails"][1]["drive_links"].size(), 1u);

    // The text form comes from the same hits.
    ToolResult text = run({"-q", "--account", kUser, "search", "-k", "data analyst"});
    ToolResult local_text = run({"-q", "--mailbox", mbox, "search", "-k", "data analyst"});
    EXPECT_EQ(text.exit_code, 0);
    EXPECT_EQ(text.err, "");
    // The same lines but for the undated message's date column.
    std::string expected_text = local_text.out;
    // Under `-q` the undated message's line is printed first and begins with that separator time;
    // removing that many characters from the start of the mbox output gives the expected IMAP
    // output.
    expected_text.replace(0, std::string("2026-06-01 10:00").size(), "");
    EXPECT_EQ(text.out, expected_text);

    // Nothing on the server changed.
    const auto flags_after = server_->flags();
    ASSERT_EQ(flags_after.size(), flags_before.size());
    for (size_t i = 0; i < flags_after.size(); ++i) {
        EXPECT_EQ(flags_after[i].flags, flags_before[i].flags) << flags_after[i].uid;
    }

    // The refresh sent the stored refresh token and kept the rotated one.
    const auto requests = provider_->requests();
    ASSERT_FALSE(requests.empty());
    // The first token request must be a refresh-token grant that carries the stored token; the
    // rotated token in the scripted reply must then replace it in the token store.
    const std::string body = requests.front()["body"];
    EXPECT_NE(body.find("grant_type=refresh_token"), std::string::npos);
    EXPECT_NE(body.find("refresh_token=stored-refresh-token"), std::string::npos);
    const auto stored =
        accounts::find_token_record(accounts::load_token_store(paths_).value(), "0a1b");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->refresh_token, "rotated-refresh-token");
    EXPECT_EQ(stored->obtained_at, 1700000000.5);
    EXPECT_GT(stored->last_refresh, 1700000000.0);
    EXPECT_EQ(imap.out.find("fresh-access-token"), std::string::npos);
    EXPECT_EQ(imap.err.find("refresh-token"), std::string::npos);
}

TEST_F(AccountScanTest, LimitAndProgressAcrossCommands) {
    // The label "Jobs" selects the account as well; `--limit 2` covers messages 4 and 3, and only
    // 3 has a link, hence a count of 1.
    ToolResult links = run({"--account", "Jobs", "links", "--limit", "2"});
    ASSERT_EQ(links.exit_code, 0) << links.err;
    EXPECT_NE(links.out.find("https://drive.google.com/file/d/1AbCdEfGhIjKlMnOp/view"),
              std::string::npos);
    EXPECT_TRUE(links.out.ends_with("1 Drive links\n")) << links.out;

    const std::string csv = *data_ / "index.csv";
    // The same three hits as the keyword search, written as one row each.
    ToolResult index = run({"--json", "--account", kUser, "index", "-o", csv, "-k", "analyst"});
    ASSERT_EQ(index.exit_code, 0) << index.err;
    EXPECT_EQ(json::parse(index.out)["count"], 3);
}

TEST_F(AccountScanTest, ProgressEveryHundredMessages) {
    // Same id, new folder: the account now reads the 201 Bulk messages.
    save("0a1b", "oauth_ms", "Jobs", "Bulk");
    ToolResult result = run({"--account", kUser, "search", "-k", "note"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    // Written before the 100th and the 200th message is fetched, with the matches until then.
    EXPECT_EQ(result.err,
              "Reading 201 messages from jobs@example.org (newest first) \u2026\n"
              "100/201 messages checked, 99 matches\n"
              "200/201 messages checked, 199 matches\n");
    // Every Bulk subject contains "note", so all 201 match.
    EXPECT_TRUE(result.out.ends_with("\n201 matching emails\n")) << result.out;
}

// Fetches in flight on many workers print what one fetch at a time on one worker prints: the
// same bytes on stdout and stderr (progress lines included) and the same exit code, for every
// command of the table; and nothing on the server changes.
TEST_F(AccountScanTest, FetchesInFlightGiveTheOutputOfOneAtATime) {
    struct Case {
        const char* folder;
        std::vector<std::string> args;
    };
    // The cases cover keyword, `--limit` ending the scan early (2 of 4, 150 of 201), date bounds,
    // `--in all` and `links`, with and without `--json`.
    const Case cases[] = {
        {"INBOX", {"--json", "--account", kUser, "search", "-k", "data analyst"}},
        {"INBOX", {"--account", kUser, "search", "-k", "data analyst", "--limit", "2"}},
        {"INBOX", {"--json", "--account", kUser, "search", "--since", "2026-06-02"}},
        {"INBOX", {"--json", "--account", kUser, "links", "--until", "2026-06-02"}},
        {"INBOX", {"--json", "--account", kUser, "search", "-k", "SQL", "--in", "all"}},
        {"Bulk", {"--account", kUser, "search", "-k", "note", "--limit", "150"}},
        {"Bulk", {"--json", "--account", kUser, "search", "-k", "note", "--days", "30"}},
    };
    const auto flags_before = server_->flags();
    for (const Case& c : cases) {
        save("0a1b", "oauth_ms", "Jobs", c.folder);
        const ToolResult one =
            run(c.args, {{"TESSIVO_TEST_SCAN_WORKERS", "1"}, {"TESSIVO_TEST_IMAP_WINDOW", "1"}});
        const ToolResult many = run(c.args, {{"TESSIVO_TEST_SCAN_WORKERS", "8"}});
        const std::string what = fmt::format("{}: {}", c.folder, fmt::join(c.args, " "));
        EXPECT_EQ(one.exit_code, 0) << what << ": " << one.err;
        EXPECT_EQ(many.exit_code, one.exit_code) << what;
        EXPECT_EQ(many.out, one.out) << what;
        EXPECT_EQ(many.err, one.err) << what;
    }
    const auto flags_after = server_->flags();
    ASSERT_EQ(flags_after.size(), flags_before.size());
    for (size_t i = 0; i < flags_after.size(); ++i) {
        EXPECT_EQ(flags_after[i].flags, flags_before[i].flags) << flags_after[i].uid;
    }
}

TEST_F(AccountScanTest, Refusals) {
    struct Case {
        const char* what;
        std::function<void(AccountScanTest&)> arrange;
        std::string account;
        std::map<std::string, std::optional<std::string>> env;
        int exit_code;
        std::string message;
    };
    // The sentence for a refresh that can never succeed; both cases that use it expect exit code
    // 4, while every other refusal exits with 1.
    const std::string renew =
        "The saved sign-in for jobs@example.org cannot be refreshed. Run `tessivo accounts "
        "login jobs@example.org` and try again.";
    const Case cases[] = {
        {"refresh token refused",
         [](auto&) { answer_token(400, R"({"error":"invalid_grant"})"); },
         kUser,
         {},
         4,
         renew},
        {"no stored token",
         [](AccountScanTest& t) {
             // "ffff" gets an account but no token record, since SetUp stores tokens only for
             // "0a1b".
             t.save("ffff", "oauth_ms", "Other", "INBOX", "other@example.org");
         },
         "other@example.org",
         {},
         4,
         "The saved sign-in for other@example.org cannot be refreshed. Run `tessivo accounts "
         "login other@example.org` and try again."},
        {"unknown account",
         [](auto&) {},
         "Nobody ",
         {},
         1,
         "No saved account matches Nobody . Add it with `tessivo accounts add --provider "
         "microsoft`."},
        {"app password account",
         [](AccountScanTest& t) {
             // Found by the label "Legacy" written in lower case.
             t.save("eeee", "password", "Legacy", "INBOX", "old@example.org");
         },
         "legacy",
         {},
         1,
         "Legacy uses an app password; the command line does not read its password. Use "
         "--mailbox with a Thunderbird INBOX, or reconnect it with browser sign-in."},
        {"sign-in switched off",
         [](auto&) {},
         kUser,
         {{"TESSIVO_MICROSOFT_SIGNIN", "0"}},
         1,
         "Microsoft sign-in is not configured in this build."},
        {"provider busy",
         [](auto&) { answer_token(503, "{}"); },
         kUser,
         {},
         1,
         "Microsoft is not responding right now. Try again in a few minutes."},
        {"server refuses the access token",
         [](auto&) { answer_token(200, R"({"access_token":"not-what-dovecot-expects"})"); },
         kUser,
         {},
         1,
         "The mail server rejected this sign-in. Sign in again to renew access."},
        {"folder missing",
         [](AccountScanTest& t) { t.save("0a1b", "oauth_ms", "Jobs", "Archive/2019"); },
         kUser,
         {},
         1,
         "Cannot open folder: Archive/2019"},
        {"server certificate not trusted",
         [](auto&) {},
         kUser,
         {{"SSL_CERT_FILE", "/nonexistent-ca.pem"}},
         1,
         // The token request fails first: it checks the same bundle.
         "The sign-in service could not be reached. Check your internet connection and try "
         "again."},
    };
    for (const Case& c : cases) {
        // gtest ran SetUp once before the test body; calling it again resets the data folder and
        // the token script that the previous case changed.
        SetUp();
        c.arrange(*this);
        ToolResult result = run({"--account", c.account, "search"}, c.env);
        EXPECT_EQ(result.exit_code, c.exit_code) << c.what << ": " << result.err;
        // Each refusal is exactly one line, prefixed "Error: ", and stdout stays empty.
        EXPECT_EQ(result.err, "Error: " + c.message + "\n") << c.what;
        EXPECT_EQ(result.out, "") << c.what;
    }
}

#if defined(TESSIVO_TEST_ENDPOINTS)
// The IMAP server of hostile_imap.py, played from the mode a test writes into its folder.
class HostileImapServer {
  public:
    // Each instance gets its own folder, which holds mode.json, read by the script, and sent.log,
    // written by it.
    HostileImapServer(const TempDir& dir, const TestCertificates& certificates)
        : folder_(dir.make_folder("hostile")),
          server_("hostile_imap.py", folder_, certificates, false) {}

    int port() const { return server_.port(); }
    void play(const json& mode) const {
        // Removing the old log means `sent()` counts only the connections of the case that
        // follows.
        std::remove((folder_ + "/sent.log").c_str());
        std::ofstream(folder_ + "/mode.json.new") << mode.dump();
        // The mode is written to a side file and renamed into place, so the server never reads a
        // half-written mode.
        std::rename((folder_ + "/mode.json.new").c_str(), (folder_ + "/mode.json").c_str());
    }
    // The bytes sent on the connections that ended, once they all have (a few seconds at most).
    std::optional<uint64_t> sent(size_t connections) const {
        // Polls up to 100 times, 100 ms apart (about 10 s), until sent.log has at least
        // `connections` lines; each line holds one connection's byte count, and the sum is
        // returned, or nullopt if too few lines appear.
        for (int i = 0; i < 100; ++i) {
            std::ifstream in(folder_ + "/sent.log");
            std::vector<uint64_t> all;
            for (std::string line; std::getline(in, line);) all.push_back(std::stoull(line));
            if (all.size() >= connections) {
                uint64_t total = 0;
                for (uint64_t n : all) total += n;
                return total;
            }
            usleep(100'000);
        }
        return std::nullopt;
    }

  private:
    std::string folder_;
    ScriptServer server_;
};
#endif

// `search` on a server that answers badly: every hit carries its own UID's message, or the scan
// ends with exit code 1 and a sentence that says what the server did, within the reply limits
// (made small here through the test build's hooks).
TEST(HostileImapScan, WhatComesOutAndHowItEnds) {
#if !defined(TESSIVO_TEST_ENDPOINTS)
    GTEST_SKIP() << "needs a build with test endpoints";
#else
    TempDir dir;
    TestCertificates certificates(dir);
    LoopbackProvider provider(dir, certificates);
    HostileImapServer server(dir, certificates);
    provider.script(
        json{{kTokenPath,
              {{"status", 200},
               {"body", json{{"access_token", kAccessToken}, {"expires_in", 3600}}.dump()}}}});
    dir.make_folder("appdata/Tessivo");
    const std::string appdata = dir / "appdata";
    auto paths = *accounts::data_paths(testing_support::fake_environment({{"APPDATA", appdata}}));
    accounts::MailAccount account;
    account.account_id = "0a1b";
    account.label = "Jobs";
    account.server = "127.0.0.1";
    account.username = kUser;
    account.auth_type = "oauth_ms";
    account.port = server.port();
    ASSERT_TRUE(accounts::save_account(paths, account));
    ASSERT_TRUE(accounts::store_token_record(
        paths, "0a1b",
        accounts::TokenRecord{"microsoft", kUser, "refresh", "oid-1", "email", 1700000000.5, 0}));

    // The two sentences a failing case must end with; which one depends on whether the tool gave
    // up on the server's timing or on what it sent.
    const std::string stalled(accounts::kImapServerStalled);
    const std::string failed(accounts::kImapConnectionFailed);
    struct Case {
        const char* what;
        json mode;
        std::vector<std::string> args;
        int exit_code;
        std::optional<std::string> error;  // else every hit is checked against its UID
        size_t hits;
    };
    const std::vector<std::string> search = {"--json", "--account", kUser,
                                             "search", "-k",        "analyst"};
    // Appends extra arguments to the base keyword search, leaving `search` itself untouched.
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> args = search;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    // `count` is how many messages the script serves and `hits` how many it expects back; the
    // first five modes misorder or repeat records yet still have to yield all 300 hits.
    const Case cases[] = {
        {"in order", {{"mode", "plain"}, {"count", 300}}, search, 0, std::nullopt, 300},
        {"a record for a UID nobody asked for",
         {{"mode", "stray"}, {"count", 300}},
         search,
         0,
         std::nullopt,
         300},
        {"the same with --since",
         {{"mode", "stray"}, {"count", 300}},
         with({"--since", "2026-05-01"}),
         0,
         std::nullopt,
         300},
        {"one record twice", {{"mode", "twice"}, {"count", 300}}, search, 0, std::nullopt, 300},
        {"the UID after the literal, out of order",
         {{"mode", "uid-last"}, {"count", 300}},
         search,
         0,
         std::nullopt,
         300},
        // Refused at once: the time bound would give the other sentence.
        {"a literal of twenty digits", {{"mode", "digits20"}, {"count", 5}}, search, 1, failed, 0},
        {"a byte a second", {{"mode", "trickle"}, {"count", 5}}, search, 1, stalled, 0},
        {"one TLS record a wire byte at a time",
         {{"mode", "raw-trickle"}, {"count", 5}, {"pad", 16000}},
         search,
         1,
         stalled,
         0},
        {"untagged lines without end", {{"mode", "exists"}, {"count", 5}}, search, 1, stalled, 0},
        {"--limit 1 with large messages in flight",
         {{"mode", "plain"}, {"count", 200}, {"pad", 1 << 20}},
         with({"--limit", "1"}),
         0,
         std::nullopt,
         1},
    };
    for (const Case& c : cases) {
        server.play(c.mode);
        ToolOptions options;
        options.env = {
            {"APPDATA", appdata},
            {"SSL_CERT_FILE", certificates.ca_file()},
            {"TESSIVO_TEST_ENDPOINT_BASE", provider.base()},
            {"TESSIVO_TEST_IMAP_ENDPOINT", fmt::format("127.0.0.1:{}", server.port())},
            {"TESSIVO_TEST_IMAP_REPLY_WAIT_MS",
             c.mode["mode"].get<std::string>().ends_with("trickle") ? "2000" : "60000"},
            {"TESSIVO_TEST_IMAP_UNTAGGED", "10000"},
            {"TESSIVO_TEST_SCAN_WORKERS", "1"},
            {"TESSIVO_MICROSOFT_CLIENT_ID", "ms-client"},
            {"TESSIVO_MICROSOFT_SIGNIN", std::nullopt},
            {"ALL_PROXY", std::nullopt},
            {"all_proxy", std::nullopt},
            {"HTTPS_PROXY", std::nullopt},
            {"https_proxy", std::nullopt},
            {"HTTP_PROXY", std::nullopt},
            {"http_proxy", std::nullopt},
        };
        const ToolResult result = run_tool(c.args, options);
        EXPECT_EQ(result.exit_code, c.exit_code) << c.what << ": " << result.err;
        if (c.error) {
            // ends_with because progress lines on stderr can come before the error.
            EXPECT_TRUE(result.err.ends_with("Error: " + *c.error + "\n"))
                << c.what << ": " << result.err;
            EXPECT_EQ(result.out, "") << c.what;
            continue;
        }
        const json out = json::parse(result.out);
        ASSERT_EQ(out["count"], c.hits) << c.what;
        // Hits come newest first, so hit i must carry UID count − i and the subject with that
        // number; with count 300, hit 0 is "imap:42:300" with subject "analyst 300".
        const uint64_t newest = c.mode["count"];
        for (size_t i = 0; i < c.hits; ++i) {
            const json& hit = out["emails"][i];
            EXPECT_EQ(hit["id"], fmt::format("imap:42:{}", newest - i)) << c.what;
            EXPECT_EQ(hit["subject"], fmt::format("analyst {}", newest - i)) << c.what;
        }
        if (c.mode.contains("pad")) {
            // 128 messages of 1 MiB were asked for; the scan read one and closed. What the
            // server got out beyond it sat in the sockets' buffers.
            const std::optional<uint64_t> sent = server.sent(1);
            ASSERT_TRUE(sent) << c.what;
            // 32 << 20 is 33,554,432 bytes (32 MiB), a quarter of the roughly 128 MiB the scan
            // asked for.
            EXPECT_LT(*sent, uint64_t{32} << 20) << c.what;
        }
    }
#endif
}

}  // namespace
}  // namespace tessivo::cli
