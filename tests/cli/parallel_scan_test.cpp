// The whole program with one scan worker and with eight, on the same input and command: every
// output must be the same bytes: the exit code, stdout, stderr (progress lines included) and
// every file written. A scan that hands hits on out of order, lets a hit past --limit through,
// files a message past the first failure or reports another failure than the sequential scan
// shows up here as a difference between the two runs.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../support/mailbox.hpp"
#include "../support/temp_dir.hpp"
#include "mbox.hpp"
#include "run_tool.hpp"

namespace tessivo::testing_support {
namespace {

namespace fs = std::filesystem;

const std::string kSample = std::string(TESSIVO_SOURCE_DIR) + "/examples/sample/INBOX";

// Every file of the e-mail corpus in which the mailbox reader finds a message slot, sorted.
std::vector<std::string> corpus_mailboxes() {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(TESSIVO_CORPUS_DIR "/email")) {
        if (!entry.is_regular_file()) continue;
        if (mbox::find_separators(read_file(entry.path().string())).empty()) continue;
        found.push_back(entry.path().string());
    }
    std::ranges::sort(found);
    return found;
}

std::string be32(uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
            static_cast<char>(value >> 8), static_cast<char>(value)};
}

// A small grey PNG with a dark bar across it. A damaged one has a wrong checksum on its pixel
// data, which the PNG decoder reports on standard error unless the program keeps it quiet.
std::string small_png(uint32_t width, uint32_t height, bool damaged) {
    std::string rows;
    for (uint32_t y = 0; y < height; ++y) {
        rows.push_back('\0');  // no row filter
        rows.append(width, y > height / 3 && y < 2 * height / 3 ? '\x20' : '\xf0');
    }
    uLongf packed_size = compressBound(rows.size());
    std::string packed(packed_size, '\0');
    compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
             reinterpret_cast<const Bytef*>(rows.data()), rows.size());
    packed.resize(packed_size);
    auto chunk = [](std::string_view type, std::string_view data, bool bad_checksum) {
        std::string body = std::string(type) + std::string(data);
        uint32_t checksum = static_cast<uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
        if (bad_checksum) checksum ^= 1;
        return be32(static_cast<uint32_t>(data.size())) + body + be32(checksum);
    };
    const std::string header = be32(width) + be32(height) + std::string("\x08\0\0\0\0", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header, false) +
           chunk("IDAT", packed, damaged) + chunk("IEND", "", false);
}

// A deleted message of about `size` bytes full of every keyword the cases look for. The
// workers take the file in stretches of bytes; such bulk spreads the messages around it over
// many stretches, and costs only the reading of its headers.
Mail deleted_bulk(size_t size) {
    constexpr std::string_view kLine = "welder, nurse and data analyst applications, archived\n";
    std::string body;
    body.reserve(size + kLine.size());
    while (body.size() < size) body += kLine;
    return Mail{.subject = "Archived welder", .body = std::move(body), .status = "0009"};
}

// The sample's messages with a deleted megabyte after every fourth, so that its CVs, the
// pictured ones among them, are read by several workers at once.
std::string spread_sample() {
    const std::string sample = read_file(kSample);
    const std::vector<mbox::Separator> slots = mbox::find_separators(sample);
    const std::string bulk = mbox_of({deleted_bulk(1u << 20)});
    std::string spread;
    for (size_t i = 0; i < slots.size(); ++i) {
        const size_t end = i + 1 < slots.size() ? slots[i + 1].start : sample.size();
        spread += sample.substr(slots[i].start, end - slots[i].start);
        if (i % 4 == 3) spread += bulk;
    }
    return spread;
}

// A few thousand messages, among large deleted ones, with what a parallel scan must keep in
// order: hits of "data analyst" in every fifth subject, of "welder" in every twentieth and of
// "nurse" in nearly every other message, Drive links, HTML bodies, text CVs of many sizes (one
// far larger than the rest, well into the file) beside unreadable PDFs with clashing names,
// scanned CVs as small pictures (every other one damaged), deleted slots, repeated Message-IDs
// and repeated messages, messages dated over a year in several zones and undated ones.
constexpr int kGeneratedMessages = 3000;
constexpr int kLargeCvAt = 1800;

