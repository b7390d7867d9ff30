// The scan in process: what it does when the mailbox changes under it.

#include "cli/scan.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "../support/mailbox.hpp"
#include "../support/temp_dir.hpp"

namespace tessivo::cli {
namespace {

using testing_support::Mail;
using testing_support::mbox_of;
using testing_support::TempDir;

// Thunderbird compacting the folder while it is read: the file is cut short after the first hit.
// The scan hands on nothing it read from the lost part and names the mailbox in its error.
TEST(ScanMailboxes, MailboxCutShortWhileReadIsReportedByName) {
    TempDir dir;
    std::vector<Mail> mails;
    mails.reserve(200);
    for (int i = 0; i < 200; ++i) {
        mails.push_back(Mail{.subject = "data analyst " + std::to_string(i),
                             .body = std::string(100, 'x') + "\n"});
    }
    const std::string path = dir.write("Mail/Local Folders/INBOX", mbox_of(mails));
    const MailboxPath mailbox{path, "shown/INBOX"};
    Criteria criteria;
    criteria.keywords = {"data analyst"};
    const GlobalOptions global{{}, {}, false, true};

    std::vector<std::string> subjects;
    CommandResult result =
        scan_mailboxes({mailbox}, global, criteria, [&](SearchHit&& hit, const mime::Message&) {
            if (subjects.empty()) truncate(path.c_str(), 2000);
            subjects.push_back(hit.subject);
            return Step::GoOn;
        });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, 1);
    EXPECT_EQ(result.error().message,
              "The mailbox shown/INBOX changed while it was read. Close Thunderbird completely "
              "and try again.");
    ASSERT_FALSE(subjects.empty());
    EXPECT_EQ(subjects.front(), "data analyst 0");
    for (const std::string& subject : subjects) EXPECT_TRUE(subject.starts_with("data analyst "));
    EXPECT_LT(subjects.size(), 20u);
}

// The same cut while other threads are still parsing later messages, header line by header
// line: they see text turn into zeros under them, and the scan must still end with the sentence.
// A race, so it is tried several times on a mailbox large enough to keep the workers busy.
TEST(ScanMailboxes, MailboxCutShortWhileWorkersParseItEndsWithTheSentence) {
    std::string headers;
    for (int i = 0; i < 400; ++i) headers += fmt::format("X-Trace-{}: relay {}\n", i, i);
    std::vector<Mail> mails;
    mails.reserve(1500);
    for (int i = 0; i < 1500; ++i) {
        mails.push_back(
            Mail{.subject = "data analyst " + std::to_string(i), .extra_headers = headers});
    }
    const std::string mailbox_bytes = mbox_of(mails);
    Criteria criteria;
    criteria.keywords = {"data analyst"};
    const GlobalOptions global{{}, {}, false, true};
    for (int trial = 0; trial < 8; ++trial) {
        TempDir dir;
        const std::string path = dir.write("INBOX", mailbox_bytes);
        size_t hits = 0;
        CommandResult result = scan_mailboxes({MailboxPath{path, "INBOX"}}, global, criteria,
                                              [&](SearchHit&&, const mime::Message&) {
                                                  if (hits++ == 0) truncate(path.c_str(), 2000);
                                                  return Step::GoOn;
                                              });
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, 1);
        EXPECT_EQ(hits, 1u);
    }
}

}  // namespace
}  // namespace tessivo::cli
