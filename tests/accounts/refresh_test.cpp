// The access-token refresh of a saved account against a loopback token endpoint: which account,
// which provider, what is sent, what is stored back, and every failure with its kind.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "../support/fake_environment.hpp"
#include "../support/loopback_provider.hpp"
#include "accounts/model.hpp"
#include "accounts/oauth.hpp"
#include "accounts/secrets.hpp"
#include "platform/clock.hpp"

namespace tessivo::accounts {
namespace {

using nlohmann::json;
using testing_support::LoopbackProvider;
using testing_support::TempDir;
using testing_support::TestCertificates;
using Kind = AccountAccessErrorKind;

// Paths the loopback provider is scripted on: Microsoft's default-tenant token path, and Google's
// path under the test base.
constexpr const char* kMicrosoftToken = "/common/oauth2/v2.0/token";
constexpr const char* kGoogleToken = "/token";

// The suite-wide directory, certificates and loopback provider exist only with
// TESSIVO_TEST_ENDPOINTS. Otherwise provider_ stays null and SetUp skips every test. Each test
// gets its own data_ directory and paths_.
class RefreshTest : public ::testing::Test {
  protected:
    // Created in dependency order: the certificates live in the directory, and the provider needs
    // both.
    static void SetUpTestSuite() {
#if defined(TESSIVO_TEST_ENDPOINTS)
        dir_ = new TempDir();
        certificates_ = new TestCertificates(*dir_);
        provider_ = new LoopbackProvider(*dir_, *certificates_);
#endif
    }
    // Deletes in reverse order of creation; without the build switch all three pointers are null
    // and the deletes do nothing.
    static void TearDownTestSuite() {
        delete provider_;
        delete certificates_;
        delete dir_;
        provider_ = nullptr;
    }
    void SetUp() override {
        if (provider_ == nullptr) GTEST_SKIP() << "needs a build with TESSIVO_TEST_ENDPOINTS";
        // Clears requests left by earlier tests, so the counts below start at zero.
        provider_->forget_requests();
        paths_ = open_data_paths(data_.path()).value();
    }

    // Points both providers at the loopback server, trusts the test certificate authority through
    // SSL_CERT_FILE, and turns Google on with a client id. It also sets the Microsoft client id
    // that the request bodies are checked against.
    platform::Environment env(
        const std::map<std::string, std::string, std::less<>>& more = {}) const {
        std::map<std::string, std::string, std::less<>> variables{
            {"TESSIVO_TEST_ENDPOINT_BASE", provider_->base()},
            {"SSL_CERT_FILE", certificates_->ca_file()},
            {"TESSIVO_GOOGLE_SIGNIN", "1"},
            {"TESSIVO_GOOGLE_CLIENT_ID", "google-client"},
            {"TESSIVO_MICROSOFT_CLIENT_ID", "ms-client"},
        };
        // Assignment, not insert, so a test can override a default, such as blanking the Google
        // client id.
        for (const auto& [name, value] : more) variables[name] = value;
        return testing_support::fake_environment(std::move(variables));
    }

    // The fixed username and the label are what the selectors below match. EXPECT is used here
    // because an ASSERT cannot be used in a function that returns a value.
    MailAccount save(std::string id, std::string auth_type, std::string label = "Jobs") {
        MailAccount account;
        account.account_id = std::move(id);
        account.label = std::move(label);
        account.username = "jobs@example.org";
        account.auth_type = std::move(auth_type);
        EXPECT_TRUE(save_account(paths_, account));
        return account;
    }
    void store(const std::string& id, const TokenRecord& record) {
        ASSERT_TRUE(store_token_record(paths_, id, record));
    }
    // Reloads the store from disk each time, so the test sees what the refresh actually wrote.
    std::optional<TokenRecord> stored(const std::string& id) {
        return find_token_record(load_token_store(paths_).value(), id);
    }