std::string generated_mailbox() {
    static constexpr std::string_view kFirst[] = {"Ann",  "Bo",    "Chidi", "Dana",
                                                  "Emil", "Farah", "Gus"};
    static constexpr std::string_view kLast[] = {"Okafor", "Lee", "Novak", "Ruiz", "Smith"};
    static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    static constexpr std::string_view kSubjects[] = {"Application data analyst", "Re: shift rota",
                                                     "Registered nurse vacancy", "Notes", "Notes"};
    static constexpr std::string_view kZones[] = {"+0000", "+0200", "-0500", "+0930"};
    std::vector<Mail> mails;
    mails.reserve(kGeneratedMessages + kGeneratedMessages / 10 + kGeneratedMessages / 97 + 1);
    for (int i = 0; i < kGeneratedMessages; ++i) {
        const std::string_view first = kFirst[i % 7];
        const std::string_view last = kLast[i % 5];
        Mail m;
        m.from = fmt::format("{} {} <{}{}@example.com>", first, last, first, i % 11);
        m.subject = fmt::format("{}{} {}", kSubjects[i % 5], i % 20 == 0 ? " and welder" : "", i);
        m.body = fmt::format("Hello,\nthe week plan for team {}.\n", i % 9);
        if (i % 3 == 0) m.body += "We need a night nurse for the ward.\n";
        if (i % 4 == 0) {
            m.body += fmt::format("My CV: https://drive.google.com/file/d/CV{:010}/view.\n", i);
        }
        if (i % 8 == 0) {
            m.body += fmt::format("Portfolio: https://docs.google.com/document/d/PF{:010}/edit\n",
                                  i % 40);
        }
        if (i % 7 == 3) {
            m.extra_headers = "MIME-Version: 1.0\nContent-Type: text/html; charset=utf-8\n";
            m.body = "<html><body><p>" + m.body + "</p></body></html>";
        }
        if (i % 6 == 0) {
            const size_t size = i == kLargeCvAt ? 40000 : 200 + static_cast<size_t>(i) * 131 % 3000;
            std::string cv = fmt::format("Curriculum vitae of {} {}\n", first, last);
            if (i % 12 == 0) cv += "Skills: geostatistics, data analyst\n";
            cv.resize(size, 'x');
            m.attachments.push_back({fmt::format("{} {} CV.txt", first, last), std::move(cv)});
        }
        if (i % 10 == 4) {
            m.attachments.push_back({"cv.pdf", "%PDF-1.4 cut short"});
            m.attachments.push_back({"cv.pdf", fmt::format("%PDF-1.4 {}", i)});
        }
        if (i % 10 == 7) {
            m.attachments.push_back({fmt::format("scan {}.png", i),
                                     small_png(40 + static_cast<uint32_t>(i % 9), 24, i % 20 == 17),
                                     true});
        }
        if (i % 13 == 0) {
            m.date = "";  // the separator line's date counts
        } else {
            m.date = fmt::format("{:02} {} 2026 {:02}:{:02}:00 {}", 1 + i * 7 % 28,
                                 kMonths[i * 12 / kGeneratedMessages], i * 5 % 24, i % 60,
                                 kZones[i % 4]);
        }
        if (i % 17 == 0 && i > 0) {
            m.message_id = fmt::format("<gen-{}@example.com>", i - 5);
        } else if (i % 19 != 0) {
            m.message_id = fmt::format("<gen-{}@example.com>", i);
        }
        if (i % 23 == 0) m.status = "0009";
        mails.push_back(std::move(m));
        if (i % 97 == 0) mails.push_back(mails.back());  // the same bytes: the same message key
        if (i % 10 == 5) {
            mails.push_back(deleted_bulk(40'000 + static_cast<size_t>(i) * 7 % 10'000));
        }
    }
    return mbox_of(mails);
}

