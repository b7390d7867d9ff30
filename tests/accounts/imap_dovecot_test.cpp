// The IMAP client against a real server: Dovecot on loopback, started by the test with a
// certificate from the test's own CA and the access token as the user's password.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "../support/dovecot.hpp"
#include "../support/fake_environment.hpp"
#include "accounts/imap.hpp"
#include "imap_folder.hpp"
#include "mbox.hpp"
#include "mime/date.hpp"
#include "mime/message.hpp"
#include "mime/parser.hpp"

namespace tessivo::accounts {
namespace {

using testing_support::DovecotServer;
using testing_support::TempDir;
using testing_support::TestCertificates;

// The user name and the access token the test server takes as the password; the wrong-token case
// passes a different token.
constexpr const char* kUser = "jobs@example.org";
constexpr const char* kToken = "test-access-token";
// Folders whose names IMAP must escape; each holds one message.
const std::vector<std::string> kAwkwardFolders = {"Job \"offers\"", "back\\slash"};

// Message n is dated day 0n of the month, so n must be a single digit for the Date header to
// parse; From, Subject and Message-ID each carry n, so a fetched message shows which one it is.
std::string message(int n) {
    return fmt::format(
        "From: Applicant {0} <applicant{0}@example.net>\r\nTo: jobs@example.org\r\n"
        "Subject: Application {0}\r\nDate: Mon, 0{0} Jun 2026 10:00:00 +0000\r\n"
        "Message-ID: <m{0}@example.net>\r\n\r\nPlease find my CV attached.\r\n",
        n);
}

class DovecotTest : public ::testing::Test {
  protected:
    // One server is started for the whole suite and kept in static pointers; when the server
    // program is missing they stay null and SetUp skips every test.
    static void SetUpTestSuite() {
        if (!testing_support::dovecot_available()) return;
        dir_ = new TempDir();
        certificates_ = new TestCertificates(*dir_);
        server_ = new DovecotServer(*dir_, *certificates_, kUser, kToken);
        // Three INBOX messages, each flagged seen or not (the read-only test checks that messages
        // 1 and 2 keep those states); each awkward folder gets message 4.
        server_->append({{message(1), true}, {message(2), false}, {message(3), true}});
        for (const std::string& folder : kAwkwardFolders)
            server_->append({{message(4), false}}, folder);
    }
    // Deleted in reverse order of creation: the server before the certificates and directory it
    // uses.
    static void TearDownTestSuite() {
        delete server_;
        delete certificates_;
        delete dir_;
        server_ = nullptr;
    }
    void SetUp() override {
        if (server_ == nullptr) GTEST_SKIP() << "needs dovecot";
    }

    static MailAccount account(uint16_t port, bool tls = true) {
        MailAccount a;
        a.account_id = "0123";
        a.label = "Jobs";
        a.server = "127.0.0.1";
        a.username = kUser;
        a.auth_type = "oauth_ms";
        a.port = port;
        a.use_ssl = tls;
        return a;
    }
    // The placeholder SSL_CERT_FILE entry is replaced by the test CA file; a map without that
    // entry, as link({}) passes, leaves the test CA untrusted.
    static ImapLink link(std::map<std::string, std::string, std::less<>> variables = {
                             {"SSL_CERT_FILE", ""}}) {
        if (variables.contains("SSL_CERT_FILE"))
            variables["SSL_CERT_FILE"] = certificates_->ca_file();
        ImapLink made;
        made.env = testing_support::fake_environment(std::move(variables));
        return made;
    }

    static inline TempDir* dir_ = nullptr;
    static inline TestCertificates* certificates_ = nullptr;
    static inline DovecotServer* server_ = nullptr;
};

TEST_F(DovecotTest, ReadOnlyScanOverTls) {
    const auto before = server_->flags();
    ASSERT_EQ(before.size(), 3u);
    {
        auto session = imap_list_uids(account(server_->tls_port()), kToken, link());
        ASSERT_TRUE(session) << session.error().message << "\n" << server_->log();
        EXPECT_EQ(session->uidvalidity, server_->uidvalidity());
        // UIDs come newest first, so the subjects count down from 3.
        EXPECT_EQ(session->uids, (std::vector<uint64_t>{3, 2, 1}));
        int expected = 3;
        for (uint64_t uid : session->uids) {
            auto fetched = imap_fetch_message(*session, uid);
            ASSERT_TRUE(fetched) << fetched.error().message;
            EXPECT_EQ(mime::header_value(fetched->message.headers, "Subject"),
                      fmt::format("Application {}", expected--));
        }
        // A UID the folder does not hold fails with an error that names the UID.
        auto missing = imap_fetch_message(*session, 99);
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().message, "Empty response for message UID 99.");
    }
    // Neither EXAMINE nor BODY.PEEK[] changed a flag: seen stays seen, unseen stays unseen.
    const auto after = server_->flags();
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].uid, before[i].uid);
        EXPECT_EQ(after[i].flags, before[i].flags);
    }
    // Index 1 is message 2, appended unseen; index 0 is message 1, appended seen.
    EXPECT_EQ(after[1].flags.find("\\Seen"), std::string::npos);
    EXPECT_NE(after[0].flags.find("\\Seen"), std::string::npos);
}