    TempDir data_;
    DataPaths paths_;
    static inline TempDir* dir_ = nullptr;
    static inline TestCertificates* certificates_ = nullptr;
    static inline LoopbackProvider* provider_ = nullptr;
};

// A Microsoft record with provider account id "oid", refresh token "old-refresh" and scopes "old
// scope"; a refresh must keep its obtained_at.
const TokenRecord kStored{"microsoft", "jobs@example.org", "old-refresh", "oid",
                          "old scope", 1700000000.25,      1700000001};

// A rotated refresh token and a new scope replace the stored ones, while missing or empty values
// keep the old ones. obtained_at, provider and provider account id are kept, and last_refresh
// moves to now.
TEST_F(RefreshTest, RenewsAndStoresTheRecordBack) {
    struct Case {
        const char* what;
        json reply;
        std::string refresh_token;  // stored afterwards
        std::string scopes;
    };
    const Case cases[] = {
        {"rotated token and new scope",
         {{"access_token", "at-1"}, {"refresh_token", "new-refresh"}, {"scope", "a b"}},
         "new-refresh",
         "a b"},
        {"neither sent", {{"access_token", "at-1"}}, "old-refresh", "old scope"},
        {"both empty",
         {{"access_token", "at-1"}, {"refresh_token", ""}, {"scope", ""}},
         "old-refresh",
         "old scope"},
    };
    for (const Case& c : cases) {
        // Every case rewrites the same account and record in the same data directory, so each one
        // starts from kStored.
        save("a1", "oauth_ms");
        store("a1", kStored);
        provider_->forget_requests();
        provider_->script({{kMicrosoftToken, {{"status", 200}, {"body", c.reply.dump()}}}});
        const double before = platform::now_unix_seconds();
        // A padded, upper-case selector still finds the account labelled "Jobs".
        auto access = refresh_access_token(paths_, "  JOBS  ", env());
        ASSERT_TRUE(access) << c.what << ": " << access.error().message;
        EXPECT_EQ(access->access_token, "at-1");
        EXPECT_EQ(access->account.account_id, "a1");
        const auto record = stored("a1");
        ASSERT_TRUE(record);
        EXPECT_EQ(record->refresh_token, c.refresh_token) << c.what;
        EXPECT_EQ(record->scopes, c.scopes) << c.what;
        EXPECT_EQ(record->obtained_at, kStored.obtained_at);
        EXPECT_GE(record->last_refresh, before);
        EXPECT_EQ(record->provider, "microsoft");
        EXPECT_EQ(record->provider_account_id, "oid");

        const auto requests = provider_->requests();
        ASSERT_EQ(requests.size(), 1u);
        // The body sends grant_type, refresh_token, client_id and scope in that order, with the
        // Microsoft scopes joined by spaces that are encoded as "+".
        EXPECT_EQ(requests[0]["body"],
                  "grant_type=refresh_token&refresh_token=old-refresh&client_id=ms-client&scope="
                  "https%3A%2F%2Foutlook.office.com%2FIMAP.AccessAsUser.All+offline_access+"
                  "openid+email");
    }
}

// The account's auth_type picks the Google endpoint even though the stored record names Microsoft;
// the record's provider only has to be non-empty.
TEST_F(RefreshTest, AuthTypeDecidesTheProvider) {
    save("g1", "oauth_google");
    TokenRecord record = kStored;
    record.provider = "microsoft";  // only required to be there
    store("g1", record);
    provider_->script(
        {{kGoogleToken, {{"status", 200}, {"body", R"({"access_token":"google-at"})"}}}});
    auto access = refresh_access_token(paths_, "jobs@example.org", env());
    ASSERT_TRUE(access) << access.error().message;
    EXPECT_EQ(access->access_token, "google-at");
    ASSERT_EQ(provider_->requests().size(), 1u);
    EXPECT_EQ(provider_->requests()[0]["path"], kGoogleToken);
}

// Each case runs in a fresh data directory against a scripted Microsoft endpoint.
TEST_F(RefreshTest, Failures) {
    const std::string renew =
        "The saved sign-in for jobs@example.org cannot be refreshed. Run `tessivo accounts login "
        "jobs@example.org` and try again.";
    struct Case {
        const char* what;
        std::string id;
        std::string auth_type;
        std::optional<TokenRecord> record;
        json reply;  // null: nothing is to be sent
        std::map<std::string, std::string, std::less<>> env;
        std::string selector;
        Kind kind;
        std::string message;
    };
    TokenRecord no_provider = kStored;
    no_provider.provider.clear();
    // The order of checks shows here. An unknown selector, echoed untrimmed, and an app-password
    // account fail first. Then a missing id, record or stored provider asks for a new sign-in even
    // when the provider is switched off. Only with a usable record does a missing provider config
    // give SignIn. A refused refresh token asks for a new sign-in, while other endpoint failures
    // keep their SignIn sentence.
    const Case cases[] = {
        {"unknown account",
         "a1",
         "oauth_ms",
         kStored,
         nullptr,
         {},
         " nobody\t",
         Kind::UnknownAccount,
         "No saved account matches  nobody\t. Add it with `tessivo accounts add --provider "
         "microsoft`."},
        {"app password",
         "a1",
         "password",
         kStored,
         nullptr,
         {},
         "jobs",
         Kind::AppPasswordAccount,
         "Jobs uses an app password; the command line does not read its password. Use "
         "--mailbox with a Thunderbird INBOX, or reconnect it with browser sign-in."},
        {"no account id",
         "",
         "oauth_ms",
         std::nullopt,
         nullptr,
         {},
         "jobs",
         Kind::NeedsSignIn,
         renew},
        {"no stored record",
         "a1",
         "oauth_ms",
         std::nullopt,
         nullptr,
         {},
         "jobs",
         Kind::NeedsSignIn,
         renew},
        {"no stored record, provider switched off",
         "a1",
         "oauth_ms",
         std::nullopt,
         nullptr,
         {{"TESSIVO_MICROSOFT_SIGNIN", "off"}},
         "jobs",
         Kind::NeedsSignIn,
         renew},
        {"no provider stored",
         "a1",
         "oauth_ms",
         no_provider,
         nullptr,
         {},
         "jobs",
         Kind::NeedsSignIn,
         renew},
        {"provider switched off",
         "a1",
         "oauth_ms",
         kStored,
         nullptr,
         {{"TESSIVO_MICROSOFT_SIGNIN", "0"}},
         "jobs",
         Kind::SignIn,
         "Microsoft sign-in is not configured in this build."},
        {"Google without a client id",
         "a1",
         "oauth_google",
         kStored,
         nullptr,
         {{"TESSIVO_GOOGLE_CLIENT_ID", " "}},
         "jobs",
         Kind::SignIn,
         "Google sign-in is not configured in this build."},
        {"refresh token refused",
         "a1",
         "oauth_ms",
         kStored,
         {{"status", 400}, {"body", R"({"error":"invalid_grant"})"}},
         {},
         "jobs",
         Kind::NeedsSignIn,
         renew},
        {"provider busy",
         "a1",
         "oauth_ms",
         kStored,
         {{"status", 500}, {"body", "{}"}},
         {},
         "jobs",
         Kind::SignIn,
         "Microsoft is not responding right now. Try again in a few minutes."},
        {"no access token",
         "a1",
         "oauth_ms",
         kStored,
         {{"status", 200}, {"body", R"({"token_type":"Bearer"})"}},
         {},
         "jobs",
         Kind::SignIn,
         "Microsoft returned no access token."},
    };
    for (const Case& c : cases) {
        TempDir fresh;
        // A new directory per case keeps earlier accounts and records from matching.
        paths_ = open_data_paths(fresh.path()).value();
        save(c.id, c.auth_type);
        if (c.record) store(c.id, *c.record);
        provider_->forget_requests();
        // A null reply scripts nothing, and the count check below then requires that no request
        // was sent.
        provider_->script(c.reply.is_null() ? json::object() : json{{kMicrosoftToken, c.reply}});
        const auto before = stored(c.id);
        auto access = refresh_access_token(paths_, c.selector, env(c.env));
        ASSERT_FALSE(access) << c.what;
        EXPECT_EQ(access.error().kind, c.kind) << c.what;
        EXPECT_EQ(access.error().message, c.message) << c.what;
        EXPECT_EQ(provider_->requests().size(), c.reply.is_null() ? 0u : 1u) << c.what;
        // A failed refresh never changes the stored record.
        const auto after = stored(c.id);
        // Presence and last_refresh are compared, so a failure may neither create, drop nor touch
        // a record.
        ASSERT_EQ(after.has_value(), before.has_value()) << c.what;
        if (after) {
            EXPECT_EQ(after->last_refresh, before->last_refresh) << c.what;
        }
    }
}

// A record written by another program: an empty refresh token, and a record that is no
// object at all, both mean a new sign-in, and nothing is sent.
TEST_F(RefreshTest, UnusableStoredRecords) {
    for (Json value : {Json{{"provider", "microsoft"}, {"refresh_token", ""}}, Json("text")}) {
        save("a1", "oauth_ms");
        // Writes the raw JSON straight into the store, which store_token_record with a TokenRecord
        // could not do.
        ASSERT_TRUE(save_token_store(paths_, TokenMap{{"a1", value}}));
        provider_->forget_requests();
        auto access = refresh_access_token(paths_, "jobs", env());
        ASSERT_FALSE(access);
        EXPECT_EQ(access.error().kind, Kind::NeedsSignIn);
        EXPECT_TRUE(provider_->requests().empty());
    }
}

// A key file that may not be used ends the refresh with its sentence, not with a request to
// sign in again (which could store nothing either); nothing is sent.
TEST_F(RefreshTest, ARefusedKeyFileIsItsOwnFailure) {
    save("a1", "oauth_ms");
    store("a1", kStored);
    // Group read access on the key file is enough for it to be refused: the refresh fails with
    // TokenStore, names the file path and sends nothing.
    std::filesystem::permissions(token_key_file(paths_.tokens_file), std::filesystem::perms(0640));
    provider_->forget_requests();
    auto access = refresh_access_token(paths_, "jobs", env());
    ASSERT_FALSE(access);
    EXPECT_EQ(access.error().kind, Kind::TokenStore);
    EXPECT_NE(access.error().message.find(token_key_file(paths_.tokens_file)), std::string::npos);
    EXPECT_TRUE(provider_->requests().empty());
}

}  // namespace
}  // namespace tessivo::accounts
