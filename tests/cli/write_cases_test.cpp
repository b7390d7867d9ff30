// Black-box tests of how export and index write their files: the real program, stopped by a
// signal in the middle of a file where a test says, or given targets that are no ordinary new
// file; afterwards the folder must hold only whole files under their final names.

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>
#include <optional>

#include "../support/mailbox.hpp"
#include "../support/temp_dir.hpp"
#include "run_tool.hpp"

namespace tessivo::testing_support {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::StartsWith;

constexpr unsigned kNobody = 65534;
#if defined(TESSIVO_TEST_ENDPOINTS)
constexpr bool kTestSwitches = true;
#else
constexpr bool kTestSwitches = false;
#endif
// How long a test waits for the program to reach the point where it is stopped: a bound for a
// program that never gets there, not a measurement.
constexpr int kPauseWaitMs = 120'000;

Mail jane(std::vector<MailAttachment> attachments, std::string from = "Jane Doe <jane@x.org>") {
    return Mail{.from = std::move(from),
                .subject = "Application welder",
                .body = "Please find my CV attached.",
                .attachments = std::move(attachments)};
}

// Where the program is stopped: half-way through the file meant for `file`, by `signal`.
struct Interrupt {
    int signal = 0;  // 0: not stopped
    std::string file;
    bool hidden_names = false;  // as on a file system that cannot hold a file without a name
    // Stopped earlier, while the hidden file meant for `file` is being made on a file system
    // whose creates are slow (the file then stops half-way all the same).
    bool at_create = false;
    // A second ending signal, sent while the first one's handler waits for that create.
    int then = 0;
    // Both signals sent to one thread (as `pthread_kill` would), the first to one that does not
    // hold them off, rather than to the process.
    bool aimed = false;
};

struct WriteCase {
    std::string name;
    std::vector<Mail> mails;                      // the mailbox "INBOX"
    std::vector<std::string> args;                // after the mailbox; "{dir}" is the case's folder
    std::map<std::string, std::string> env = {};  // besides the usual; "{dir}" as in args
    std::map<std::string, std::string> before = {};  // files laid out first
    unsigned before_mode = 0;                        // their permission bits when not 0
    Interrupt interrupt = {};
    // Standard output appended to this file of the case's folder (">>"); `out` then matches
    // the file's bytes afterwards.
    std::string out_appended_to = {};
    // Descriptor 3 as the shell hands it over: "" closed, "pipe" standard output's pipe
    // (`3>&1`), else this file of the case's folder opened to append (`3>>file`), removed before
    // the program starts when `fd3_removed` (`exec 3>>file; rm file`).
    std::string fd3 = {};
    bool fd3_removed = false;
    Matcher<std::string> fd3_file = ::testing::_;  // what that file holds afterwards
    bool as_nobody = false;                        // run as another user than the files' owner
    int exit_code = 0;
    Matcher<std::string> out = Eq("");
    Matcher<std::string> err = Eq("");
    // Every file in the case's folder afterwards, hidden ones included, with its bytes (none:
    // any bytes).
    std::map<std::string, std::optional<std::string>> after = {};
};

std::string with_dir(std::string text, const std::string& dir) {
    for (size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir);
    return text;
}

// Every file below `folder` with its bytes, relative paths.
std::map<std::string, std::string> files_in(const std::string& folder) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_directory()) continue;
        out[fs::relative(entry.path(), folder).string()] = read_file(entry.path().string());
    }
    return out;
}

// Whether `signal` is among the signal set that `field` ("ShdPnd:", "SigPnd:", "SigBlk:") of a
// /proc status file shows; false when the file or the field is gone.
bool signal_in(const std::string& status_file, std::string_view field, int signal) {
    const std::string status = read_file(status_file);
    const size_t at = status.find(field);
    if (at == std::string::npos) return false;
    const uint64_t set = std::stoull(status.substr(at + field.size()), nullptr, 16);
    return (set >> (signal - 1) & 1) != 0;
}

