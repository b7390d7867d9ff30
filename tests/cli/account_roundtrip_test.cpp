// A saved account's whole life through the program, as a user lives it: `accounts add` through
// the browser, then search, links, index and export on `--account`, then `accounts remove`.
// Every network road goes through the test build's switches: the provider's endpoints and the
// IMAP connection (the account names the provider's real server) reach loopback servers, the
// mailbox a real Dovecot.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "../support/dovecot.hpp"
#include "../support/loopback_provider.hpp"
#include "../support/temp_dir.hpp"
#include "accounts/model.hpp"
#include "accounts/oauth.hpp"
#include "run_tool.hpp"

namespace tessivo::testing_support {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;
using Env = std::map<std::string, std::optional<std::string>>;

constexpr std::string_view kAddress = "ann@example.org";
constexpr std::string_view kAccessToken = "AT-roundtrip-1";

// Oldest first: an application with a CV and a Drive link, a note that matches nothing, the
// application again under the same Message-ID (a second copy in the folder), and one without
// a Date header.
[[maybe_unused]] std::vector<std::pair<std::string, bool>> folder_messages() {
    const std::string application =
        "From: Jane Doe <jane@example.net>\r\nTo: ann@example.org\r\n"
        "Subject: Application data analyst\r\nDate: Mon, 01 Jun 2026 09:30:00 +0000\r\n"
        "Message-ID: <one@example.net>\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n"
        "\r\nI apply for the data analyst role. Portfolio: "
        "https://drive.google.com/file/d/1AbCdEfGhIjKlMnOp/view\r\n--b\r\n"
        "Content-Type: text/plain\r\nContent-Disposition: attachment; "
        "filename=\"Jane_Doe_CV.txt\"\r\n\r\nJane Doe, data analyst, SQL.\r\n--b--\r\n";
    return {
        {application, true},
        {"From: Bob <bob@example.net>\r\nSubject: Lunch\r\nDate: Tue, 02 Jun 2026 12:00:00 "
         "+0000\r\n\r\nSee you at noon.\r\n",
         false},
        {application, false},
        {"From: Lee <lee@example.net>\r\nSubject: data analyst CV\r\n\r\nCV below.\r\n", false},
    };
}

std::string id_token(const Json& claims) {
    return accounts::base64url_encode(R"({"alg":"RS256","typ":"JWT"})") + "." +
           accounts::base64url_encode(claims.dump()) + ".c2ln";
}

class AccountRoundTrip : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
#if defined(TESSIVO_TEST_ENDPOINTS)
        if (!dovecot_available()) return;
        // A port found free can be taken by another test before a server binds it: try again.
        for (int attempt = 0; attempt < 3 && servers_ == nullptr; ++attempt) {
            try {
                servers_ = new Servers;
                servers_->dovecot.append(folder_messages());
            } catch (const std::exception& e) {
                delete servers_;
                servers_ = nullptr;
                start_error_ = e.what();
            }
        }
#endif
    }
    static void TearDownTestSuite() {
        delete servers_;
        servers_ = nullptr;
    }
    void SetUp() override {
#if !defined(TESSIVO_TEST_ENDPOINTS)
        GTEST_SKIP() << "needs a build with TESSIVO_TEST_ENDPOINTS";
#endif
        if (servers_ == nullptr && start_error_.empty()) GTEST_SKIP() << "needs Dovecot";
        ASSERT_NE(servers_, nullptr) << "the test servers did not start: " << start_error_;
    }
    void TearDown() override {
        // A skipped test started no browser (and may have no servers to ask).
        if (servers_ != nullptr) wait_for_fake_browsers(servers_->bin);
    }

    // The authorization page sends the browser back with a code; the token endpoint answers the
    // code and every later refresh with the token Dovecot takes.
    static void script_provider() {
        const Json tokens = {
            {"token_type", "Bearer"},
            {"expires_in", 3599},
            {"access_token", kAccessToken},
            {"refresh_token", "RT-roundtrip-1"},
            {"id_token", id_token({{"preferred_username", kAddress}, {"oid", "oid-1"}})}};
        servers_->provider.script({
            {"/common/oauth2/v2.0/authorize",
             {{"authorize", {{"code", "code-1"}, {"state", "$state"}}}}},
            {"/common/oauth2/v2.0/token", {{"status", 200}, {"body", tokens.dump()}}},
        });
    }

    ToolResult run(const std::vector<std::string>& args) const {
        Env env = {{"APPDATA", appdata_},
                   {"HOME", dir_.path()},
                   {"TZ", "UTC"},
                   {"PATH", servers_->bin + ":/usr/bin:/bin"},
                   {"SSL_CERT_FILE", servers_->certificates.ca_file()},
                   {"TESSIVO_TEST_ENDPOINT_BASE", servers_->provider.base()},
                   {"TESSIVO_TEST_IMAP_ENDPOINT",
                    "127.0.0.1:" + std::to_string(servers_->dovecot.tls_port())},
                   {"TESSIVO_MICROSOFT_CLIENT_ID", "ms-client"},
                   {"TESSIVO_MICROSOFT_SIGNIN", std::nullopt},
                   {"TESSIVO_MICROSOFT_TENANT", std::nullopt},
                   {"TESSIVO_ALLOW_PLAINTEXT_IMAP", std::nullopt},
                   {"USERPROFILE", std::nullopt},
                   {"XDG_DATA_HOME", std::nullopt}};
        for (const char* proxy :
             {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
            env[proxy] = std::nullopt;
        }
        return run_tool(args, {.env = env});
    }
    Json run_json(const std::vector<std::string>& args) const {
        std::vector<std::string> all = {"--json"};
        all.insert(all.end(), args.begin(), args.end());
        ToolResult r = run(all);
        EXPECT_EQ(r.exit_code, 0) << r.err << servers_->dovecot.log();
        return r.exit_code == 0 ? Json::parse(r.out) : Json();
    }

    struct Servers {
        TempDir dir;
        TestCertificates certificates{dir};
        LoopbackProvider provider{dir, certificates};
        DovecotServer dovecot{dir, certificates, std::string(kAddress), std::string(kAccessToken)};
        std::string bin = make_fake_browser(dir, certificates);
    };
    static inline Servers* servers_ = nullptr;
    static inline std::string start_error_;

    TempDir dir_;
    std::string appdata_ = dir_.make_folder("appdata");
};