TEST_F(DovecotTest, FolderList) {
    auto names = list_folders(account(server_->tls_port()), kToken, link());
    ASSERT_TRUE(names) << names.error().message;
    // The folder names may come back in any order, so both lists are sorted before comparing;
    // INBOX is listed besides the awkward folders.
    std::vector<std::string> expected = kAwkwardFolders;
    expected.emplace_back("INBOX");
    std::ranges::sort(*names);
    std::ranges::sort(expected);
    EXPECT_EQ(*names, expected);
}

// A name read from the folder list opens that folder: its escapes are read, and written again.
TEST_F(DovecotTest, AwkwardFolderNamesRoundTrip) {
    auto names = list_folders(account(server_->tls_port()), kToken, link());
    ASSERT_TRUE(names) << names.error().message;
    for (const std::string& folder : kAwkwardFolders) {
        // Each awkward name must come back from the list unescaped, exactly as it was appended.
        ASSERT_NE(std::ranges::find(*names, folder), names->end()) << folder;
        MailAccount in_folder = account(server_->tls_port());
        in_folder.folder = folder;
        auto session = imap_list_uids(in_folder, kToken, link());
        ASSERT_TRUE(session) << folder << ": " << session.error().message;
        ASSERT_EQ(session->uids.size(), 1u) << folder;
        auto fetched = imap_fetch_message(*session, session->uids.front());
        ASSERT_TRUE(fetched) << fetched.error().message;
        EXPECT_EQ(mime::header_value(fetched->message.headers, "Subject"), "Application 4");
    }
}

TEST_F(DovecotTest, Refusals) {
    const std::string failed(kImapConnectionFailed);
    const std::string blocked =
        "Unencrypted IMAP connections are blocked. Turn SSL/TLS on (port 993). Plain IMAP is "
        "only available for local development with TESSIVO_ALLOW_PLAINTEXT_IMAP=1 set, and "
        "must never be used for real mailboxes.";
    struct Case {
        const char* what;
        MailAccount account;
        std::string token;
        ImapLink link;
        std::string message;
    };
    MailAccount wrong_name = account(server_->tls_port());
    // This address still reaches a loopback listener, so only the certificate's host name check
    // can refuse it.
    wrong_name.server = "127.0.0.2";  // reached, but not named by the certificate
    MailAccount named = account(server_->tls_port());
    named.server = "localhost";
    MailAccount folder = account(server_->tls_port());
    folder.folder = "Nope";
    // A loopback port that was free when asked, so nothing is expected to listen on it.
    const uint16_t closed = testing_support::free_loopback_port();
    // Each refusal is checked against the exact message the user sees; the connection-level
    // failures all share one message.
    const Case cases[] = {
        {"wrong token", account(server_->tls_port()), "not-the-token", link(),
         "The mail server rejected this sign-in. Sign in again to renew access."},
        {"CA not trusted", account(server_->tls_port()), kToken, link({}), failed},
        {"name not in the certificate", wrong_name, kToken, link(), failed},
        {"TLS to the plain port", account(server_->plain_port()), kToken, link(), failed},
        {"closed port", account(closed), kToken, link(), failed},
        {"plain without the switch", account(server_->plain_port(), false), kToken, link(),
         blocked},
        {"folder that does not exist", folder, kToken, link(), "Cannot open folder: Nope"},
    };
    for (const Case& c : cases) {
        auto session = imap_list_uids(c.account, c.token, c.link);
        ASSERT_FALSE(session) << c.what;
        EXPECT_EQ(session.error().message, c.message) << c.what;
    }
    // The same server by a name its certificate holds, and in plain text when allowed.
    EXPECT_TRUE(imap_list_uids(named, kToken, link()));
    // The environment switch allows plaintext; no SSL_CERT_FILE entry is given because this
    // connection uses no TLS.
    auto plain = imap_list_uids(account(server_->plain_port(), false), kToken,
                                link({{"TESSIVO_ALLOW_PLAINTEXT_IMAP", "1"}}));
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_EQ(plain->uids.size(), 3u);
}