// A thread of `pid` that takes `signal` now (does not hold it off); 0 when none does.
int thread_taking(int pid, int signal) {
    for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid))) {
        if (!signal_in(task.path() / "status", "SigBlk:", signal)) {
            return std::stoi(task.path().filename().string());
        }
    }
    return 0;
}

// Waits until the program says it has paused in the FIFO, then sends the signal, and the second
// one once a thread has taken the first.
void stop_when_paused(const std::string& fifo, int pid, const Interrupt& interrupt) {
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, kPauseWaitMs);
    char said[16] = {};
    const ssize_t n = polled > 0 ? ::read(fd, said, sizeof said - 1) : 0;
    ::close(fd);
    // The thread aimed at, or 0 for the process; a signal sent to a thread waits for that thread
    // alone (its own pending set), one sent to the process for whichever thread takes it first.
    const int thread = interrupt.aimed ? thread_taking(pid, interrupt.signal) : 0;
    ASSERT_TRUE(thread != 0 || !interrupt.aimed) << "no thread of the program takes the signal";
    const auto send = [&](int signal) {
        return thread != 0 ? ::tgkill(pid, thread, signal) : ::kill(pid, signal);
    };
    const std::string status = thread != 0 ? fmt::format("/proc/{}/task/{}/status", pid, thread)
                                           : fmt::format("/proc/{}/status", pid);
    const std::string_view pending = thread != 0 ? "SigPnd:" : "ShdPnd:";
    // A process that did not pause may be gone; a thread aimed at is there.
    const int sent = send(interrupt.signal);
    ASSERT_TRUE(sent == 0 || !interrupt.aimed) << "the aimed thread is gone";
    if (interrupt.then != 0) {
        for (int waited = 0; waited < kPauseWaitMs && signal_in(status, pending, interrupt.signal);
             waited += 10) {
            ::usleep(10'000);
        }
        // A moment for its handler to begin, well within the slow create.
        ::usleep(50'000);
        ASSERT_EQ(send(interrupt.then), 0);
    }
    ASSERT_EQ(std::string(said, n > 0 ? static_cast<size_t>(n) : 0), "paused\n")
        << "the program did not pause in its write within " << kPauseWaitMs / 1000 << " s";
}

// A case that stops the program on purpose or changes how it writes through a test switch needs
// a program built with the test switches.
bool needs_test_switches(const WriteCase& c) {
    return c.interrupt.signal != 0 || c.interrupt.hidden_names ||
           std::ranges::any_of(c.env, [](const auto& variable) {
               return variable.first.starts_with("TESSIVO_TEST_");
           });
}

const char* const kCsvHead =
    "\xEF\xBB\xBFref,sender_name,sender_email,subject,date,attachments,drive_links,"
    "applicant_name,matched_keywords,folder,saved_files,account,message_id\r\n";

// An account list of one account, as the desktop application writes it.
const std::string kOneAccount =
    R"([{"account_id": "id-ann", "label": "Work", "server": "imap.example.org", "port": 993, )"
    R"("use_ssl": true, "username": "ann@example.org", "folder": "INBOX", "auth_type": )"
    R"("password", "provider_account_id": "", "auth_status": "connected", "auth_status_at": )"
    R"(0.0, "auth_status_detail": ""}])";

std::vector<WriteCase> write_cases() {
    const auto any = std::nullopt;
    std::vector<WriteCase> cases = {
        {.name = "export stopped by SIGINT in an attachment keeps only the whole ones",
         .mails = {jane({{"a.pdf", "AAAA"}, {"b.pdf", "BBBBBBBB"}})},
         .args = {"export", "-k", "welder", "-o", "{dir}/out"},
         .interrupt = {SIGINT, "WELD_001_b.pdf"},
         .exit_code = 130,
         .after = {{"INBOX", any}, {"out/WELD_001_Jane Doe/WELD_001_a.pdf", "AAAA"}}},
        {.name = "export stopped by SIGTERM in email.txt under a hidden name leaves no trace",
         .mails = {jane({{"a.pdf", "AAAA"}, {"b.pdf", "BBBBBBBB"}})},
         .args = {"export", "-k", "welder", "-o", "{dir}/out"},
         .interrupt = {SIGTERM, "WELD_001_email.txt", true},
         .exit_code = 143,
         .after = {{"INBOX", any},
                   {"out/WELD_001_Jane Doe/WELD_001_a.pdf", "AAAA"},
                   {"out/WELD_001_Jane Doe/WELD_001_b.pdf", "BBBBBBBB"}}},
        {.name = "export stopped in index.csv writes no index",
         .mails = {jane({{"a.pdf", "AAAA"}})},
         .args = {"export", "--no-body", "-k", "welder", "-o", "{dir}/out"},
         .interrupt = {SIGTERM, "index.csv"},
         .exit_code = 143,
         .after = {{"INBOX", any}, {"out/WELD_001_Jane Doe/WELD_001_a.pdf", "AAAA"}}},
        {.name = "index stopped by SIGTERM keeps the old file whole",
         .mails = {jane({})},
         .args = {"index", "-k", "welder", "-o", "{dir}/x.csv"},
         .before = {{"x.csv", "old"}},
         .interrupt = {SIGTERM, "x.csv"},
         .exit_code = 143,
         .after = {{"INBOX", any}, {"x.csv", "old"}}},
        {.name = "index stopped by SIGINT under a hidden name leaves no trace",
         .mails = {jane({})},
         .args = {"index", "-k", "welder", "-o", "{dir}/x.csv"},
         .before = {{"x.csv", "old"}},
         .interrupt = {SIGINT, "x.csv", true},
         .exit_code = 130,
         .after = {{"INBOX", any}, {"x.csv", "old"}}},
        // The first handler waits for the create, then removes the file; the second signal,
        // handled on another thread meanwhile (the scan's workers are still there to take it
        // while the export's thread holds signals off), must neither end the program before
        // that nor be the one it ends by.
        {.name = "export stopped by SIGTERM, then SIGINT, while a hidden file is made leaves "
                 "no trace",
         .mails = {jane({{"a.pdf", "AAAA"}, {"b.pdf", "BBBBBBBB"}})},
         .args = {"export", "-k", "welder", "-o", "{dir}/out"},
         .env = {{"TESSIVO_TEST_SCAN_WORKERS", "4"}},
         .interrupt = {.signal = SIGTERM,
                       .file = "WELD_001_b.pdf",
                       .hidden_names = true,
                       .at_create = true,
                       .then = SIGINT},
         .exit_code = 143,
         .after = {{"INBOX", any}, {"out/WELD_001_Jane Doe/WELD_001_a.pdf", "AAAA"}}},
        // The second signal waits on the very thread whose handler waits for the create; with its
        // lower number it would be handled first once that handler returned, and wait for good.
        {.name = "export stopped by SIGTERM, then SIGINT to the same thread, while a hidden file "
                 "is made leaves no trace",
         .mails = {jane({{"a.pdf", "AAAA"}, {"b.pdf", "BBBBBBBB"}})},
         .args = {"export", "-k", "welder", "-o", "{dir}/out"},
         .env = {{"TESSIVO_TEST_SCAN_WORKERS", "4"}},
         .interrupt = {.signal = SIGTERM,
                       .file = "WELD_001_b.pdf",
                       .hidden_names = true,
                       .at_create = true,
                       .then = SIGINT,
                       .aimed = true},
         .exit_code = 143,
         .after = {{"INBOX", any}, {"out/WELD_001_Jane Doe/WELD_001_a.pdf", "AAAA"}}},
        {.name = "export closed by SIGHUP under a hidden name leaves no trace",
         .mails = {jane({{"a.pdf", "AAAA"}, {"b.pdf", "BBBBBBBB"}})},
         .args = {"export", "-k", "welder", "-o", "{dir}/out"},
         .interrupt = {SIGHUP, "WELD_001_b.pdf", true},
         .exit_code = 129,
         .after = {{"INBOX", any}, {"out/WELD_001_Jane Doe/WELD_001_a.pdf", "AAAA"}}},
        {.name = "export quit by SIGQUIT under a hidden name leaves no trace",
         .mails = {jane({{"a.pdf", "AAAA"}})},
         .args = {"export", "-k", "welder", "-o", "{dir}/out"},
         .interrupt = {SIGQUIT, "WELD_001_email.txt", true},
         .exit_code = 131,
         .after = {{"INBOX", any}, {"out/WELD_001_Jane Doe/WELD_001_a.pdf", "AAAA"}}},
        {.name = "index stopped by SIGPIPE under a hidden name keeps the old file whole",
         .mails = {jane({})},
         .args = {"index", "-k", "welder", "-o", "{dir}/x.csv"},
         .before = {{"x.csv", "old"}},
         .interrupt = {SIGPIPE, "x.csv", true},
         .exit_code = 141,
         .after = {{"INBOX", any}, {"x.csv", "old"}}},
        {.name = "accounts remove stopped by SIGTERM in the data folder keeps the old list",
         .mails = {},
         .args = {"accounts", "remove", "--yes", "ann@example.org"},
         .env = {{"APPDATA", "{dir}/data"}},
         .before = {{"data/Tessivo/imap_accounts.json", kOneAccount}},
         .interrupt = {SIGTERM, "imap_accounts.json", true},
         .exit_code = 143,
         .after = {{"INBOX", any}, {"data/Tessivo/imap_accounts.json", kOneAccount}}},
        {.name = "without links or the no-replace rename every file is still saved whole",
         .mails = {jane({{"cv.pdf", "1"}, {"cv.pdf", "2"}})},
         .args = {"export", "--no-body", "-k", "welder", "-o", "{dir}/out"},
         .env = {{"TESSIVO_TEST_NO_LINKS", "1"}},
         .before = {{"out/index.csv", "an earlier index"}},
         .out = HasSubstr("Exported 1 emails"),
         .after = {{"INBOX", any},
                   {"out/index.csv", "an earlier index"},
                   {"out/index_2.csv", any},
                   {"out/WELD_001_Jane Doe/WELD_001_cv.pdf", "1"},
                   {"out/WELD_001_Jane Doe/WELD_001_cv_2.pdf", "2"}}},
        {.name = "index refuses a file its owner made read-only and leaves it as it was",
         .mails = {jane({})},
         .args = {"index", "-k", "welder", "-o", "{dir}/ro.csv"},
         .before = {{"ro.csv", "old"}},
         .before_mode = 0444,
         .as_nobody = true,
         .exit_code = 1,
         .err = Eq("Error: Permission denied (os error 13)\n"),
         .after = {{"INBOX", any}, {"ro.csv", "old"}}},
        {.name = "index into a pipe through /dev/stdout",
         .mails = {jane({})},
         .args = {"index", "-k", "welder", "-o", "/dev/stdout"},
         .out = AllOf(StartsWith(kCsvHead), HasSubstr("\r\n,Jane Doe,jane@x.org,"),
                      EndsWith("\r\nWrote 1 rows to /dev/stdout\n")),
         .after = {{"INBOX", any}}},
        {.name = "index into /dev/stdout appended to a file keeps what the file held",
         .mails = {jane({})},
         .args = {"index", "-k", "welder", "-o", "/dev/stdout"},
         .before = {{"log.txt", "an earlier line\n"}},
         .out_appended_to = "log.txt",
         .out = AllOf(StartsWith(std::string("an earlier line\n") + kCsvHead),
                      HasSubstr("\r\n,Jane Doe,jane@x.org,"),
                      EndsWith("\r\nWrote 1 rows to /dev/stdout\n")),
         .after = {{"INBOX", any}, {"log.txt", any}}},
        {.name = "index into a pipe on descriptor 3, as -o >(gzip > x.gz) gives",
         .mails = {jane({})},
         .args = {"index", "-k", "welder", "-o", "/dev/fd/3"},
         .fd3 = "pipe",
         .out = AllOf(StartsWith(kCsvHead), HasSubstr("\r\n,Jane Doe,jane@x.org,"),
                      EndsWith("\r\nWrote 1 rows to /dev/fd/3\n")),
         .after = {{"INBOX", any}}},
        {.name = "index into descriptor 3 appended to a file keeps what the file held",
         .mails = {jane({})},
         .args = {"index", "-k", "welder", "-o", "/proc/self/fd/3"},
         .before = {{"log.txt", "an earlier line\n"}},
         .fd3 = "log.txt",
         .fd3_file = AllOf(StartsWith(std::string("an earlier line\n") + kCsvHead),
                           HasSubstr("\r\n,Jane Doe,jane@x.org,")),
         .out = Eq("Wrote 1 rows to /proc/self/fd/3\n"),
         .after = {{"INBOX", any}, {"log.txt", any}}},
        {.name = "index into the descriptor of a removed file writes that file",
         .mails = {jane({})},
         .args = {"index", "-k", "welder", "-o", "/dev/fd/3"},
         .before = {{"gone.txt", "an earlier line\n"}},
         .fd3 = "gone.txt",
         .fd3_removed = true,
         .fd3_file = AllOf(StartsWith(std::string("an earlier line\n") + kCsvHead),
                           HasSubstr("\r\n,Jane Doe,jane@x.org,")),
         .out = Eq("Wrote 1 rows to /dev/fd/3\n"),
         .after = {{"INBOX", any}}},
        {.name = "index into a character device",
         .mails = {jane({})},
         .args = {"index", "-k", "welder", "-o", "/dev/null"},
         .out = Eq("Wrote 1 rows to /dev/null\n"),
         .after = {{"INBOX", any}}},
        {.name = "names lose DEL, C1 and bidirectional controls",
         .mails = {jane({{"cv\u202Efdp.exe", "1"},
                         {"c1\u0080\u009F.pdf", "2"},
                         {"del\x7F.pdf", "3"},
                         {"\u200E\u200F\u202A\u202B\u202C\u202D\u2066\u2067\u2068\u2069.pdf", "4"}},
                        "=?utf-8?q?Jane_Doe=E2=80=AEyks?= <jane@x.org>")},
         .args = {"export", "--no-body", "-k", "welder", "-o", "{dir}/out"},
         .out = HasSubstr("Exported 1 emails"),
         .after = {{"INBOX", any},
                   {"out/index.csv", any},
                   {"out/WELD_001_Jane Doe_yks/WELD_001_cv_fdp.exe", "1"},
                   {"out/WELD_001_Jane Doe_yks/WELD_001_c1__.pdf", "2"},
                   {"out/WELD_001_Jane Doe_yks/WELD_001_del_.pdf", "3"},
                   {"out/WELD_001_Jane Doe_yks/WELD_001___________.pdf", "4"}}},
    };

    // One message with 5,000 attachments of one name: the names that trying every number from
    // the start gives.
    WriteCase same_names{.name = "5,000 attachments of one name",
                         .mails = {},
                         .args = {"export", "-k", "welder", "-o", "{dir}/out"},
                         .out = HasSubstr("5001 files"),
                         .after = {{"INBOX", any}, {"out/index.csv", any}}};
    constexpr int kSameNames = 5000;
    std::vector<MailAttachment> attachments(kSameNames);
    const std::string folder = "out/WELD_001_Jane Doe/";
    for (int n = 1; n <= kSameNames; ++n) {
        attachments[static_cast<size_t>(n - 1)] = {"cv.pdf", std::to_string(n)};
        same_names
            .after[folder + (n == 1 ? "WELD_001_cv.pdf" : fmt::format("WELD_001_cv_{}.pdf", n))] =
            std::to_string(n);
    }
    same_names.after[folder + "WELD_001_email.txt"] = any;
    same_names.mails = {jane(std::move(attachments))};
    cases.push_back(std::move(same_names));
    return cases;
}

TEST(WriteCases, OnlyWholeFilesUnderFinalNames) {
    // SIGQUIT leaves no core file among the files looked at.
    rlimit no_core{0, 0};
    rlimit core{};
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core), 0);
    no_core.rlim_max = core.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &no_core), 0);
    int skipped = 0;
    for (const WriteCase& c : write_cases()) {
        SCOPED_TRACE(c.name);
        if (!kTestSwitches && needs_test_switches(c)) {
            ++skipped;
            continue;
        }
        TempDir dir;
        dir.write("INBOX", mbox_of(c.mails));
        for (const auto& [name, bytes] : c.before) {
            const std::string path = dir.write(name, bytes);
            if (c.before_mode != 0) {
                ASSERT_EQ(::chmod(path.c_str(), c.before_mode), 0);
            }
        }
        ToolOptions options{
            .env = {{"TZ", "UTC"}, {"APPDATA", std::nullopt}, {"HOME", dir.path()}}};
        // The files belong to another user than the one who runs the program; without root,
        // the program runs as their owner, who may not write a read-only file either.
        if (c.as_nobody && ::geteuid() == 0) {
            for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
                ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0);
            }
            ASSERT_EQ(::chown(dir.path().c_str(), kNobody, kNobody), 0);
            options.user = kNobody;
        }
        const std::string fifo = dir.path() + ".pause";
        if (c.interrupt.signal != 0) {
            ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
            options.env["TESSIVO_TEST_PAUSE_WRITING"] = c.interrupt.file;
            if (c.interrupt.at_create) options.env["TESSIVO_TEST_SLOW_CREATE"] = c.interrupt.file;
            options.env["TESSIVO_TEST_PAUSE_FIFO"] = fifo;
            options.while_running = [&](int pid) { stop_when_paused(fifo, pid, c.interrupt); };
        }
        if (c.interrupt.hidden_names) options.env["TESSIVO_TEST_NO_UNNAMED_FILES"] = "1";
        for (const auto& [name, value] : c.env) options.env[name] = with_dir(value, dir.path());

        std::vector<std::string> args = {"-q", "--mailbox", dir / "INBOX"};
        for (const std::string& arg : c.args) args.push_back(with_dir(arg, dir.path()));
        if (!c.out_appended_to.empty()) {
            options.out = Sink::Append;
            options.append_to = dir / c.out_appended_to;
        }
        if (c.fd3 == "pipe") {
            options.fd3 = Sink::Pipe;
        } else if (!c.fd3.empty()) {
            options.fd3 = Sink::Append;
            options.append_to = dir / c.fd3;
            options.remove_appended = c.fd3_removed;
        }
        ToolResult r = run_tool(args, options);
        if (!c.out_appended_to.empty()) r.out = read_file(dir / c.out_appended_to);
        if (options.fd3 == Sink::Append) {
            EXPECT_THAT(c.fd3_removed ? r.appended : read_file(dir / c.fd3), c.fd3_file);
        }
        if (c.interrupt.signal != 0) ::unlink(fifo.c_str());

        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_THAT(r.out, c.out);
        EXPECT_THAT(r.err, c.err);
        std::map<std::string, std::string> found = files_in(dir.path());
        std::vector<std::string> names, expected_names;
        for (const auto& entry : found) names.push_back(entry.first);
        for (const auto& entry : c.after) expected_names.push_back(entry.first);
        if (names.size() < 20 || names.size() != expected_names.size()) {
            EXPECT_EQ(names, expected_names);
        } else {
            EXPECT_TRUE(names == expected_names) << "the names differ";
        }
        for (const auto& [name, bytes] : c.after) {
            if (bytes && found.contains(name)) {
                EXPECT_EQ(found[name], *bytes) << name;
            }
        }
        for (const auto& [name, bytes] : c.before) {
            struct stat info {};
            if (c.before_mode != 0 && ::stat((dir / name).c_str(), &info) == 0) {
                EXPECT_EQ(info.st_mode & 07777, c.before_mode) << name;
            }
        }
    }
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &core), 0);
    if (skipped > 0) {
        GTEST_SKIP() << skipped << " cases need a build with TESSIVO_TEST_ENDPOINTS";
    }
}

}  // namespace
}  // namespace tessivo::testing_support