enum class Input { Corpus, Sample, SpreadSample, Generated };

// One command on one input. `args` follow the input's --mailbox options: the rest of the root
// options, the subcommand and its options. In them "{out}" is a folder for the files the run
// writes, "{missing}" a mailbox that does not exist and "{locked}" one that Thunderbird holds.
struct Case {
    std::string_view name;
    Input input;
    std::vector<std::string> args;
    int exit_code = 0;
    std::string_view shows = {};  // in stdout or stderr of the run: the case does what it says
    Sink out = Sink::Pipe;
    std::optional<uint64_t> file_size_limit = std::nullopt;
};

// clang-format off
const Case kCases[] = {
    // The corpus: every mailbox in one command, so duplicates across files are dropped too.
    {"CorpusSearchAllWithProgress", Input::Corpus, {"search"}, 0, "matching emails"},
    {"CorpusSearchJson", Input::Corpus, {"-q", "--json", "search", "-k", "the, mail"}, 0,
     "\"count\""},
    {"CorpusSearchCvTextLimit", Input::Corpus,
     {"-q", "search", "--in", "all", "-k", "the", "--limit", "3"}, 0, "3 matching emails"},
    {"CorpusLinks", Input::Corpus, {"links"}, 0},
    {"CorpusIndex", Input::Corpus, {"-q", "index", "-o", "{out}/index.csv"}, 0},
    {"CorpusExport", Input::Corpus, {"export", "-o", "{out}/export"}, 0, "Exported"},

    // The sample: PDF, DOCX, text and pictured CVs. Spread out, they are read (with OCR) by
    // several workers at once.
    {"SampleSearchWithProgress", Input::Sample, {"search", "-k", "data analyst"}, 0,
     "matching emails"},
    {"SampleSearchAllFieldsOcr", Input::SpreadSample,
     {"-q", "--json", "search", "--in", "all", "-k",
      "nurse, data analyst, buckeye, phlebotomy, geostatistics, haemodialysis, stevedoring"}, 0,
     "resume-john-smith.jpg"},
    {"SampleSearchCvLimit", Input::SpreadSample,
     {"-q", "search", "--in", "cv", "-k", "nurse, analyst, manager", "--limit", "1"}, 0,
     "1 matching emails"},
    {"SampleLinks", Input::Sample, {"-q", "--json", "links", "--applicants-only"}, 0},
    {"SampleIndexAllFieldsNoOcr", Input::Sample,
     {"-q", "index", "--in", "all", "--no-ocr", "-k", "manager, nurse", "-o", "{out}/index.csv"},
     0},
    {"SampleExportAllFields", Input::SpreadSample,
     {"export", "--in", "all", "-k", "data analyst, nurse", "-o", "{out}/export"}, 0,
     "Exported"},
    {"SampleExportLimit", Input::Sample,
     {"-q", "--json", "export", "--limit", "3", "--layout", "flat", "-o", "{out}/export"}, 0,
     "\"count\": 3"},
    {"SampleDateRange", Input::Sample,
     {"-q", "search", "--since", "2026-03-01", "--until", "2026-06-30"}, 0},

    // The generated mailbox: many messages, many hits.
    {"GeneratedSearchDateRangeWithProgress", Input::Generated,
     {"search", "-k", "data analyst", "--since", "2026-03-01", "--until", "2026-06-30"}, 0,
     "matching emails"},
    {"GeneratedSearchManyHitsJson", Input::Generated, {"-q", "--json", "search", "-k", "nurse"},
     0, "\"count\""},
    {"GeneratedSearchLimitOne", Input::Generated,
     {"-q", "--json", "search", "-k", "nurse", "--limit", "1"}, 0, "\"count\": 1"},
    {"GeneratedSearchLimitThree", Input::Generated,
     {"-q", "search", "-k", "nurse", "--limit", "3"}, 0, "3 matching emails"},
    {"GeneratedSearchAllFields", Input::Generated,
     {"-q", "--json", "search", "--in", "all", "-k", "geostatistics"}, 0, "\"cv\""},
    {"GeneratedLinks", Input::Generated, {"links", "--has-cv"}, 0},
    {"GeneratedIndex", Input::Generated,
     {"-q", "index", "-k", "data analyst, nurse", "--match", "all", "-o", "{out}/index.csv"}, 0},
    {"GeneratedExport", Input::Generated, {"export", "-k", "welder", "-o", "{out}/export"}, 0,
     "Exported"},
    {"GeneratedExportLimit", Input::Generated,
     {"-q", "export", "-k", "data analyst", "--limit", "3", "-o", "{out}/export"}, 0,
     "Exported 3 emails"},

    // A failure in the middle: the first in scan order ends the command, nothing after it counts.
    {"GeneratedExportFileTooLarge", Input::Generated,
     {"export", "-k", "welder", "-o", "{out}/export"}, 1, "Error: Could not save WELD_", Sink::Pipe,
     20000u},
    {"GeneratedSearchStdoutFull", Input::Generated, {"search", "-k", "welder"}, 1,
     "Error: No space left on device", Sink::Full},
    {"GeneratedPicturesThenMissingMailbox", Input::Generated,
     {"--mailbox", "{missing}", "search", "--in", "cv", "-k", "welder"}, 1,
     "Error: Mailbox not found: "},
    {"GeneratedThenLockedMailboxExport", Input::Generated,
     {"--mailbox", "{locked}", "export", "-k", "welder", "-o", "{out}/export"}, 1,
     "Error: Thunderbird mailbox is currently locked."},
    {"SampleThenMissingMailboxExport", Input::Sample,
     {"-q", "--mailbox", "{missing}", "export", "--in", "all", "--no-ocr", "-o", "{out}/export"},
     1,
     "Error: Mailbox not found: "},
};
// clang-format on