// Every message of the e-mail corpus: each file on its own, or each message of an mbox file.
std::vector<std::string> corpus_messages() {
    // README, license and readme files are skipped; every other regular file under the corpus's
    // email folder is read.
    std::vector<std::string> files;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(TESSIVO_CORPUS_DIR "/email")) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && name != "README.md" && !name.ends_with("LICENSE.txt") &&
            name != "readme.txt") {
            files.push_back(entry.path().string());
        }
    }
    // Sorted so the messages are offered in the same order on every run.
    std::ranges::sort(files);
    std::vector<std::string> messages;
    for (const std::string& file : files) {
        std::ostringstream read;
        read << std::ifstream(file, std::ios::binary).rdbuf();
        const std::string bytes = read.str();
        const std::vector<mbox::Separator> slots = mbox::find_separators(bytes);
        // A file with no separator line is taken as one whole message.
        if (slots.empty()) {
            messages.push_back(bytes);
            continue;
        }
        for (size_t i = 0; i < slots.size(); ++i) {
            // Each message begins after its separator line; if that line has no line end, find
            // gives npos, npos + 1 wraps to 0, and the start > 0 test skips the slot, just as
            // start < end skips an empty one.
            const size_t start = bytes.find('\n', slots[i].start) + 1;
            const size_t end = i + 1 < slots.size() ? slots[i + 1].start : bytes.size();
            if (start > 0 && start < end) messages.push_back(bytes.substr(start, end - start));
        }
    }
    return messages;
}

// The date read from a message's header block as Dovecot sends it (BODY.PEEK[HEADER]) is the
// date its whole message gives (BODY.PEEK[]), for every message of the corpus, whenever the
// header block settles it; the blocks that do not are counted, and are few.
TEST(DovecotCorpus, HeaderBlockDateIsTheWholeMessageDate) {
    if (!testing_support::dovecot_available()) GTEST_SKIP() << "needs dovecot";
    TempDir dir;
    TestCertificates certificates(dir);
    DovecotServer server(dir, certificates, kUser, kToken);
    const std::vector<std::string> offered = corpus_messages();
    // The server may refuse some corpus messages; only the accepted ones are compared, and more
    // than 200 must remain.
    const std::vector<std::string> taken = server.append_accepted(offered, "Corpus");
    RecordProperty("offered", static_cast<int>(offered.size()));
    ASSERT_GT(taken.size(), 200u);

    MailAccount corpus;
    corpus.server = "127.0.0.1";
    corpus.username = kUser;
    corpus.auth_type = "oauth_ms";
    corpus.port = server.tls_port();
    corpus.folder = "Corpus";
    ImapLink made;
    made.env = testing_support::fake_environment({{"SSL_CERT_FILE", certificates.ca_file()}});
    auto session = imap_list_uids(corpus, kToken, made);
    ASSERT_TRUE(session) << session.error().message;
    ASSERT_EQ(session->uids.size(), taken.size());
    // Both requests for every UID are sent before any answer is read; the answers are then sorted
    // into the two maps by UID and part.
    FetchPipeline pipeline(*session->connection);
    std::vector<FetchRequest> requests;
    for (uint64_t uid : session->uids) {
        requests.push_back({uid, FetchPart::Header});
        requests.push_back({uid, FetchPart::Whole});
    }
    ASSERT_TRUE(pipeline.send(requests));
    // An empty outer optional means the header block alone does not settle the date; a settled but
    // empty inner optional means the message has no date.
    std::map<uint64_t, std::optional<std::optional<mime::LocalDateTime>>> from_header;
    std::map<uint64_t, std::optional<mime::LocalDateTime>> from_whole;
    // Allows a record of any size, so no answer is refused for its length.
    const RecordRoom any = [] { return std::numeric_limits<uint64_t>::max(); };
    while (pipeline.due() > 0) {
        auto next = pipeline.next(any);
        ASSERT_TRUE(next) << next.error().message;
        ASSERT_TRUE(*next);
        auto& answer = *next;
        ASSERT_EQ(answer->status, "OK");
        ASSERT_TRUE(answer->record)
            << answer->request.uid << (answer->request.part == FetchPart::Header ? " header" : "");
        // Only the literal's bytes within the record are parsed, at the offset and length the
        // answer gives.
        const std::string_view literal =
            std::string_view(*answer->record).substr(answer->body.offset, answer->body.length);
        if (answer->request.part == FetchPart::Header) {
            from_header[answer->request.uid] = header_block_date(literal);
        } else {
            auto parsed = mime::parse_message(literal, false);
            ASSERT_TRUE(parsed) << answer->request.uid;
            from_whole[answer->request.uid] = mime::message_date(parsed->headers, std::nullopt);
        }
    }
    size_t unsettled = 0;
    size_t dated = 0;
    for (uint64_t uid : session->uids) {
        const auto& header = from_header.at(uid);
        if (!header) {
            ++unsettled;
            continue;
        }
        EXPECT_EQ(*header, from_whole.at(uid)) << "UID " << uid;
        if (*header) ++dated;
    }
    RecordProperty("messages", static_cast<int>(taken.size()));
    RecordProperty("unsettled", static_cast<int>(unsettled));
    // At most one message in twenty may be unsettled, and more than half must carry a date: with
    // 300 messages, up to 15 unsettled and at least 151 dated.
    EXPECT_LE(unsettled * 20, taken.size()) << unsettled << " of " << taken.size();
    EXPECT_GT(dated, taken.size() / 2);
}

}  // namespace
}  // namespace tessivo::accounts
