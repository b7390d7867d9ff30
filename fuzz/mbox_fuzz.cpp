// A whole mailbox file: the separator scan, one cursor against the list, the file searched in
// parts from any byte as the parallel scan does, and every slot read the way the scan reads it
// (headers first, then the full message, its key and its date).
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "mbox.hpp"
#include "mime/date.hpp"

namespace {

using tessivo::fuzz::check;
namespace mbox = tessivo::mbox;

// The mailbox lives in an anonymous memory file, opened by its /proc path like any other file.
class MemoryFile {
  public:
    MemoryFile() : fd_(memfd_create("mbox_fuzz", MFD_CLOEXEC)) {
        check(fd_ >= 0, "memfd_create works");
    }
    ~MemoryFile() { close(fd_); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    std::string hold(std::string_view bytes) const {
        check(ftruncate(fd_, 0) == 0, "ftruncate works");
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n =
                pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
            check(n > 0, "pwrite works");
            done += static_cast<size_t>(n);
        }
        return "/proc/self/fd/" + std::to_string(fd_);
    }

  private:
    int fd_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes = tessivo::fuzz::as_bytes(data, size);
    static const MemoryFile file;
    const std::string path = file.hold(bytes);

    auto opened = mbox::mbox_open(path, "INBOX");
    check(opened.has_value(), "a regular file opens");
    const std::vector<mbox::Separator>& separators = opened->separators;
    const std::vector<mbox::Separator> again = mbox::find_separators(bytes);
    check(again.size() == separators.size(), "the same bytes give the same separators");

    mbox::SeparatorCursor cursor(bytes);
    uint64_t previous_end = 0;
    for (size_t i = 0; i < separators.size(); ++i) {
        const mbox::Separator s = separators[i];
        check(again[i].start == s.start && again[i].end == s.end,
              "the same bytes give the same separators");
        const auto next = cursor.next();
        check(next && next->start == s.start && next->end == s.end,
              "the cursor finds the listed separators");
        check(s.start <= s.end && s.end <= bytes.size(), "a separator lies inside the file");
        check(i == 0 || s.start >= previous_end, "separators follow each other");
        previous_end = s.end;

        const mbox::MboxEntry entry = mbox::mbox_entry_at(*opened, i);
        check(entry.start == s.start && entry.end >= entry.start && entry.end <= bytes.size(),
              "a slot runs from its separator to the next one");
        (void)mbox::is_expunged(entry.message.headers);
        (void)tessivo::mime::message_date(entry.message.headers, entry.separator_date);
        if (auto message = mbox::mbox_read_message(*opened, entry.start, entry.end)) {
            (void)message->message.headers.size();
        }
        const std::string key = mbox::message_fingerprint(*opened, entry.start, entry.end);
        check(key.starts_with("local:"), "a key starts with local:");
    }
    check(!cursor.next(), "the cursor ends where the list ends");

    // Parts cut where the input's first bytes say, each searched from its own first byte.
    const mbox::SeparatorKind kind = mbox::separator_kind(bytes);
    const size_t step = size > 2 ? 1 + (size_t{data[0]} | size_t{data[1]} << 8) % size : size + 1;
    size_t found = 0;
    for (size_t begin = 0; begin < size; begin += step) {
        mbox::SeparatorCursor part(bytes, kind, begin);
        while (const auto next = part.next_before(std::min(size, begin + step))) {
            check(found < separators.size() && next->start == separators[found].start &&
                      next->end == separators[found].end,
                  "parts searched on their own find the listed separators");
            ++found;
        }
    }
    check(found == separators.size(), "the parts find every separator");
    check(mbox::mbox_check(*opened).has_value(), "an untouched file is intact");
    check(mbox::crlf_to_lf(bytes).size() <= bytes.size(), "CR LF to LF never grows");
    return 0;
}