// A failing case is named by its name alone.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

// What one run leaves: its exit code, both streams and every entry under its output folder
// (relative name, and the bytes of a file or "/" for a folder).
struct RunOutput {
    int exit_code = -1;
    std::string out;
    std::string err;
    std::map<std::string, std::string> files;
};

std::map<std::string, std::string> entries_below(const std::string& root) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(entry.path(), root).string();
        entries[name] = entry.is_directory() ? "/" : read_file(entry.path().string());
    }
    return entries;
}

// Where two texts part: the first line that differs, as each run has it.
std::string first_difference(std::string_view one, std::string_view eight) {
    for (size_t line = 1; !one.empty() || !eight.empty(); ++line) {
        const std::string_view a = one.substr(0, one.find('\n'));
        const std::string_view b = eight.substr(0, eight.find('\n'));
        if (a != b) return fmt::format("line {}:\n  1 worker:  {}\n  8 workers: {}", line, a, b);
        one.remove_prefix(std::min(a.size() + 1, one.size()));
        eight.remove_prefix(std::min(b.size() + 1, eight.size()));
    }
    return "a line end";
}

std::string first_difference(const std::map<std::string, std::string>& one,
                             const std::map<std::string, std::string>& eight) {
    auto a = one.begin();
    auto b = eight.begin();
    for (; a != one.end() && b != eight.end(); ++a, ++b) {
        if (a->first != b->first) {
            return fmt::format("entry names: {} (1 worker) against {} (8 workers)", a->first,
                               b->first);
        }
        if (a->second != b->second) {
            return fmt::format("{}, {}", a->first, first_difference(a->second, b->second));
        }
    }
    if (a != one.end()) return "only with 1 worker: " + a->first;
    if (b != eight.end()) return "only with 8 workers: " + b->first;
    return "(same)";
}