TEST_F(AccountRoundTrip, AddReadEveryWayAndRemove) {
    script_provider();
    ToolResult added = run({"-q", "accounts", "add", "--provider", "microsoft"});
    ASSERT_EQ(added.exit_code, 0) << added.err;
    EXPECT_EQ(added.out, "Connected ann@example.org (microsoft, read-only).\n");
    // The account names the provider's server; only the test build's switch brings it here.
    const auto saved =
        accounts::load_accounts(accounts::open_data_paths(appdata_ + "/Tessivo").value()).value();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].server, "outlook.office365.com");
    EXPECT_EQ(saved[0].folder, "INBOX");

    // Newest first; the second copy of the application is listed again, under its own UID.
    const Json found = run_json({"--account", std::string(kAddress), "search", "-k", "analyst"});
    ASSERT_EQ(found["count"], 3) << found.dump(2);
    const std::string prefix = "imap:" + servers_->dovecot.uidvalidity() + ":";
    std::vector<std::string> ids;
    for (const Json& hit : found["emails"]) ids.push_back(hit["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{prefix + "4", prefix + "3", prefix + "1"}));
    EXPECT_EQ(found["emails"][0]["date"], "");
    EXPECT_EQ(found["emails"][1]["date"], "2026-06-01 09:30");
    EXPECT_EQ(found["emails"][1]["attachments"], Json::array({"Jane_Doe_CV.txt"}));
    EXPECT_EQ(found["emails"][1]["account"], kAddress);

    // With a date range the message without a Date header falls outside it.
    const Json dated = run_json(
        {"--account", "ann@example.org", "search", "-k", "analyst", "--since", "2026-01-01"});
    EXPECT_EQ(dated["count"], 2);

    ToolResult links = run({"-q", "--account", std::string(kAddress), "links"});
    ASSERT_EQ(links.exit_code, 0) << links.err;
    EXPECT_THAT(links.out, HasSubstr("https://drive.google.com/file/d/1AbCdEfGhIjKlMnOp/view"));

    const std::string csv = dir_ / "index.csv";
    const Json indexed =
        run_json({"--account", std::string(kAddress), "index", "-k", "analyst", "-o", csv});
    EXPECT_EQ(indexed["count"], 3);
    EXPECT_THAT(read_file(csv), HasSubstr("Application data analyst"));

    const std::string out = dir_ / "export";
    const Json exported =
        run_json({"--account", std::string(kAddress), "export", "-k", "analyst", "-o", out});
    EXPECT_EQ(exported["count"], 3);
    EXPECT_TRUE(fs::exists(out + "/index.csv"));
    int cvs = 0;
    for (const auto& entry : fs::recursive_directory_iterator(out)) {
        if (entry.path().filename().string().ends_with("Jane_Doe_CV.txt")) ++cvs;
    }
    EXPECT_EQ(cvs, 2);

    ToolResult removed = run({"accounts", "remove", "--yes", std::string(kAddress)});
    ASSERT_EQ(removed.exit_code, 0) << removed.err;
    EXPECT_TRUE(accounts::load_accounts(accounts::open_data_paths(appdata_ + "/Tessivo").value())
                    .value()
                    .empty());
    ToolResult gone = run({"--account", std::string(kAddress), "search"});
    EXPECT_EQ(gone.exit_code, 1);
    EXPECT_THAT(gone.err, HasSubstr("No saved account matches ann@example.org."));
}

}  // namespace
}  // namespace tessivo::testing_support
