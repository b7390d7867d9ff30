/*
 * Tests the Thunderbird mailbox reader, covering: finding INBOX files under profile roots; naming
 * their accounts; opening or refusing files; locating separator lines; cutting a file into message
 * slots; reading headers and full messages; the expunged flag; message keys; and noticing a mapped
 * file that shrinks while it is read. Separator search is compared with an RE2 reference pattern
 * on corpus files and random texts, and SeparatorCursor is compared with one search of the whole
 * text. Files are written into a TempDir, environments come from fake_environment, and corpus
 * samples are read from the directory the build passes as TESSIVO_CORPUS_DIR.
 */
#include "mbox.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "support/bounded_wait.hpp"
#include "support/fake_environment.hpp"
#include "support/temp_dir.hpp"

namespace tessivo::mbox {
namespace {

using testing_support::fake_environment;
using testing_support::TempDir;

// Reads in binary mode so CR LF line ends survive. A missing file yields an empty string, which
// callers assert against.
std::string read_corpus(std::string_view relative) {
    std::ifstream in(std::string(TESSIVO_CORPUS_DIR) + "/email/" + std::string(relative),
                     std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// --- Discovery ---

TEST(FindThunderbirdInboxes, ProfilesUnderAppdataAndEveryLinuxHome) {
    TempDir home;
    const std::string appdata = home.make_folder("appdata");
    // profiles is the profile folder itself; it is used only as the target of the symlink below.
    const std::string profiles = appdata + "/Thunderbird/Profiles/p1.default";
    // The sizes differ on purpose, because the result is sorted largest first: 300, then 200, then
    // the 100-byte files in walk order, then 50.
    const std::string imap = home.write(
        "appdata/Thunderbird/Profiles/p1.default/ImapMail/acct1/INBOX", std::string(300, 'x'));
    const std::string local = home.write(
        "appdata/Thunderbird/Profiles/p1.default/Mail/Local Folders/Inbox", std::string(100, 'x'));
    // The .msf index shares the inbox's stem but is not a mailbox and must not be listed.
    home.write("appdata/Thunderbird/Profiles/p1.default/Mail/Local Folders/INBOX.msf", "index");
    // An inbox inside a .sbd subfolder is found too, so the walk goes deeper than the account
    // folder.
    const std::string nested =
        home.write("appdata/Thunderbird/Profiles/p1.default/Mail/Local Folders/INBOX.sbd/INBOX",
                   std::string(200, 'x'));
    // The native ~/.thunderbird root, the snap root and the flatpak root under HOME are all
    // walked, after the APPDATA root.
    const std::string native = home.write(
        ".thunderbird/abc.default-release/ImapMail/imap.example.com/INBOX", std::string(100, 'x'));
    const std::string snap =
        home.write("snap/thunderbird/common/.thunderbird/s.default/Mail/pop.example.com/inbox",
                   std::string(100, 'x'));
    const std::string flatpak = home.write(
        ".var/app/org.mozilla.Thunderbird/.thunderbird/f.default/ImapMail/mail.example.org/INBOX",
        std::string(50, 'x'));
    // A link to another profile is never followed, so nothing is found twice through it.
    ASSERT_EQ(symlink(profiles.c_str(), (home / ".thunderbird/linked").c_str()), 0);

    // APPDATA's profile root is walked first, which is why local comes before native although both
    // hold 100 bytes.
    auto env = fake_environment({{"APPDATA", appdata}, {"HOME", home.path()}});
    // Largest first; equal sizes keep the walk order (roots in order, names sorted, depth first).
    EXPECT_EQ(find_thunderbird_inboxes(env),
              (std::vector<std::string>{imap, nested, local, native, snap, flatpak}));
}

TEST(FindThunderbirdInboxes, OneEntryPerFileButBothCaseVariants) {
    TempDir home;
    const std::string upper = home.write(".thunderbird/p/Mail/a/INBOX", "1");
    // Two names that differ only in case are two files on a case-sensitive file system, and both
    // are kept.
    const std::string lower = home.write(".thunderbird/p/Mail/a/Inbox", "2");
    home.make_folder(".thunderbird/p/Mail/b");
    const std::string second_name = home / ".thunderbird/p/Mail/b/INBOX";
    // A hard link gives the same file a second path. The finder keeps one entry per file, not one
    // per path.
    ASSERT_EQ(link(upper.c_str(), second_name.c_str()), 0);
    // A root that leads into a folder already walked adds nothing.
    home.make_folder("snap/thunderbird/common");
    // The snap root is a symlink back into ~/.thunderbird; walking it as a separate root would
    // list each inbox twice.
    ASSERT_EQ(symlink((home / ".thunderbird").c_str(),
                      (home / "snap/thunderbird/common/.thunderbird").c_str()),
              0);

    auto env = fake_environment({{"HOME", home.path()}});
    // Equal sizes: walk order, "INBOX" before "Inbox"; the hard link's later path takes the
    // place of the first one.
    EXPECT_EQ(find_thunderbird_inboxes(env), (std::vector<std::string>{second_name, lower}));
}

TEST(FindThunderbirdInboxes, NothingWithoutUsableRoots) {
    TempDir dir;
    dir.write("file", "");
    // With neither variable set, or with both empty, the result is empty.
    EXPECT_TRUE(find_thunderbird_inboxes(fake_environment({})).empty());
    EXPECT_TRUE(
        find_thunderbird_inboxes(fake_environment({{"APPDATA", ""}, {"HOME", ""}})).empty());
    // A HOME that is a regular file and an APPDATA that does not exist are passed over without
    // error.
    EXPECT_TRUE(find_thunderbird_inboxes(
                    fake_environment({{"HOME", dir / "file"}, {"APPDATA", dir / "no"}}))
                    .empty());
    // Only regular files count: a folder or a FIFO named INBOX is not a mailbox.
    dir.make_folder(".thunderbird/p/INBOX");
    // Opening a FIFO for reading blocks until a writer opens it, so a finder that opened it would
    // hang. unblock lives to the end of the test and covers the call below.
    ASSERT_EQ(mkfifo((dir / ".thunderbird/p/inbox").c_str(), 0600), 0);
    const auto unblock = testing_support::release_fifo_unless_done_within(
        testing_support::kWaitLimit, dir / ".thunderbird/p/inbox",
        "find_thunderbird_inboxes waited on the FIFO");
    EXPECT_TRUE(find_thunderbird_inboxes(fake_environment({{"HOME", dir.path()}})).empty());
}

TEST(FindThunderbirdInboxes, KeepsNativePathBytes) {
    TempDir home;
    // Path bytes that are not valid UTF-8 are returned unchanged, so the path can still be opened.
    const std::string inbox = home.write(".thunderbird/p/Mail/\xff\xfe/INBOX", "");
    EXPECT_EQ(find_thunderbird_inboxes(fake_environment({{"HOME", home.path()}})),
              std::vector<std::string>{inbox});
    // Only the label replaces the invalid bytes; the returned path keeps them.
    EXPECT_EQ(mailbox_account_label(inbox), "\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(FindThunderbirdInboxes, HomeFromThePasswordDatabaseWhenUnset) {
    TempDir home;
    const std::string inbox = home.write(".thunderbird/p/Mail/x/INBOX", "");
    // Every variable lookup returns nothing, so the home folder can only come from the second
    // callable.
    platform::Environment env{[](std::string_view) { return std::optional<std::string>(); },
                              [&] { return std::optional<std::string>(home.path()); }};
    EXPECT_EQ(find_thunderbird_inboxes(env), std::vector<std::string>{inbox});
}

TEST(MailboxAccountLabel, Rules) {
    // The cases show the rule order: the component after ImapMail, otherwise the component after
    // Mail, otherwise the parent folder. A bare name or a file at the root has no label.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/home/u/.thunderbird/p/ImapMail/acct1/INBOX", "acct1"},
        {"/home/u/.thunderbird/p/Mail/Local Folders/Inbox", "Local Folders"},
        {"/backup/INBOX", "backup"},
        {"INBOX", ""},
        {"/INBOX", ""},
        {"/x/mail/INBOX", "mail"},        // the Mail rule is case-sensitive
        {"/x/Mail/INBOX", "INBOX"},       // the component after "Mail"
        {"/x/y/ImapMail", "y"},           // "ImapMail" last: the parent rule
        {"/a/ImapMail//b/INBOX", "b"},    // empty components dropped
        {"/Mail/ImapMail/c/INBOX", "c"},  // ImapMail wins over an earlier Mail
        {"rel/dir/INBOX", "dir"},
        {"/x/\xff\xfe/INBOX", "\xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const auto& [path, label] : cases) {
        EXPECT_EQ(mailbox_account_label(path), label) << path;
    }
}

// --- Opening ---

TEST(MboxOpen, RefusesWhatIsNotAnUnlockedRegularFile) {
    TempDir dir;
    dir.make_folder("folder");
    // True only for a failure of kind NotFound.
    const auto not_found = [](const auto& result) {
        return !result && result.error().kind == MboxError::Kind::NotFound;
    };
    // The second argument is the name used in messages, and the error text shows it instead of the
    // real path.
    auto missing = mbox_open(dir / "missing", "~/missing");
    ASSERT_TRUE(not_found(missing));
    EXPECT_EQ(mbox_error_text(missing.error()), "Mailbox not found: ~/missing");
    // A folder is reported as not found, not as an I/O error.
    EXPECT_TRUE(not_found(mbox_open(dir / "folder", "folder")));
    // A lock file beside a missing mailbox does not hide that it is missing.
    dir.write("gone.lock", "");
    EXPECT_TRUE(not_found(mbox_open(dir / "gone", "gone")));

    dir.write("INBOX", "From - Tue Mar  5 09:07:02 2024\n\n");
    // A file named like the mailbox with .lock appended makes the open fail as Locked.
    dir.write("INBOX.lock", "");
    auto locked = mbox_open(dir / "INBOX", "INBOX");
    ASSERT_FALSE(locked);
    EXPECT_EQ(
        mbox_error_text(locked.error()),
        "Thunderbird mailbox is currently locked. Close Thunderbird completely and try again.");
    dir.write("Other", "");
    // The lock may be a folder or even a dangling symlink: only its presence counts, not what it
    // points to.
    dir.make_folder("Other.lock");
    EXPECT_EQ(mbox_open(dir / "Other", "Other").error().kind, MboxError::Kind::Locked);
    ASSERT_EQ(symlink("nowhere", (dir / "Third.lock").c_str()), 0);
    dir.write("Third", "");
    EXPECT_EQ(mbox_open(dir / "Third", "Third").error().kind, MboxError::Kind::Locked);
}

TEST(MboxOpen, EmptyFileHasNoSlots) {
    TempDir dir;
    auto file = mbox_open(dir.write("INBOX", ""), "INBOX");
    ASSERT_TRUE(file.has_value());
    // An empty file opens without error and has no separators, hence no slots, and mbox_check
    // passes on it.
    EXPECT_TRUE(file->separators.empty());
    EXPECT_TRUE(mbox_check(*file).has_value());
}

TEST(MboxErrorText, IoShowsTheSystemText) {
    // An Io error shows the system message for its errno, followed by the number.
    EXPECT_EQ(mbox_error_text({MboxError::Kind::Io, "", EACCES}),
              "Permission denied (os error 13)");
}

// --- Separators ---

std::vector<std::pair<uint64_t, uint64_t>> spans(const std::vector<Separator>& separators) {
    // Keeps only each separator's byte range so the results can be compared with the RE2
    // reference.
    std::vector<std::pair<uint64_t, uint64_t>> out;
    out.reserve(separators.size());
    for (const Separator& s : separators) out.emplace_back(s.start, s.end);
    return out;
}

// The reference: the multi-line pattern run by RE2 over the whole text.
std::vector<std::pair<uint64_t, uint64_t>> re2_separators(std::string_view bytes) {
    // Latin1 mode makes RE2 match bytes, so invalid UTF-8 cannot affect the result. (?m) lets ^
    // and $ match at every line, and \r? includes a CR before the line end in the match.
    static const re2::RE2 pattern(
        "(?m)^From - [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} "
        "[0-9]{4}\\r?$",
        re2::RE2::Latin1);
    std::vector<std::pair<uint64_t, uint64_t>> out;
    re2::StringPiece match;
    size_t pos = 0;
    // Each search runs over the whole text starting at pos, so ^ still sees the preceding byte.
    // The next search starts after the match, moving at least one byte so the loop always
    // advances.
    while (pos <= bytes.size() &&
           pattern.Match(bytes, pos, bytes.size(), re2::RE2::UNANCHORED, &match, 1)) {
        const size_t start = static_cast<size_t>(match.data() - bytes.data());
        out.emplace_back(start, start + match.size());
        pos = start + std::max<size_t>(match.size(), 1);
    }
    return out;
}

TEST(FindSeparators, AgreesWithThePatternOnTheCorpusAndOnRandomText) {
    const std::string_view line = "From - Tue Mar  5 09:07:02 2024";
    for (std::string_view name :
         {"thunderbird/mbox_modern", "thunderbird/mbox_unquoted", "thunderbird/mbox_mboxrd",
          "thunderbird/mime-torture", "thunderbird/bugmail-1"}) {
        const std::string bytes = read_corpus(name);
        ASSERT_FALSE(bytes.empty()) << name;
        const auto expected = re2_separators(bytes);
        // Corpus files without Thunderbird lines are skipped, since find_separators then reports
        // envelope lines that the pattern does not describe.
        if (!expected.empty()) {
            EXPECT_EQ(spans(find_separators(bytes)), expected) << name;
        }
    }
    // Texts built from the pieces that decide a match: line ends, near-misses and the line, with
    // runs long enough to cross the scan's 16- and 64-byte blocks.
    const std::string filler(70, 'x');
    // The pieces mix the exact line with variants that change one field, and with lone CRs and LFs
    // that decide whether a line starts or ends where the pattern needs.
    const std::string_view pieces[] = {filler,
                                       " - ",
                                       "-",
                                       line,
                                       "\n",
                                       "\r",
                                       "\r\n",
                                       "x",
                                       " ",
                                       "From - ",
                                       "From - Tue Mar 5 09:07:02 2024",
                                       "From - tue Mar  5 09:07:02 2024",
                                       "From - Tue Mar 15 09:07:02 2024",
                                       "From - Tue Mar  5 09:07:02 20245"};
    std::mt19937 random(12345);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        // Each text has at least one piece and at most forty.
        const int count = 1 + static_cast<int>(random() % 40);
        for (int i = 0; i < count; ++i) text += pieces[random() % std::size(pieces)];
        const auto expected = re2_separators(text);
        // Texts without a match are skipped, for the same reason as the corpus files without
        // Thunderbird lines.
        if (expected.empty()) continue;
        ASSERT_EQ(spans(find_separators(text)), expected) << text;
    }
}

// The search reads blocks ahead of the positions it tests; none may reach past the last byte
// (a mapped file whose size is a multiple of the page size has nothing mapped after it). The
// bytes sit in an allocation of their exact size, where AddressSanitizer sees any such read.
TEST(FindSeparators, ReadsNothingPastTheEnd) {
    // Both fills contain no separator, so the result must be empty for every size; what matters is
    // that no read goes beyond size bytes.
    for (size_t size = 0; size <= 300; ++size) {
        for (const char fill : {'x', '-'}) {
            // The allocation holds exactly size bytes, so any read past them falls outside it;
            // size 0 is included.
            const auto bytes = std::make_unique<char[]>(size);
            std::fill_n(bytes.get(), size, fill);
            EXPECT_TRUE(find_separators(std::string_view(bytes.get(), size)).empty()) << size;
        }
    }
}

TEST(FindSeparators, CrLfThunderbirdFile) {
    const std::string text =
        "From - Tue Mar  5 09:07:02 2024\r\nSubject: a\r\n\r\nFrom me, a body line\r\n\r\n"
        "From - Wed Mar  6 10:00:00 2024\r\nSubject: b\r\n\r\nbody\r\n";
    const auto found = find_separators(text);
    // "From me" after a blank line is not a separator here, because the file has Thunderbird
    // lines.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].start, 0u);
    EXPECT_EQ(found[0].end, 32u);  // the CR before the LF belongs to the separator
    EXPECT_EQ(text.substr(found[1].start, 7), "From - ");
}

TEST(FindSeparators, EnvelopeLinesOnlyWithoutThunderbirdLines) {
    // Without any Thunderbird line, a separator is a line starting with "From " at offset 0 or
    // after a blank line (LF LF or CR LF CR LF). Its span ends before the line end, so the CR of
    // "From b\r\n" is outside {14, 20}.
    const std::pair<std::string_view, std::vector<std::pair<uint64_t, uint64_t>>> cases[] = {
        {"From a\n\nbody\n\nFrom b\r\nx", {{0, 6}, {14, 20}}},
        {"x\r\n\r\nFrom c", {{5, 11}}},  // after CR LF CR LF, up to the end of the file
        {" From a\nx\nFrom b\n", {}},    // offset 1 and after a single LF do not count
        {"\nFrom a\n", {}},
        {"\n\nFrom - a\n", {{2, 10}}},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(spans(find_separators(text)), expected) << text;
    }
}

// A mailbox searched in parts, each part from its first byte, finds what one search of the
// whole finds: the parts may start and end anywhere, inside a separator line too.
TEST(SeparatorCursor, PartsStartingAtAnyByteFindWhatTheWholeFinds) {
    const std::string_view pieces[] = {std::string_view("xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"),
                                       "\n",
                                       "\r\n",
                                       "\n\n",
                                       " - ",
                                       "From a",
                                       "From - Tue Mar  5 09:07:02 2024",
                                       "From - Tue Mar 5 09:07:02 2024"};
    // Two envelope-only texts and a corpus file come first, followed by 300 random texts.
    std::vector<std::string> texts = {"From a\n\nbody\n\nFrom b\r\nx", "x\r\n\r\nFrom c",
                                      read_corpus("thunderbird/mbox_modern")};
    std::mt19937 random(777);
    for (int round = 0; round < 300; ++round) {
        std::string text;
        const int count = 1 + static_cast<int>(random() % 30);
        for (int i = 0; i < count; ++i) text += pieces[random() % std::size(pieces)];
        texts.push_back(std::move(text));
    }
    for (const std::string& text : texts) {
        const auto whole = spans(find_separators(text));
        // The kind is decided once for the whole text and given to every cursor, because a part
        // alone cannot tell whether the file has Thunderbird lines.
        const SeparatorKind kind = separator_kind(text);
        // Gives about 97 cut points per text: a 970-byte text has step 10 and cuts at 0, 10, 20
        // and so on.
        const size_t step = std::max<size_t>(1, text.size() / 97);
        for (size_t cut = 0; cut <= text.size(); cut += step) {
            // The three parts are [0, cut), [cut, second) and [second, size). The middle part is 2
            // * step + 1 bytes, clamped to the text's end.
            const size_t second = std::min(text.size(), cut + 2 * step + 1);
            std::vector<Separator> parts;
            for (const auto& [begin, end] : {std::pair{size_t{0}, cut}, std::pair{cut, second},
                                             std::pair{second, text.size()}}) {
                SeparatorCursor cursor(text, kind, begin);
                while (auto found = cursor.next_before(end)) parts.push_back(*found);
            }
            // The three cursors' results, joined, must equal the whole search: no separator lost
            // at a cut and none reported twice.
            ASSERT_EQ(spans(parts), whole) << cut << " in " << text;
        }
    }
}

// --- Slots ---

TEST(MboxEntryAt, ThunderbirdDialects) {
    struct Case {
        std::string_view file;
        std::vector<std::string> subjects;
        std::vector<bool> dated;
    };
    // dated says whether a slot's separator line yields a date; the unquoted sample is expected to
    // give none.
    const Case cases[] = {
        {"thunderbird/mbox_modern", {"Sample message 1", "Sample message 2"}, {true, true}},
        {"thunderbird/mbox_unquoted", {"Sample message 1", "Sample message 2"}, {false, false}},
        {"thunderbird/mbox_mboxrd", {"Sample message 1", "Sample message 2"}, {true, true}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        // substr(12) drops the "thunderbird/" prefix, so each sample is written under its bare
        // name.
        const std::string path = dir.write(std::string(c.file.substr(12)), read_corpus(c.file));
        auto file = mbox_open(path, path);
        ASSERT_TRUE(file.has_value()) << c.file;
        ASSERT_EQ(file->separators.size(), c.subjects.size()) << c.file;
        for (size_t i = 0; i < c.subjects.size(); ++i) {
            // mbox_entry_at parses only slot i's headers; none of these samples is marked deleted.
            const MboxEntry entry = mbox_entry_at(*file, i);
            EXPECT_EQ(entry.index, i);
            EXPECT_EQ(mime::header_value(entry.message.headers, "Subject"), c.subjects[i]);
            EXPECT_EQ(entry.separator_date.has_value(), c.dated[i]) << c.file << i;
            EXPECT_FALSE(is_expunged(entry.message.headers));
        }
    }
}

TEST(MboxEntryAt, SlotBoundsDateAndHeaderWindow) {
    TempDir dir;
    const std::string first =
        "From - Tue Mar  5 09:07:02 2024\r\nSubject: one\r\n\r\nFrom me\r\n\r\n";
    // The last message has no blank line after its headers, so its header block runs to the end of
    // the file.
    const std::string text = first + "From - Wed Mar  6 10:00:00 2024\r\nSubject: two\r\nX: y\r\n";
    auto file = mbox_open(dir.write("INBOX", text), "INBOX");
    ASSERT_TRUE(file.has_value());
    ASSERT_EQ(file->separators.size(), 2u);
    const MboxEntry entry = mbox_entry_at(*file, 0);
    EXPECT_EQ(entry.start, 0u);
    // A slot runs from its separator's start to the next separator's start, so the first message's
    // trailing blank line belongs to it.
    EXPECT_EQ(entry.end, first.size());
    ASSERT_TRUE(entry.separator_date.has_value());
    // "Tue Mar  5 09:07:02 2024" becomes {2024, 3, 5, 9, 7, 2}.
    EXPECT_EQ(*entry.separator_date, (mime::LocalDateTime{2024, 3, 5, 9, 7, 2}));
    // The headers-only parse stops at the blank line; the body is not part of the window.
    ASSERT_NE(entry.message.raw(), nullptr);
    EXPECT_TRUE(entry.message.raw()->empty());
    // The slot's message bytes start after the separator line and its CR LF.
    EXPECT_EQ(slot_message_bytes(*file, entry.start, entry.end),
              "Subject: one\r\n\r\nFrom me\r\n\r\n");
    const MboxEntry last = mbox_entry_at(*file, 1);
    EXPECT_EQ(last.end, text.size());
    // Subject and X are both read, even though the file ends with no blank line.
    EXPECT_EQ(last.message.headers.size(), 2u);
}

TEST(MboxEntryAt, HugeHeaderBlockIsReadInFullOnlyByTheFullRead) {
    TempDir dir;
    std::string text = "From - Tue Mar  5 09:07:02 2024\nSubject: big\n";
    // 5000 lines of 71 bytes each make a header block of about 355 KB, so the headers-only read
    // stops before its end.
    for (int i = 0; i < 5000; ++i) text += "X-Filler: " + std::string(60, 'f') + "\n";
    text += "X-Last: end\n\nbody\n";
    auto file = mbox_open(dir.write("INBOX", text), "INBOX");
    ASSERT_TRUE(file.has_value());
    const MboxEntry entry = mbox_entry_at(*file, 0);
    // The windowed read holds fewer than the 5002 fields (Subject, the fillers, X-Last) and never
    // reaches X-Last.
    EXPECT_LT(entry.message.headers.size(), 5002u);
    EXPECT_EQ(mime::find_header(entry.message.headers, "X-Last"), nullptr);
    // mbox_read_message parses the whole slot and gets every field.
    auto full = mbox_read_message(*file, entry.start, entry.end);
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->message.headers.size(), 5002u);
    EXPECT_EQ(mime::header_value(full->message.headers, "X-Last"), "end");
}

TEST(MboxEntryAt, SeparatorAtTheVeryEnd) {
    TempDir dir;
    const std::string text =
        "From - Tue Mar  5 09:07:02 2024\nSubject: a\n\nx\nFrom - Wed Mar  6 10:00:00 2024";
    auto file = mbox_open(dir.write("INBOX", text), "INBOX");
    ASSERT_TRUE(file.has_value());
    ASSERT_EQ(file->separators.size(), 2u);
    const MboxEntry last = mbox_entry_at(*file, 1);
    // The slot holds only the separator, so no header is found, but the date is still read from
    // it.
    EXPECT_TRUE(last.message.headers.empty());
    EXPECT_EQ(last.separator_date, (mime::LocalDateTime{2024, 3, 6, 10, 0, 0}));
    // No LF in the slot: the separator line itself is the message, read as its envelope line.
    EXPECT_EQ(slot_message_bytes(*file, last.start, last.end), "From - Wed Mar  6 10:00:00 2024");
    auto full = mbox_read_message(*file, last.start, last.end);
    ASSERT_TRUE(full.has_value());
    // The full read treats the separator as the envelope From line rather than as a header.
    EXPECT_TRUE(full->message.headers.empty());
    EXPECT_TRUE(full->message.from_line().has_value());
}

TEST(MboxReadMessage, UnquotesFromLines) {
    // Only a line starting with one or more '>' directly followed by "From " loses one '>'. A
    // leading blank, ">From" without a space, or other text in between leaves the line as it is.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {">From me", "From me"}, {">>From me", ">From me"},        {" >From me", " >From me"},
        {">From", ">From"},      {">>>x From me", ">>>x From me"},
    };
    TempDir dir;
    for (const auto& [line, body] : cases) {
        const std::string text =
            "From - Tue Mar  5 09:07:02 2024\nSubject: q\n\n" + std::string(line) + "\nend\n";
        auto file = mbox_open(dir.write("INBOX", text), "INBOX");
        ASSERT_TRUE(file.has_value());
        auto slot = mbox_read_message(*file, 0, text.size());
        ASSERT_TRUE(slot.has_value());
        ASSERT_NE(slot->message.raw(), nullptr);
        // raw() holds the body after the headers, with unquoting already applied.
        EXPECT_EQ(slot->message.raw()->view(), std::string(body) + "\nend\n") << line;
    }
    // Random bodies agree with the pattern ^>(>*From ) replaced by its group, as RE2 runs it.
    static const re2::RE2 quoted("(?m)^>(>*From )", re2::RE2::Latin1);
    const std::string_view pieces[] = {">", ">>", "From ", "From", "\n", "\r\n", "x", " "};
    std::mt19937 random(2107);
    for (int round = 0; round < 300; ++round) {
        std::string body;
        // Bodies grow with the round, from 12 to 51 pieces.
        for (int i = 0; i < 12 + round % 40; ++i) body += pieces[random() % std::size(pieces)];
        std::string expected = body;
        // \1 keeps the captured ">*From ", so each match loses exactly one leading '>'.
        re2::RE2::GlobalReplace(&expected, quoted, "\\1");
        const std::string text = "From - Tue Mar  5 09:07:02 2024\nSubject: q\n\n" + body;
        auto file = mbox_open(dir.write("random", text), "random");
        ASSERT_TRUE(file.has_value());
        auto slot = mbox_read_message(*file, 0, text.size());
        ASSERT_TRUE(slot.has_value());
        ASSERT_EQ(slot->message.raw()->view(), expected) << body;
    }

    // The mboxrd sample of the corpus.
    const std::string mboxrd = read_corpus("thunderbird/mbox_mboxrd");
    auto file = mbox_open(dir.write("mboxrd", mboxrd), "mboxrd");
    ASSERT_TRUE(file.has_value());
    const MboxEntry entry = mbox_entry_at(*file, 0);
    auto slot = mbox_read_message(*file, entry.start, entry.end);
    ASSERT_TRUE(slot.has_value());
    // After unquoting, the body must contain "From (should be escaped)." at the start of a line.
    EXPECT_NE(slot->message.raw()->view().find("\nFrom (should be escaped)."), std::string::npos);
}

TEST(IsExpunged, FirstStatusHeaderBitEight) {
    // Only the first X-Mozilla-Status field counts. Its name is matched regardless of case, and
    // its value is read as a number (0x prefix and blanks allowed); bit 8 set means deleted. "-1"
    // sets every bit, while an empty or unparsable value means not deleted.
    const std::pair<std::vector<std::pair<std::string_view, std::string_view>>, bool> cases[] = {
        {{{"X-Mozilla-Status", "0009"}}, true},
        {{{"X-Mozilla-Status", "0x0008"}}, true},
        {{{"x-mozilla-status", " 8 "}}, true},
        {{{"X-Mozilla-Status", "-1"}}, true},
        {{{"X-Mozilla-Status", "0001"}}, false},
        {{{"X-Mozilla-Status", "zz"}}, false},
        {{{"X-Mozilla-Status", ""}}, false},
        {{{"X-Mozilla-Status2", "0008"}}, false},
        {{{"X-Mozilla-Status", "0001"}, {"X-Mozilla-Status", "0008"}}, false},
        {{}, false},
    };
    for (const auto& [fields, deleted] : cases) {
        std::vector<mime::HeaderField> headers;
        for (const auto& [name, value] : fields) headers.push_back({name, mime::Bytes(value)});
        // Prints the first value so a failing case can be told apart.
        EXPECT_EQ(is_expunged(headers), deleted) << (fields.empty() ? "" : fields[0].second);
    }
}

// Thunderbird's bug mails, one kept and one marked deleted, in one mailbox.
TEST(IsExpunged, BugmailMailbox) {
    std::string deleted = read_corpus("thunderbird/bugmail-1");
    const size_t status = deleted.find("X-Mozilla-Status: 0001");
    ASSERT_NE(status, std::string::npos);
    // 22 is the length of "X-Mozilla-Status: 0001", so only the flag value changes.
    deleted.replace(status, 22, "X-Mozilla-Status: 0009");
    TempDir dir;
    auto file =
        mbox_open(dir.write("INBOX", read_corpus("thunderbird/bugmail-1") + deleted), "INBOX");
    ASSERT_TRUE(file.has_value());
    ASSERT_EQ(file->separators.size(), 2u);
    EXPECT_FALSE(is_expunged(mbox_entry_at(*file, 0).message.headers));
    EXPECT_TRUE(is_expunged(mbox_entry_at(*file, 1).message.headers));
    // Thunderbird's own status headers do not enter the key.
    EXPECT_EQ(message_fingerprint(*file, file->separators[0].start, file->separators[1].start),
              message_fingerprint(*file, file->separators[1].start, file->bytes().size()));
}

// --- Keys ---

std::string sha256_key(std::string_view bytes) {
    // Reference key: "local:" followed by the lower-case hex SHA-256 of the bytes, 6 + 64 = 70
    // characters.
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string key = "local:";
    for (unsigned char b : digest) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", b);
        key += hex;
    }
    return key;
}

TEST(MessageKey, IgnoresThunderbirdStatusHeaders) {
    const std::string plain = "Subject: hello\nFrom: a@b\n\nbody\n";
    // Status, X-Status, content-length and the X-Mozilla fields (any case) are all left out of the
    // key, so this copy hashes like the plain one.
    const std::string marked =
        "X-Mozilla-Status: 0001\nX-MOZILLA-STATUS2: 00000000\nSubject: hello\nStatus: RO\n"
        "X-Status: A\nFrom: a@b\nX-Mozilla-Keys: $label1\ncontent-length: 5\n\nbody\n";
    EXPECT_EQ(message_key(plain), message_key(marked));
    // A message without such fields and with LF line ends is hashed as it is.
    EXPECT_EQ(message_key(plain), sha256_key(plain));
    EXPECT_NE(message_key(plain), message_key("Subject: hello\nFrom: a@c\n\nbody\n"));
    const std::string key = message_key(plain);
    EXPECT_EQ(key.size(), 70u);
    // After the six-byte prefix, only lower-case hex digits follow.
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef", 6), std::string::npos);
}

TEST(MessageKey, LineEndsAndTheTrailingBlankLine) {
    TempDir dir;
    const std::string message = "Subject: s\r\n\r\nbody\r\n\r\n";
    const std::string sep = "From - Tue Mar  5 09:07:02 2024\r\n";
    auto alone = mbox_open(dir.write("a", sep + message), "a");
    auto followed = mbox_open(dir.write("b", sep + message + sep + "Subject: t\r\n\r\n"), "b");
    ASSERT_TRUE(alone && followed);
    // Both slots hold the same separator and message bytes, so the trailing CR LF blank line is
    // treated the same whether another separator follows or the file ends.
    EXPECT_EQ(message_fingerprint(*alone, 0, alone->bytes().size()),
              message_fingerprint(*followed, 0, followed->separators[1].start));
    // The blank line before the next separator is dropped only from CR LF files.
    EXPECT_EQ(message_key(message), sha256_key("Subject: s\n\nbody\n"));
    // With LF line ends, the trailing blank line stays in the key.
    EXPECT_EQ(message_key("Subject: s\n\nbody\n\n"), sha256_key("Subject: s\n\nbody\n\n"));
    // A lone CR LF becomes one LF before hashing.
    EXPECT_EQ(message_key("\r\n"), sha256_key("\n"));
}

TEST(MessageKey, FallsBackToTheNormalisedBytes) {
    // A folded value whose second line would read as a header: the generator refuses it, and
    // the key is the digest of the LF-normalised bytes (CR CR LF: CR LF, then LF when hashed).
    const std::string embedded =
        "Subject: a\x0b"
        "b: c\r\r\n\r\nbody\r\n";
    EXPECT_EQ(message_key(embedded), sha256_key("Subject: a\x0b"
                                                "b: c\n\nbody\n"));
}

TEST(CrlfToLf, PairsOnly) {
    // Only a CR immediately followed by LF is replaced: a lone CR stays, and CR CR LF keeps its
    // first CR.
    EXPECT_EQ(crlf_to_lf("a\r\nb\rc\r\r\nd\n"), "a\nb\rc\r\nd\n");
    EXPECT_EQ(crlf_to_lf(""), "");
}

// --- A mailbox cut short while it is read ---

// Thunderbird compacting a folder may truncate the file under the map. Reading the lost part must
// end the command with a sentence that names the mailbox, never in a crash.
TEST(MboxCheck, TruncatedMailboxIsReportedAsChanged) {
    TempDir dir;
    std::string text;
    for (int i = 0; i < 400; ++i) {
        // 400 messages of about 300 bytes each make a file of roughly 120 KB, spread over many
        // pages beyond the first 1000 bytes.
        text += "From - Tue Mar  5 09:07:02 2024\nSubject: message " + std::to_string(i) +
                "\nContent-Type: multipart/mixed; boundary=b\n\n--b\n\n" + std::string(200, 'x') +
                "\n--b--\n\n";
    }
    const std::string path = dir.write("INBOX", text);
    auto file = mbox_open(path, "INBOX");
    ASSERT_TRUE(file.has_value());
    // The separators were found at open, before the cut, so all 400 slots are still there to be
    // read.
    ASSERT_EQ(file->separators.size(), 400u);
    ASSERT_TRUE(mbox_check(*file).has_value());

    // Shrinks the file to 1000 bytes while it is still mapped.
    ASSERT_EQ(truncate(path.c_str(), 1000), 0);
    std::optional<MboxError> failure;
    // Reads reach pages beyond the new end. The loop stops at the first check that reports the
    // change.
    for (size_t i = 0; i < file->separators.size() && !failure; ++i) {
        const MboxEntry entry = mbox_entry_at(*file, i);
        (void)is_expunged(entry.message.headers);
        (void)mbox_read_message(*file, entry.start, entry.end);
        (void)message_fingerprint(*file, entry.start, entry.end);
        if (auto intact = mbox_check(*file); !intact) failure = intact.error();
    }
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(mbox_error_text(*failure),
              "The mailbox INBOX changed while it was read. Close Thunderbird completely and try "
              "again.");
}

TEST(MboxCheck, CutInsideTheLastPageOrReplacedFile) {
    TempDir dir;
    const std::string text = "From - Tue Mar  5 09:07:02 2024\nSubject: a\n\nbody\n";
    const std::string path = dir.write("INBOX", text);
    auto file = mbox_open(path, "INBOX");
    ASSERT_TRUE(file.has_value());
    // A file replaced under the same name leaves the mapped one whole.
    const std::string replacement = dir.write("new", "x");
    // rename replaces only the directory entry. The mapped file keeps its old contents, so the
    // check passes and the bytes are unchanged.
    ASSERT_EQ(std::rename(replacement.c_str(), path.c_str()), 0);
    EXPECT_TRUE(mbox_check(*file).has_value());
    EXPECT_EQ(file->bytes(), text);

    // A fresh open of the one-byte file now at the path.
    auto second = mbox_open(path, "INBOX");
    ASSERT_TRUE(second.has_value());
    // Cuts the file to zero while the second mapping is alive, without reading any byte
    // afterwards.
    ASSERT_EQ(truncate(path.c_str(), 0), 0);
    EXPECT_EQ(second->map.damaged(), false);  // no fault within the page, only the size tells
    EXPECT_FALSE(mbox_check(*second).has_value());
}

}  // namespace
}  // namespace tessivo::mbox