class ParallelScan : public ::testing::TestWithParam<Case> {
  protected:
    static void SetUpTestSuite() {
        inputs_ = new TempDir;
        inputs_->write("locked/INBOX", mbox_of({Mail{.subject = "nurse"}}));
        inputs_->write("locked/INBOX.lock", "");
    }
    static void TearDownTestSuite() {
        delete inputs_;
        inputs_ = nullptr;
    }

    // A mailbox made for the cases that read it, once per run of the suite.
    static std::string written_once(std::string_view name, std::string (*make)()) {
        const std::string path = *inputs_ / name;
        if (!fs::exists(path)) inputs_->write(name, make());
        return path;
    }

    static std::vector<std::string> mailbox_args(Input input) {
        std::vector<std::string> paths;
        switch (input) {
            case Input::Corpus:
                paths = corpus_mailboxes();
                break;
            case Input::Sample:
                paths = {kSample};
                break;
            case Input::SpreadSample:
                paths = {written_once("spread/INBOX", spread_sample)};
                break;
            case Input::Generated:
                paths = {written_once("generated/INBOX", generated_mailbox)};
                break;
        }
        std::vector<std::string> args;
        for (std::string& path : paths) {
            args.push_back("--mailbox");
            args.push_back(std::move(path));
        }
        return args;
    }

    // The case's command with the given number of scan workers, from an empty output folder.
    RunOutput run(const Case& c, int workers) {
        const std::string out = dir_ / "out";
        fs::remove_all(out);
        fs::create_directories(out);
        std::vector<std::string> args = mailbox_args(c.input);
        for (std::string arg : c.args) {
            if (const size_t at = arg.find("{out}"); at != std::string::npos) {
                arg.replace(at, 5, out);
            } else if (arg == "{missing}") {
                arg = *inputs_ / "nowhere/INBOX";
            } else if (arg == "{locked}") {
                arg = *inputs_ / "locked/INBOX";
            }
            args.push_back(std::move(arg));
        }
        // Tesseract's OpenMP threads spin while they wait; on a machine busy with other tests a
        // picture then takes longer than its recognition deadline, and its text would depend on
        // the load instead of on the worker count. One OpenMP thread per engine keeps each
        // recognition at a few seconds.
        ToolResult r =
            run_tool(args, {.env = {{"TZ", "UTC"},
                                    {"APPDATA", std::nullopt},
                                    {"HOME", dir_.path()},
                                    {"OMP_THREAD_LIMIT", "1"},
                                    {"TESSIVO_TEST_SCAN_WORKERS", std::to_string(workers)}},
                            .out = c.out,
                            .file_size_limit = c.file_size_limit});
        return RunOutput{r.exit_code, std::move(r.out), std::move(r.err), entries_below(out)};
    }

    inline static TempDir* inputs_ = nullptr;
    TempDir dir_;
};

TEST_P(ParallelScan, EightWorkersGiveTheOutputOfOne) {
    const Case& c = GetParam();
    const RunOutput one = run(c, 1);
    EXPECT_EQ(one.exit_code, c.exit_code) << one.err;
    EXPECT_NE((one.out + one.err).find(c.shows), std::string::npos)
        << "expected " << c.shows << " in\n"
        << one.out << one.err;
#if !defined(TESSIVO_TEST_ENDPOINTS)
    GTEST_SKIP() << "eight workers against one needs a build with TESSIVO_TEST_ENDPOINTS: only "
                    "its program takes the number of workers from the environment";
#endif
    const RunOutput eight = run(c, 8);
    EXPECT_EQ(eight.exit_code, one.exit_code);
    EXPECT_TRUE(eight.out == one.out) << "stdout, " << first_difference(one.out, eight.out);
    EXPECT_TRUE(eight.err == one.err) << "stderr, " << first_difference(one.err, eight.err);
    EXPECT_TRUE(eight.files == one.files) << "files, " << first_difference(one.files, eight.files);
}

INSTANTIATE_TEST_SUITE_P(Commands, ParallelScan, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
}  // namespace tessivo::testing_support
